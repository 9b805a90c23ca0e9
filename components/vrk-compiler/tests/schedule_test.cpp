/*
 * Tests the compiler's schedule types: the checked tensor and phase numbers, allocation kinds,
 * compile errors, key texts, interned specialization keys, schedule identities, phase visitation
 * and the free function that appends a child schedule to a parent. Small helpers build plain home
 * allocations, kernel commands and parents with alternating exchange and compute phases. The
 * append tests shift every child lifetime, staging phase and op by the parent's phase count, and
 * on failure check that parent and child are both unchanged and the parent still accepts a later
 * child. Process-ending checks are asserted as exit code 101 with a fixed message.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "vrk_base/error.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using vrk_testing::ErrorIs;

// Builds a home allocation; the arguments run tensor, tile, address, size, then the first and last
// phase of its lifetime.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                std::size_t until) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, AllocationKind::home()};
}

// The single input is always the tensor after the output, so command(2, 14) writes TensorId(14)
// from TensorId(15) on tile 2, with fixed arguments, key and metadata.
KernelCommand command(std::uint16_t tile, std::size_t output) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId(output);
  c.inputs = {TensorId(output + 1)};
  c.arguments = {1, 2, 3};
  c.specialization = SpecializationKey{"add_f16", {16, 32}, 6, "residual-add", 8};
  c.metadata = {{"label", "add"}, {"row_start", "0"}};
  return c;
}

// A TensorId hashes to its own number and orders by it, which lets it key a standard unordered
// map.
TEST(Ids, DebugFormsHashAndOrder) {
  EXPECT_EQ(TensorId(5).debug(), "TensorId(5)");
  EXPECT_EQ(std::hash<TensorId>{}(TensorId(77)), 77u);
  EXPECT_LT(TensorId(3), TensorId(4));
  std::unordered_map<TensorId, int> map{{TensorId(1), 1}};
  EXPECT_EQ(map.at(TensorId(1)), 1);
}

// The largest numbers survive the narrower fields; one more ends the
// process instead of naming another tensor or phase.
TEST(IdsDeathTest, NumbersPastThirtyTwoBitsEndTheProcess) {
  EXPECT_EQ(TensorId(kLargestTensorNumber).value, kLargestTensorNumber);
  EXPECT_EQ(AllocationKind::home_alias(TensorId(kLargestTensorNumber)).source(), TensorId(kLargestTensorNumber));
  EXPECT_EQ(AllocationKind::exchange_staging(AllocationKind::kLargestPhase).phase(), AllocationKind::kLargestPhase);
  // One past the largest number, and -1, end the process with the same message rather than
  // wrapping into a valid id.
  EXPECT_EXIT(static_cast<void>(TensorId(kLargestTensorNumber + 1)), testing::ExitedWithCode(101),
              "tensor number over 32 bits");
  EXPECT_EXIT(static_cast<void>(TensorId(-1)), testing::ExitedWithCode(101), "tensor number over 32 bits");
  EXPECT_EXIT(static_cast<void>(AllocationKind::exchange_staging(AllocationKind::kLargestPhase + 1)),
              testing::ExitedWithCode(101), "exchange phase over 32 bits");
}

// Each kind's debug text and whether it sits at a tensor's home address; staging allocations do
// not.
TEST(AllocationKind, DebugFormsEqualityAndHomeAddress) {
  struct Case {
    AllocationKind kind;
    const char* debug;
    bool home_address;
  };
  const Case cases[] = {
      {AllocationKind::home(), "Home", true},
      {AllocationKind::home_alias(TensorId(5)), "HomeAlias { source: TensorId(5) }", true},
      {AllocationKind::exchange_staging(3), "ExchangeStaging { phase: 3 }", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind.debug(), c.debug);
    EXPECT_EQ(c.kind.has_home_address(), c.home_address) << c.debug;
  }
  // Kinds compare by their payload too: aliases of different sources differ, and staging in phase
  // 0 is not Home.
  EXPECT_EQ(AllocationKind::home_alias(TensorId(5)), AllocationKind::home_alias(TensorId(5)));
  EXPECT_NE(AllocationKind::home_alias(TensorId(5)), AllocationKind::home_alias(TensorId(6)));
  EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::home());
}

TEST(CompileError, DisplayDebugAndSource) {
  // The message adds an "invalid graph: " prefix and keeps the text raw, while debug() quotes it
  // and escapes the quotes and the newline.
  const CompileError graph = CompileError::graph("bad \"x\"\n");
  EXPECT_EQ(graph.message(), "invalid graph: bad \"x\"\n");
  EXPECT_EQ(graph.debug(), "Graph(\"bad \\\"x\\\"\\n\")");
  EXPECT_TRUE(graph.source_chain().empty());

  const CompileError memory = CompileError::memory("full");
  EXPECT_EQ(memory.message(), "SRAM allocation failed: full");
  EXPECT_EQ(memory.debug(), "Memory(\"full\")");

  // Returning an ExchangeError through std::unexpected converts it into a CompileError of kind
  // Exchange, whose message prefixes the inner one and whose source chain holds it.
  auto lower = []() -> CompileResult<int> { return std::unexpected(vrk_exchange::ExchangeError::Count(0)); };
  const CompileError exchange = lower().error();
  EXPECT_EQ(exchange.kind(), CompileError::Kind::Exchange);
  const std::string inner = vrk_exchange::ExchangeError::Count(0).message();
  EXPECT_EQ(exchange.message(), "exchange lowering failed: " + inner);
  EXPECT_EQ(exchange.debug(), "Exchange(Count(0))");
  EXPECT_EQ(exchange.source_chain(), std::vector<std::string>{inner});
  ASSERT_NE(exchange.exchange_error(), nullptr);
  EXPECT_EQ(*exchange.exchange_error(), vrk_exchange::ExchangeError::Count(0));

  // Converting to the base error keeps the message and hands the inner message over as its
  // sources.
  const vrk_base::Error general = exchange;
  EXPECT_EQ(general.message(), exchange.message());
  EXPECT_EQ(general.sources(), std::vector<std::string>{inner});
}

TEST(KeyText, ConstantsStayReferencesAndOwnedTextIsCopied) {
  static constexpr char kName[] = "copy_u64";
  // A constant holds the pointer it was given, so copies view the same static characters and own
  // nothing.
  KeyText constant = KeyText::constant(kName);
  KeyText copy = constant;
  EXPECT_FALSE(copy.is_owned());
  EXPECT_EQ(copy.view().data(), kName);

  std::string composed = "gemm_f16_32x64";
  KeyText owned(composed);
  // Changing the source after construction must not show through, since the owned text copied it.
  composed[0] = 'X';
  KeyText owned_copy = owned;
  EXPECT_TRUE(owned_copy.is_owned());
  EXPECT_EQ(owned_copy, "gemm_f16_32x64");
  EXPECT_EQ(KeyText("gemm_f16_32x64"), owned);
}

TEST(KeyText, InternedTextIsSharedAndOutlivesItsSource) {
  std::string composed = "gemm_f16_rows_27_inner_64_output_64";
  // Interning an equal text twice yields one shared buffer that outlives the string it came from;
  // overwriting composed below proves that.
  const KeyText first = KeyText::interned(composed);
  const KeyText second = KeyText::interned("gemm_f16_rows_27_inner_64_output_64");
  composed.assign(composed.size(), 'X');
  EXPECT_FALSE(first.is_owned());
  EXPECT_EQ(first, "gemm_f16_rows_27_inner_64_output_64");
  EXPECT_EQ(first.view().data(), second.view().data());
  // A text differing by one character gets its own buffer.
  EXPECT_NE(KeyText::interned("gemm_f16_rows_28_inner_64_output_64").view().data(), first.view().data());
}

// Keys for different waves differ only in the role text, composed afresh on each call so that
// equal keys never share their characters.
SpecializationKey wave_copy_key(std::size_t wave) {
  return SpecializationKey{.operation = "copy_u64",
                           .shape = {16},
                           .worker_count = 6,
                           .role = KeyText::owned(fmt::format("output-wave-{}-rows-0..16", wave)),
                           .alignment = 8};
}

TEST(SpecializationHandle, EqualKeysShareOneCopyThatOutlivesTheirTexts) {
  SpecializationHandle first;
  {
    std::string operation = "copy_u64";
    const SpecializationKey key{.operation = KeyText::owned(operation),
                                .shape = {16},
                                .worker_count = 6,
                                .role = "output-wave-3-rows-0..16",
                                .alignment = 8};
    // Assigning a key interns a copy of it, so the handle's pointer is not the key's own address.
    first = key;
    // Overwriting the owned operation text after interning must leave the interned copy intact.
    operation.assign(operation.size(), 'X');
    EXPECT_NE(first.get(), &key);
  }
  // A key built from freshly composed texts finds the copy interned above, so both handles hold
  // the same pointer and hash alike.
  const SpecializationHandle second = wave_copy_key(3);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, wave_copy_key(3));
  EXPECT_EQ(first->operation, "copy_u64");
  EXPECT_EQ(std::hash<SpecializationHandle>()(first), std::hash<SpecializationHandle>()(second));

  // Every field takes part; more keys than a thread keeps at hand, twice over.
  std::vector<SpecializationKey> others(12, wave_copy_key(3));
  // Each of the first eight keys changes exactly one field of wave 3's key, including an empty
  // role text.
  others[0].operation = "copy_u32";
  others[1].shape = {17};
  others[2].shape = {16, 1};
  others[3].shape.clear();
  others[4].worker_count = 5;
  others[5].role = "output-wave-3-rows-0..17";
  others[6].role = KeyText();
  others[7].alignment = 4;
  // Keys 8 to 11 are other waves, differing only in role.
  for (std::size_t i = 8; i < others.size(); ++i) others[i] = wave_copy_key(i);
  for (int pass = 0; pass < 2; ++pass) {
    for (const SpecializationKey& other : others) {
      const SpecializationHandle handle = other;
      EXPECT_NE(handle, first);
      // The second pass meets keys already interned and must still give each its own equal value.
      EXPECT_EQ(*handle, other);
    }
  }
}

// A default command's handle is the interned empty key, and a key differing only in alignment 1 is
// another entry.
TEST(SpecializationHandle, DefaultIsTheEmptyKey) {
  const KernelCommand command;
  EXPECT_EQ(command.specialization, SpecializationHandle(SpecializationKey{}));
  EXPECT_EQ(*command.specialization, SpecializationKey{});
  EXPECT_TRUE(command.specialization->operation.empty());
  EXPECT_NE(command.specialization, SpecializationHandle(SpecializationKey{.alignment = 1}));
}

TEST(SpecializationHandle, ThreadsInterningTheSameKeysGetTheSameCopies) {
  // Four threads each intern the same 64 keys.
  constexpr std::size_t kThreads = 4, kKeys = 64;
  std::vector<std::vector<const SpecializationKey*>> seen(kThreads, std::vector<const SpecializationKey*>(kKeys));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      // Each thread walks the keys in its own order, composing their texts.
      for (std::size_t n = 0; n < kKeys; ++n) {
        // Since 2t+1 is odd it is coprime to 64, so n maps to a permutation of the keys; for t =
        // 1, i = (3n+1) % 64 gives 1, 4, 7 and so on.
        const std::size_t i = (n * (2 * t + 1) + t) % kKeys;
        // The handle dies at once; the pointer kept is read after the join, so the interned copy
        // must outlive every handle.
        seen[t][i] = SpecializationHandle(wave_copy_key(1000 + i)).get();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < kKeys; ++i) {
    EXPECT_EQ(*seen[0][i], wave_copy_key(1000 + i));
    // Every thread must have received the very copy thread 0 received, whatever order it interned
    // in.
    for (std::size_t t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << "key " << i << " thread " << t;
  }
}

TEST(ScheduleIdentity, MoveKeepsIdentityCopyGetsAFreshOne) {
  // Copy construction gives a new identity, a move carries the identity along, and the moved-from
  // schedule receives a fresh one.
  Schedule a{.tile_count = 4};
  const auto id = a.identity.id();
  Schedule copy = a;
  EXPECT_NE(copy.identity.id(), id);
  Schedule moved = std::move(a);
  EXPECT_EQ(moved.identity.id(), id);
  EXPECT_NE(a.identity.id(), id);  // NOLINT(bugprone-use-after-move): the moved-from schedule is reusable
  Schedule target{.tile_count = 4};
  const auto target_id = target.identity.id();
  // Copy assignment gives the target an identity distinct from both its old one and the source's,
  // yet the two schedules still compare equal.
  target = copy;
  EXPECT_NE(target.identity.id(), target_id);
  EXPECT_NE(target.identity.id(), copy.identity.id());
  EXPECT_EQ(target, copy);  // identities never take part in equality
  static_assert(std::is_nothrow_move_constructible_v<Schedule>);
}

// Parent with `phases` phases (alternating exchange/compute), tile count 8.
Schedule parent_with(std::size_t phases) {
  // Even phases are exchanges and odd ones compute OpId(p), plus one open-lifetime home allocation
  // for tensor 1 on tile 0.
  Schedule s{.tile_count = 8};
  for (std::size_t p = 0; p < phases; ++p) {
    if (p % 2 == 0) {
      s.phases.push_back(ExchangePhase{});
    } else {
      s.phases.push_back(ComputePhase{OpId(p), {}});
    }
  }
  s.allocations.push_back(home(1, 0, 0x1000, 0x10, 0, kOpenLifetime));
  return s;
}

TEST(AppendChildSchedule, RenumbersLifetimesStagingAndOperations) {
  // With four parent phases, every child phase, lifetime, staging phase and op shifts by 4.
  Schedule parent = parent_with(4);
  Schedule child{.tile_count = 8};
  child.allocations = {
      home(10, 1, 0x100, 0x10, 0, kOpenLifetime),
      home(11, 1, 0x200, 0x10, 0, 5),
      home(12, 1, 0x300, 0x10, 3, kOpenLifetime),
      Allocation{TensorId(13), 2, 0x50000, 0x20, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{TensorId(14), 2, 0x300, 0x10, 1, 3, AllocationKind::home_alias(TensorId(12))},
  };
  child.phases = {ExchangePhase{{Transfer{1, 2, TensorId(13), 0x20}}}, ComputePhase{OpId(1), {command(2, 14)}},
                  ExchangePhase{}, ComputePhase{OpId(3), {}}};
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());

  struct Expected {
    std::size_t from, until;
  };
  // Worked shifts by 4: 0..5 becomes 4..9, 3..open becomes 7..open, staging 0..1 becomes 4..5 and
  // the alias 1..3 becomes 5..7, while the 0..open allocation stays 0..open.
  const Expected lifetimes[] = {{0, kOpenLifetime}, {4, 9}, {7, kOpenLifetime}, {4, 5}, {5, 7}};
  ASSERT_EQ(parent.allocations.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(parent.allocations[i + 1].live_from, lifetimes[i].from) << i;
    EXPECT_EQ(parent.allocations[i + 1].live_until, lifetimes[i].until) << i;
  }
  EXPECT_EQ(parent.allocations[4].kind, AllocationKind::exchange_staging(4));
  // The alias keeps TensorId(12) as its source; only its phase numbers move.
  EXPECT_EQ(parent.allocations[5].kind, AllocationKind::home_alias(TensorId(12)));
  ASSERT_EQ(parent.phases.size(), 8u);
  // Child ops 1 and 3 become 5 and 7 and keep their commands.
  EXPECT_EQ(parent.phases[5].compute()->op, OpId(5));
  EXPECT_EQ(parent.phases[7].compute()->op, OpId(7));
  EXPECT_EQ(parent.phases[4].exchange()->transfers.size(), 1u);
  EXPECT_EQ(parent.phases[5].compute()->commands[0], command(2, 14));
  // The child's phases and allocations are moved out, leaving it empty but keeping its tile count.
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_EQ(child.tile_count, 8);
}

TEST(AppendChildSchedule, MergesPeakMapsByMaximum) {
  // Peaks merge per tile by maximum: tile 0 keeps 100 over 60, tile 5 stays, tile 7 is added from
  // the child.
  Schedule parent{.tile_count = 8, .peak_sram = {{0, 100}, {5, 40}}};
  Schedule child{.tile_count = 8, .peak_sram = {{0, 60}, {7, 8}}};
  const Schedule before = parent;
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {5, 40}, {7, 8}}));
  EXPECT_EQ(parent.phases, before.phases);
  EXPECT_EQ(parent.allocations, before.allocations);
  // Only the parent changes; the child's peak map stays as it was.
  EXPECT_EQ(child.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 60}, {7, 8}}));
}

TEST(AppendChildSchedule, FailuresLeaveTheParentUnchanged) {
  struct Case {
    const char* name;
    Schedule child;
    const char* message;
  };
  // Each child has a valid first allocation before the failing one, so a failure partway must not
  // leave the first appended.
  auto with_allocation = [](Allocation a) {
    Schedule s{.tile_count = 8};
    s.allocations.push_back(home(19, 0, 0x40, 4, 1, 2));
    s.allocations.push_back(a);
    return s;
  };
  // With the parent's two phases, op kOpenLifetime - 1 shifts past the largest value.
  Schedule op_overflow{.tile_count = 8};
  op_overflow.allocations.push_back(home(20, 0, 0, 4, 0, 1));
  op_overflow.phases.push_back(ComputePhase{OpId(kOpenLifetime - 1), {}});
  // This child fails twice, staging first; the message shows the first failure in allocation order
  // is the one reported.
  Schedule two_failures{.tile_count = 8};
  two_failures.allocations.push_back(Allocation{TensorId(20), 0, 0x50000, 4, 0, 1,
                                                AllocationKind::exchange_staging(AllocationKind::kLargestPhase)});
  two_failures.allocations.push_back(home(21, 0, 0, 4, 0, kOpenLifetime - 1));
  // The parent has two phases, so each case sets a value at most 1 below its limit and the shift
  // by 2 overflows it; a tile count of 9 against 8 is refused outright.
  Case cases[] = {
      {"tile count", Schedule{.tile_count = 9}, "invalid graph: composed schedules have different tile counts"},
      {"live_from", with_allocation(home(20, 0, 0, 4, kOpenLifetime - 1, kOpenLifetime)),
       "invalid graph: allocation phase overflow"},
      {"live_until", with_allocation(home(20, 0, 0, 4, 0, kOpenLifetime - 1)),
       "invalid graph: allocation phase overflow"},
      {"staging",
       with_allocation(Allocation{TensorId(20), 0, 0x50000, 4, 0, 1,
                                  AllocationKind::exchange_staging(AllocationKind::kLargestPhase - 1)}),
       "invalid graph: staging phase overflow"},
      {"operation", std::move(op_overflow), "invalid graph: operation ID overflow"},
      {"first of two failures", std::move(two_failures), "invalid graph: staging phase overflow"},
  };
  for (Case& c : cases) {
    Schedule parent = parent_with(2);
    // A peak entry for tile 3 lets the check below cover the peak map as well.
    parent.peak_sram[3] = 1;
    const Schedule before = parent;
    const Schedule child_before = c.child;
    auto result = append_child_schedule(parent, c.child);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_THAT(result, ErrorIs(c.message)) << c.name;
    EXPECT_EQ(parent, before) << c.name;
    // The child's tensors are larger than the parent's: none may stay counted.
    EXPECT_EQ(parent.allocations.largest_tensor(), before.allocations.largest_tensor()) << c.name;
    EXPECT_EQ(c.child, child_before) << c.name;
    // The parent takes a child that can shift afterwards, as if nothing had been tried.
    Schedule fine{.tile_count = 8};
    fine.allocations.push_back(home(30, 0, 0x40, 4, 0, 1));
    ASSERT_TRUE(append_child_schedule(parent, fine).has_value()) << c.name;
    EXPECT_EQ(parent.allocations.size(), before.allocations.size() + 1) << c.name;
    // Tensor 30's lifetime 0..1 shifts by the parent's two phases to 2..3.
    EXPECT_EQ(parent.allocations.back(), home(30, 0, 0x40, 4, 2, 3)) << c.name;
    EXPECT_EQ(parent.allocations.largest_tensor(), TensorId(30)) << c.name;
  }
}

TEST(Allocation, EmptyLifetimeIsLiveOnlyStrictlyInsideTheQuery) {
  // A lifetime 5..5 is empty, so a query counts it live only when 5 lies strictly between its
  // ends.
  const Allocation a = home(1, 0, 0, 4, 5, 5);
  struct Case {
    std::size_t from, until;
    bool live;
  };
  // Worked: 0..5 and 5..9 touch 5 only at an end and give false; 4..6 and 0..open enclose it; 6..9
  // lies past it.
  const Case cases[] = {{0, 5, false}, {5, 9, false}, {4, 6, true}, {0, kOpenLifetime, true}, {6, 9, false}};
  for (const Case& c : cases) EXPECT_EQ(a.live_during(c.from, c.until), c.live) << c.from << ".." << c.until;
}

TEST(DiscardProfileMetadata, ClearsShapeRoleAndMetadataOnly) {
  Schedule s{.tile_count = 2};
  s.phases = {ExchangePhase{{Transfer{0, 1, TensorId(3), 64}}}, ComputePhase{OpId(1), {command(0, 4), command(1, 6)}},
              ExchangePhase{}, ComputePhase{OpId(3), {command(1, 8)}}};
  const Schedule before = s;
  // The range 0..2 covers phases 0 and 1, so phase 3's command keeps all its profile data.
  s.discard_profile_metadata(0, 2);

  EXPECT_EQ(s.phases[0], before.phases[0]);
  EXPECT_EQ(s.phases[3], before.phases[3]);  // outside the range
  for (std::size_t i = 0; i < 2; ++i) {
    // The expected command is the original with shape, role and metadata cleared; operation,
    // worker count and alignment remain.
    KernelCommand expected = before.phases[1].compute()->commands[i];
    SpecializationKey key = expected.specialization;
    key.shape.clear();
    key.role = KeyText();
    expected.specialization = key;
    expected.metadata.clear();
    const KernelCommand& got = s.phases[1].compute()->commands[i];
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.specialization->operation, "add_f16");
    EXPECT_EQ(got.specialization->worker_count, 6);
    EXPECT_EQ(got.specialization->alignment, 8u);
  }
}

}  // namespace
}  // namespace vrk_compiler

namespace vrk_compiler {
namespace {

// A Phase holds an exchange or a compute phase and can be passed to std::visit.
TEST(Phase, CasesAreVisitable) {
  const std::vector<Phase> phases{ExchangePhase{{Transfer{0, 1, TensorId(2), 8}}}, ComputePhase{OpId(1), {}}};
  std::vector<std::string> kinds;
  for (const Phase& phase : phases) {
    kinds.push_back(std::visit(
        [](const auto& p) -> std::string {
          // decay_t strips the const reference so the ComputePhase branch is chosen; every other
          // case is an exchange.
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, ComputePhase>) {
            return p.op.debug();
          } else {
            return fmt::format("exchange of {}", p.transfers.size());
          }
        },
        phase));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"exchange of 1", "OpId(1)"}));
  EXPECT_TRUE(phases[0].is_exchange());
  EXPECT_EQ(phases[1].compute()->op, OpId(1));
  // The compute accessor returns null for an exchange phase instead of ending the process.
  EXPECT_EQ(phases[0].compute(), nullptr);
}

}  // namespace
}  // namespace vrk_compiler
