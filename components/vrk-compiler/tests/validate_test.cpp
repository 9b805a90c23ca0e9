/*
 * Tests Schedule::validate_allocations and the AllocationIndex behind it. Validation rejects an
 * allocation on a tile outside the schedule, one whose address plus size passes 2^32, an alias not
 * lying inside a home of its source on the same tile, and two allocations of a tile that share a
 * byte at a common phase. Lifetimes and byte ranges are half-open, and empty or reversed lifetimes
 * take no part in the overlap sweep. The tests pin the exact messages and, on long lists, which
 * failure is reported, and a brute-force pairwise check cross-checks the sweep on random lists.
 * The index tests cover per-(tensor, tile) chains in list order, the choice between staging and
 * home for a compute input, and packed staging numbers reading back whole.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using vrk_testing::ErrorIs;

// Home kind unless told otherwise, so most cases give only tensor, tile, bytes and lifetime [from,
// until).
Allocation alloc(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from,
                 std::size_t until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, kind};
}

// Gives "ok" or the message, so cases compare one string.
std::string error_of(const Schedule& s) {
  auto result = s.validate_allocations();
  return result ? std::string("ok") : result.error().message();
}

// A command naming its operation and role; the overlap message lists a tensor's uses as
// phase:operation:role built from these.
KernelCommand use(std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs, KeyText operation,
                  KeyText role) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId(output);
  c.inputs = std::move(inputs);
  c.specialization = SpecializationKey{std::move(operation), {}, 6, std::move(role), 8};
  return c;
}

TEST(ValidateAllocations, EmptyAndZeroSizedSchedulesValidate) {
  Schedule s{.tile_count = 2};
  EXPECT_EQ(error_of(s), "ok");
  // Two zero-byte allocations at one address and lifetime do not clash, since a range of no bytes
  // shares none.
  s.allocations = {alloc(1, 0, 0x100, 0, 0, kOpenLifetime), alloc(2, 0, 0x100, 0, 0, kOpenLifetime)};
  EXPECT_EQ(error_of(s), "ok");
}

TEST(ValidateAllocations, OverlapIsDecidedByLifetimesAndTiles) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    bool ok;
  };
  // Lifetimes are [from, until) and byte ranges [address, address + size). End 5 meeting start 5,
  // or 0x200 meeting 0x200, is no overlap, while 0x100 + 0x101 reaching 0x201 is. kOpenLifetime
  // lies beyond every finite phase, and phases past 32 bits are compared whole.
  const Case cases[] = {
      {"end meets start", {alloc(1, 0, 0x100, 0x100, 3, 5), alloc(2, 0, 0x100, 0x100, 5, 9)}, true},
      {"lifetimes overlap", {alloc(1, 0, 0x100, 0x100, 3, 6), alloc(2, 0, 0x100, 0x100, 5, 9)}, false},
      {"other tile", {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime), alloc(2, 1, 0x100, 0x100, 0, kOpenLifetime)}, true},
      {"touching bytes",
       {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime), alloc(2, 0, 0x200, 0x100, 0, kOpenLifetime)},
       true},
      {"one byte shared",
       {alloc(1, 0, 0x100, 0x101, 0, kOpenLifetime), alloc(2, 0, 0x200, 0x100, 0, kOpenLifetime)},
       false},
      {"staging overlaps home",
       {alloc(1, 0, 0x50000, 0x100, 0, kOpenLifetime),
        alloc(2, 0, 0x50080, 0x20, 4, 5, AllocationKind::exchange_staging(4))},
       false},
      {"empty lifetime not swept",
       {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime), alloc(2, 0, 0x100, 0x100, 7, 7)},
       true},
      {"reversed lifetime not swept",
       {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime), alloc(2, 0, 0x100, 0x100, 9, 3)},
       true},
      {"open lifetimes never end",
       {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime), alloc(2, 0, 0x180, 0x100, 1000, 1001)},
       false},
      // Phase 2^32 - 1 is an end like any other, not an open lifetime.
      {"end meets start at phase 2^32 - 1",
       {alloc(1, 0, 0x100, 0x100, 3, 0xFFFFFFFFu), alloc(2, 0, 0x100, 0x100, 0xFFFFFFFFu, kOpenLifetime)},
       true},
      {"end meets start past phase 2^32",
       {alloc(1, 0, 0x100, 0x100, 3, (std::size_t{1} << 32) + 7),
        alloc(2, 0, 0x100, 0x100, (std::size_t{1} << 32) + 7, std::size_t{1} << 33)},
       true},
      {"lifetimes overlap past phase 2^32",
       {alloc(1, 0, 0x100, 0x100, 3, (std::size_t{1} << 32) + 1),
        alloc(2, 0, 0x100, 0x100, std::size_t{1} << 32, kOpenLifetime)},
       false},
  };
  for (const Case& c : cases) {
    Schedule s{.tile_count = 2};
    s.allocations = c.allocations;
    EXPECT_EQ(s.validate_allocations().has_value(), c.ok) << c.name << ": " << error_of(s);
  }
}

TEST(ValidateAllocations, OverlapMessageNamesTheLaterStartFirstWithUsage) {
  Schedule s{.tile_count = 1};
  // Tensor 1 is live over phases 3..6 at 0x100..0x200 and tensor 2 over 5..9 at 0x180..0x280; they
  // share 0x180..0x200 at phase 5.
  s.allocations = {alloc(1, 0, 0x100, 0x100, 3, 6), alloc(2, 0, 0x180, 0x100, 5, 9)};
  s.phases.push_back(ExchangePhase{});
  // Phase 0 is an exchange phase, so the command writing tensor 1 sits at phase 1.
  s.phases.push_back(ComputePhase{OpId(1), {use(0, 1, {}, "copy_u64", "load")}});
  for (std::size_t p = 2; p < 7; ++p) {
    s.phases.push_back(ComputePhase{OpId(p), {use(0, 9, {TensorId(2), TensorId(1)}, "add_f16", "residual-add")}});
  }
  // Tensor 2, starting later at phase 5, is named first. Both tensors are used in more phases than
  // listed (tensor 2 in phases 2 to 6, tensor 1 in 1 to 6), yet each list stops after three
  // entries, and uses are taken from the commands whatever the lifetime.
  EXPECT_EQ(error_of(s),
            "SRAM allocation failed: live tensors 2 (Home; 2:add_f16:residual-add, 3:add_f16:residual-add, "
            "4:add_f16:residual-add) and 1 (Home; 1:copy_u64:load, 2:add_f16:residual-add, 3:add_f16:residual-add) "
            "overlap on tile 0: 0x180..0x280 at phases 5..9 and 0x100..0x200 at phases 3..6");

  // The upper neighbour is found as well, and a tensor without commands has an empty usage.
  Schedule t{.tile_count = 1};
  // The staging buffer at 0x100..0x201 reaches one byte into the home at 0x200; neither tensor has
  // commands, so both usage lists are empty, and the open end prints as the largest size_t.
  t.allocations = {alloc(7, 0, 0x200, 0x100, 0, kOpenLifetime),
                   alloc(8, 0, 0x100, 0x101, 2, 3, AllocationKind::exchange_staging(2))};
  EXPECT_EQ(error_of(t),
            "SRAM allocation failed: live tensors 8 (ExchangeStaging { phase: 2 }; ) and 7 (Home; ) overlap on tile "
            "0: 0x100..0x201 at phases 2..3 and 0x200..0x300 at phases 0..18446744073709551615");
}

TEST(ValidateAllocations, TileAndAddressChecks) {
  struct Case {
    const char* name;
    Allocation allocation;
    std::string error;
  };
  // A tile equal to tile_count is already outside, and these checks apply even to empty lifetimes.
  // 0xFFFFFF00 + 0x100 ends exactly at 2^32 and is rejected, while + 0xFF ends at 0xFFFFFFFF and
  // passes, so the end must fit in 32 bits.
  const Case cases[] = {
      {"tile", alloc(4, 3, 0, 4, 0, 1), "SRAM allocation failed: tensor 4 is allocated on tile 3, outside the 3-tile schedule"},
      {"tile of an empty lifetime", alloc(4, 3, 0, 4, 2, 2),
       "SRAM allocation failed: tensor 4 is allocated on tile 3, outside the 3-tile schedule"},
      {"end at 2^32", alloc(5, 1, 0xFFFFFF00u, 0x100, 0, 1),
       "SRAM allocation failed: tensor 5 allocation address overflows on tile 1"},
      {"overflow of an empty lifetime", alloc(5, 1, 0xFFFFFF00u, 0x100, 4, 4),
       "SRAM allocation failed: tensor 5 allocation address overflows on tile 1"},
      {"end one below 2^32", alloc(5, 1, 0xFFFFFF00u, 0xFF, 0, 1), "ok"},
  };
  for (const Case& c : cases) {
    Schedule s{.tile_count = 3};
    s.allocations = {c.allocation};
    EXPECT_EQ(error_of(s), c.error) << c.name;
  }
}

TEST(ValidateAllocations, AliasesMustBeBackedBySourceHomes) {
  const AllocationKind alias_of_1 = AllocationKind::home_alias(TensorId(1));
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::string error;
  };
  // An alias must lie, in bytes and in lifetime, inside a home or home alias of its source on the
  // same tile; that home may come later in the list, a staging buffer does not count, and aliases
  // are not swept for overlap. For example, 0x140..0x150 at phases 3..4 falls inside the
  // third-listed home 0x100..0x200 at 0..9. The message lists the source's allocations on the
  // alias's tile (local) and on any tile (global).
  const Case cases[] = {
      {"same range and lifetime", {alloc(1, 0, 0x100, 0x100, 2, 8), alloc(2, 0, 0x100, 0x100, 2, 8, alias_of_1)}, "ok"},
      {"inside, backed by a later home",
       {alloc(1, 0, 0x400, 0x100, 0, kOpenLifetime), alloc(2, 0, 0x140, 0x10, 3, 4, alias_of_1),
        alloc(1, 0, 0x100, 0x100, 0, 9)},
       "ok"},
      {"alias of an alias backs",
       {alloc(0, 0, 0x100, 0x100, 0, kOpenLifetime),
        alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime, AllocationKind::home_alias(TensorId(0))),
        alloc(2, 0, 0x100, 0x80, 1, 2, alias_of_1)},
       "ok"},
      {"two overlapping aliases are not swept",
       {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime), alloc(2, 0, 0x100, 0x80, 0, kOpenLifetime, alias_of_1),
        alloc(3, 0, 0x140, 0x80, 0, kOpenLifetime, alias_of_1)},
       "ok"},
      {"one phase longer",
       {alloc(1, 0, 0x100, 0x100, 2, 8), alloc(2, 0, 0x100, 0x100, 2, 9, alias_of_1)},
       "SRAM allocation failed: tensor 2 alias 0x100..0x200@2..9 on tile 0 is not backed by source tensor 1 "
       "(local: 0x100..0x200@2..8 Home; global: tile0:0x100..0x200@2..8 Home)"},
      {"source on another tile",
       {alloc(1, 1, 0x100, 0x100, 0, kOpenLifetime),
        alloc(1, 1, 0x50000, 0x100, 3, 4, AllocationKind::exchange_staging(3)),
        alloc(2, 0, 0x100, 0x10, 0, 1, alias_of_1)},
       "SRAM allocation failed: tensor 2 alias 0x100..0x110@0..1 on tile 0 is not backed by source tensor 1 "
       "(local: ; global: tile1:0x100..0x200@0..18446744073709551615 Home, tile1:0x50000..0x50100@3..4 "
       "ExchangeStaging { phase: 3 })"},
      {"staging does not back",
       {alloc(1, 0, 0x50000, 0x100, 3, 4, AllocationKind::exchange_staging(3)),
        alloc(2, 0, 0x50000, 0x10, 3, 4, alias_of_1)},
       "SRAM allocation failed: tensor 2 alias 0x50000..0x50010@3..4 on tile 0 is not backed by source tensor 1 "
       "(local: ; global: tile0:0x50000..0x50100@3..4 ExchangeStaging { phase: 3 })"},
      {"empty-lifetime alias is not tested", {alloc(2, 0, 0x100, 0x10, 5, 5, alias_of_1)}, "ok"},
      // Tensor numbers 4097 and 1 agree in their low twelve bits.
      {"a home of a tensor with a like number does not back",
       {alloc(1, 0, 0x100, 0x100, 0, kOpenLifetime),
        alloc(2, 0, 0x100, 0x10, 0, 1, AllocationKind::home_alias(TensorId(4097)))},
       "SRAM allocation failed: tensor 2 alias 0x100..0x110@0..1 on tile 0 is not backed by source tensor 4097 "
       "(local: ; global: )"},
      {"a source of the largest number backs",
       {alloc(2, 1, 0x100, 0x10, 0, 1, AllocationKind::home_alias(TensorId(0xFFFFFFFFu))),
        alloc(0xFFFFFFFFu, 1, 0x100, 0x100, 0, kOpenLifetime)},
       "ok"},
  };
  for (const Case& c : cases) {
    Schedule s{.tile_count = 2};
    s.allocations = c.allocations;
    EXPECT_EQ(error_of(s), c.error) << c.name;
  }
}

// Brute force: any two swept allocations of a tile sharing a byte in a common phase.
bool overlaps_brute_force(const std::vector<Allocation>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Allocation &a = list[i], &b = list[j];
      // Same exclusions as the validator: other tiles, zero bytes, and empty or reversed
      // lifetimes.
      if (a.tile != b.tile || a.size == 0 || b.size == 0 || a.live_from >= a.live_until ||
          b.live_from >= b.live_until)
        continue;
      // Two half-open intervals meet when each starts before the other ends, in phases and bytes
      // alike; open lifetimes need no special case.
      if (a.live_from < b.live_until && b.live_from < a.live_until && a.address < b.address + b.size &&
          b.address < a.address + a.size)
        return true;
    }
  }
  return false;
}

TEST(ValidateAllocations, AgreesWithABruteForceOverlapCheck) {
  // Lifetimes from phase 0, and around phase 2^32.
  for (const std::size_t first_phase : {std::size_t{0}, (std::size_t{1} << 32) - 5}) {
    SCOPED_TRACE(first_phase);
    // A fixed seed, so every run draws the same 300 lists.
    std::mt19937_64 rng(3);
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
      Schedule s{.tile_count = 3};
      // 2 to 13 allocations on three tiles, at multiples of 16 up to 0x3F0 and 0 to 112 bytes
      // long; one lifetime in six is open, and the rest last 0 to 5 phases, so empty lifetimes
      // occur too.
      const int count = 2 + static_cast<int>(rng() % 12);
      for (int i = 0; i < count; ++i) {
        const std::size_t from = first_phase + rng() % 10;
        const std::size_t until = rng() % 6 == 0 ? kOpenLifetime : from + rng() % 6;
        s.allocations.push_back(alloc(static_cast<std::size_t>(i), static_cast<std::uint16_t>(rng() % 3),
                                      static_cast<std::uint32_t>(rng() % 64) * 16,
                                      static_cast<std::uint32_t>(rng() % 8) * 16, from, until));
      }
      const bool overlap = overlaps_brute_force(s.allocations);
      failures += overlap;
      ASSERT_EQ(!s.validate_allocations().has_value(), overlap) << "round " << round << ": " << error_of(s);
    }
    // The two bounds make sure the draws give plenty of both clashing and clean lists, so
    // agreement is tested both ways.
    EXPECT_GT(failures, 20);
    EXPECT_LT(failures, 290);
  }
}

// Lists longer than one block of the parallel passes: whichever block holds
// a failure, the one reported is the one an in-order pass meets first.
TEST(ValidateAllocations, LongListsReportTheFirstFailureInIndexAndTileOrder) {
  // 200,000 entries, enough to span several blocks of the parallel passes.
  constexpr std::size_t kCount = 200000;
  // Disjoint permanent allocations spread over four tiles.
  const auto base_list = [] {
    std::vector<Allocation> list;
    list.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
      list.push_back(alloc(i, static_cast<std::uint16_t>(i % 4), static_cast<std::uint32_t>(i / 4) * 16, 16, 0,
                           kOpenLifetime));
    return list;
  };
  // Source 200001 has no allocation at all, so any alias of it is unbacked.
  const AllocationKind unbacked = AllocationKind::home_alias(TensorId(kCount + 1));
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, Allocation>> changes;
    std::string error;
  };
  // Failures of different kinds go by list index: an unbacked alias at 70001 beats a bad tile at
  // 150001, and the reverse holds too. The alias at 60000 is backed, since tensor 5 is on tile 1
  // at 0x10..0x20 and the alias covers 0x10..0x14. Overlaps go by tile: 199998 on tile 2 at 0x28
  // hits tensor 10 and is reported ahead of 199999 on tile 3.
  const Case cases[] = {
      {"valid", {}, "ok"},
      {"alias before a later tile failure",
       {{150001, alloc(150001, 9, 0, 4, 0, 1)}, {70001, alloc(70001, 1, 0x10, 4, 0, 1, unbacked)}},
       "SRAM allocation failed: tensor 70001 alias 0x10..0x14@0..1 on tile 1 is not backed by source tensor 200001 "
       "(local: ; global: )"},
      {"tile failure before a later alias",
       {{70001, alloc(70001, 9, 0, 4, 0, 1)}, {150001, alloc(150001, 1, 0x10, 4, 0, 1, unbacked)}},
       "SRAM allocation failed: tensor 70001 is allocated on tile 9, outside the 4-tile schedule"},
      {"the first unbacked alias of later blocks, after a backed one",
       {{60000, alloc(60000, 1, 0x10, 4, 0, 1, AllocationKind::home_alias(TensorId(5)))},
        {190000, alloc(190000, 2, 0x10, 4, 0, 1, unbacked)},
        {140000, alloc(140000, 1, 0x20, 4, 0, 1, unbacked)}},
       "SRAM allocation failed: tensor 140000 alias 0x20..0x24@0..1 on tile 1 is not backed by source tensor 200001 "
       "(local: ; global: )"},
      {"two failures in later blocks",
       {{190000, alloc(190000, 9, 0, 4, 0, 1)}, {140000, alloc(140000, 0, 0xFFFFFFF0u, 0x20, 0, 1)}},
       "SRAM allocation failed: tensor 140000 allocation address overflows on tile 0"},
      {"overlaps on two tiles: the lower tile",
       {{199999, alloc(199999, 3, 0x18, 16, 5, 6)}, {199998, alloc(199998, 2, 0x28, 16, 5, 6)}},
       "SRAM allocation failed: live tensors 199998 (Home; ) and 10 (Home; ) overlap on tile 2: 0x28..0x38 at phases "
       "5..6 and 0x20..0x30 at phases 0..18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Allocation> list = base_list();
    // Entries are replaced in place, so the rest of the list stays as built.
    for (const auto& [index, allocation] : c.changes) list[index] = allocation;
    Schedule s{.tile_count = 4};
    s.allocations = std::move(list);
    EXPECT_EQ(error_of(s), c.error);
  }
}

TEST(AllocationIndex, ChainsVisitAllocationsInIndexOrder) {
  // Ten filler allocations of tensor 0 on tile 0; tensor 5 sits on tile 3 at indices 9, 2 and 4,
  // each at an address equal to its index, and at index 6 on tile 2, a different pair.
  std::vector<Allocation> list(10, alloc(0, 0, 0, 4, 0, 1));
  for (std::size_t i : {9, 2, 4}) list[i] = alloc(5, 3, static_cast<std::uint32_t>(i), 4, 0, 1);
  list[6] = alloc(5, 2, 6, 4, 0, 1);
  const AllocationIndex index(list);

  std::vector<std::uint32_t> visited;
  for (const Allocation& a : index.at(TensorId(5), 3)) visited.push_back(a.address);
  // Visited in ascending index, not in the order they were set.
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{2, 4, 9}));

  AllocationCandidates first = index.at(TensorId(5), 3);
  ASSERT_NE(first.next(), nullptr);
  // The copy is taken after the first next(), so it resumes at the second entry while `first` runs
  // on to the end.
  AllocationCandidates copy = first;  // continues independently
  EXPECT_EQ(first.next()->address, 4u);
  EXPECT_EQ(first.next()->address, 9u);
  EXPECT_EQ(first.next(), nullptr);
  EXPECT_EQ(copy.next()->address, 4u);

  // Pairs without allocations give empty chains, whether the tile or the tensor is the unknown
  // part.
  EXPECT_EQ(index.at(TensorId(5), 7).next(), nullptr);
  EXPECT_EQ(index.at(TensorId(6), 3).begin(), index.at(TensorId(6), 3).end());
}

// Every (tensor, tile) chain of `index` visits exactly that pair's
// allocations of `list`, in list order.
void expect_chains_hold_their_pairs(const std::vector<Allocation>& list, const AllocationIndex& index) {
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<std::uint32_t>> expected;
  // Grouped by pair in list order, which each chain must reproduce.
  for (const Allocation& a : list) expected[{a.tensor.value, a.tile}].push_back(a.address);
  for (const auto& [key, addresses] : expected) {
    std::vector<std::uint32_t> visited;
    for (const Allocation& a : index.at(TensorId(key.first), key.second)) visited.push_back(a.address);
    ASSERT_EQ(visited, addresses) << "tensor " << key.first << " tile " << key.second;
  }
}

// Many pairs in a table kept half full: every chain holds exactly the
// allocations of its pair, ascending, whatever the probe sequences share.
TEST(AllocationIndex, EveryPairFindsExactlyItsAllocations) {
  std::mt19937 rng(7);
  for (std::size_t count : {1u, 7u, 8u, 9u, 1000u, 4096u}) {
    SCOPED_TRACE(testing::Message() << count << " allocations");
    std::vector<Allocation> list;
    for (std::size_t i = 0; i < count; ++i) {
      // Few tensors and tiles, some huge tensor numbers, so pairs repeat and collide.
      const std::size_t tensor = rng() % 5 == 0 ? kLargestTensorNumber - rng() % 4 : rng() % 40;
      // Tiles are multiples of 40 from 0 to 1440, and the address is the index, so a chain's order
      // can be read off its addresses.
      list.push_back(alloc(tensor, static_cast<std::uint16_t>(rng() % 37 * 40), static_cast<std::uint32_t>(i), 4, 0, 1));
    }
    const AllocationIndex index(list);
    expect_chains_hold_their_pairs(list, index);
    // Tensor 41 lies above 0..39 and far below the large numbers, so it is never drawn.
    EXPECT_EQ(index.at(TensorId(41), 0).next(), nullptr);
    EXPECT_EQ(index.at(TensorId(3), 1).next(), nullptr);  // tiles are multiples of 40
    // The lookup hints read only within the index, whatever the pair: tiles
    // with allocations, without, and past the last, tensors past the highest
    // (the sanitizer tree checks).
    for (const std::uint16_t tile : {0, 1, 40, 37 * 40, 0xFFFF}) {
      for (const std::size_t tensor : {std::size_t{3}, std::size_t{41}, kLargestTensorNumber - 2, kLargestTensorNumber}) {
        index.prefetch_slot(TensorId(tensor), tile);
        index.prefetch_first(TensorId(tensor), tile);
      }
    }
  }
}

// Lists long enough to be filed by tile in several chunks on several workers:
// each chain still holds exactly its pair's allocations in index order.
TEST(AllocationIndex, ChunkedFilingKeepsEveryChainInIndexOrder) {
  std::mt19937 rng(11);
  std::vector<Allocation> list;
  // Three blocks of 65,536 entries and five more.
  const std::size_t count = 3 * 65536 + 5;
  for (std::size_t i = 0; i < count; ++i) {
    // About one draw in nine goes to tile 1471 and the rest to tiles 0 to 22, so one tile holds a
    // large share.
    const std::uint16_t tile = rng() % 9 == 0 ? 1471 : static_cast<std::uint16_t>(rng() % 23);
    list.push_back(alloc(rng() % 3000, tile, static_cast<std::uint32_t>(i), 4, 0, 1));
  }
  const AllocationIndex index(list);
  expect_chains_hold_their_pairs(list, index);
  EXPECT_EQ(index.at(TensorId(5), 30).next(), nullptr);    // a tile without allocations
  EXPECT_EQ(index.at(TensorId(5), 1472).next(), nullptr);  // above every tile
  // Tensors are drawn from 0 to 2999, so 3000 has no allocations.
  EXPECT_EQ(index.at(TensorId(3000), 1471).next(), nullptr);
}

TEST(AllocationIndex, ComputeInputAddressPrefersStagingAtTheReadingPhase) {
  // Tensor 5 on tile 1 has two homes and two staging buffers; tensor 6 has only a staging buffer
  // for phase 2.
  const std::vector<Allocation> list{
      alloc(5, 1, 0x1000, 0x100, 20, 30),  // first home-like: used even when not live
      alloc(5, 1, 0x50100, 0x100, 7, 8, AllocationKind::exchange_staging(7)),
      alloc(5, 1, 0x50000, 0x100, 6, 7, AllocationKind::exchange_staging(6)),
      alloc(5, 1, 0x2000, 0x100, 0, kOpenLifetime),
      alloc(6, 1, 0x50000, 0x100, 2, 3, AllocationKind::exchange_staging(2)),
  };
  const AllocationIndex index(list);
  struct Case {
    std::size_t tensor;
    std::size_t phase;
    std::string expected;
  };
  // A staging buffer serves reading phase p when live_from < p <= live_until; otherwise the first
  // home in list order is used, live or not, so phases 1 and 6 both get 0x1000 even though 0x2000
  // is the home live then. Tensor 6 at phase 4 has no covering staging buffer and no home, so the
  // lookup fails.
  const Case cases[] = {
      {5, 7, "0x50000"},  // [6, 7): the upper end is inclusive
      {5, 8, "0x50100"},  // [7, 8)
      {5, 6, "0x1000"},   // live_from must be below the phase
      {5, 1, "0x1000"},
      {6, 3, "0x50000"},
      {6, 4, "SRAM allocation failed: missing home allocation for tensor 6 on tile 1"},
  };
  for (const Case& c : cases) {
    auto address = index.compute_input_address(TensorId(c.tensor), 1, c.phase);
    const std::string got = address ? fmt::format("0x{:x}", *address) : address.error().message();
    EXPECT_EQ(got, c.expected) << c.tensor << "@" << c.phase;
  }
  // home_address also takes the first home in list order, and fails for a tile without one.
  EXPECT_EQ(index.home_address(TensorId(5), 1), 0x1000u);
  EXPECT_THAT(index.home_address(TensorId(5), 0),
              ErrorIs("SRAM allocation failed: missing home allocation for tensor 5 on tile 0"));
}

// Lifetimes past 32 bits are compared whole, not as the index keeps the
// lifetimes that fit: a truncated 2^32 + 1 would read as 1.
TEST(AllocationIndex, ComputeInputAddressComparesLifetimesPast32Bits) {
  // Where more than one staging buffer covers a phase, the one earlier in the list wins.
  constexpr std::size_t kBig = std::size_t{1} << 32;
  const std::vector<Allocation> list{
      alloc(5, 1, 0x1000, 0x100, 0, kOpenLifetime),
      alloc(5, 1, 0x50000, 0x100, kBig + 1, kBig + 3, AllocationKind::exchange_staging(7)),
      alloc(5, 1, 0x50100, 0x100, 2, kBig, AllocationKind::exchange_staging(2)),
      alloc(5, 1, 0x50200, 0x100, UINT32_MAX - 1, kOpenLifetime, AllocationKind::exchange_staging(3)),
  };
  const AllocationIndex index(list);
  // Phase kBig + 1 is not above kBig + 1 and lies past kBig, so only the open buffer from
  // UINT32_MAX - 1 covers it (0x50200). Phase kBig + 2 is covered by [kBig + 1, kBig + 3) and by
  // the open buffer, and the earlier-listed 0x50000 wins. Phase 1 is not above any staging start
  // and falls back to the home.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {1, 0x1000},        {3, 0x50100},        {UINT32_MAX, 0x50100}, {kBig, 0x50100},
      {kBig + 1, 0x50200}, {kBig + 2, 0x50000}, {kBig + 3, 0x50000},  {kBig + 4, 0x50200},
  };
  for (const auto& [phase, expected] : cases) {
    EXPECT_EQ(index.compute_input_address(TensorId(5), 1, phase), expected) << phase;
  }
}

// The index keeps a receive buffer's phase and lifetime in 15 bits each and
// reads those that do not fit from the list: every number reads back whole,
// at and past the edges, and an end of 0xFFFF is not mistaken for an open one.
TEST(AllocationIndex, ReceiveBufferNumbersReadBackWhole) {
  constexpr std::size_t kBig = (std::size_t{1} << 32) + 3;
  // Each case is a staging phase and a lifetime chosen at or past the edges of 15 bits (0x7FFF the
  // largest that fits) and of 32 bits.
  const struct {
    std::size_t phase, from, until;
  } cases[] = {
      {3, 2, 5},
      {0x7FFE, 0x7FFD, 0x7FFE},
      {0x7FFF, 1, 2},
      // The first numbers past 15 bits, which a 15-bit field would read
      // back as 0.
      {0x8000, 1, 2},
      {4, 0x8000, kOpenLifetime},
      {4, 1, 0x8000},
      {4, 0x7FFF, 0x8000},
      {4, 1, 0x7FFF},
      {4, 1, kOpenLifetime},
      {4, 1, 0xFFFF},
      {0x10003, 1, 2},
      {0x7FFFFFFF, 1, kBig},
      {0x7FFE, 0, kOpenLifetime},
  };
  std::vector<Allocation> list;
  // One tensor per case, all on tile 2, so each pair's filing holds exactly one entry.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    list.push_back(
        alloc(i, 2, 0x50000, 0x100, cases[i].from, cases[i].until, AllocationKind::exchange_staging(cases[i].phase)));
  }
  // A home filed alongside them, whose filled-by phase reads as 0 and whose lifetime reads back as
  // given.
  list.push_back(alloc(std::size(cases), 2, 0x1000, 0x100, 5, 9));
  const AllocationIndex index(list);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::span<const IndexedAllocation> filed = index.filed(TensorId(i), 2);
    ASSERT_EQ(filed.size(), 1u) << i;
    EXPECT_TRUE(filed[0].staging()) << i;
    // filled_by gives the phase of the exchange that fills the buffer.
    EXPECT_EQ(index.filled_by(filed[0]), cases[i].phase) << i;
    EXPECT_EQ(index.lifetime(filed[0]), std::pair(cases[i].from, cases[i].until)) << i;
  }
  const std::span<const IndexedAllocation> home = index.filed(TensorId(std::size(cases)), 2);
  ASSERT_EQ(home.size(), 1u);
  EXPECT_FALSE(home[0].staging());
  EXPECT_EQ(index.filled_by(home[0]), 0u);
  EXPECT_EQ(index.lifetime(home[0]), std::pair(std::size_t{5}, std::size_t{9}));
}

}  // namespace
}  // namespace vrk_compiler
