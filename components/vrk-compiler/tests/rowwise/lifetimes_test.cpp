/*
 * Tests end_tensor_lifetimes, make_tensors_resident, make_tensors_resident_since and tensors_of on
 * hand-built schedules. end_tensor_lifetimes closes the homes of the listed tensors at the
 * schedule's phase count, along with homes lying wholly inside their memory. The two resident
 * calls widen the listed tensors' homes to live from 0 with an open end. tensors_of flattens
 * placement lists into tensor ids. Each expected vector lines up index for index with the
 * allocation list its test writes, and the failure cases also pin down what a call has already
 * changed when it returns an error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"

namespace vrk_compiler::rowwise {
namespace {

Allocation lifetime_home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                         std::size_t from, std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, AllocationKind::home()};
}

// A schedule of `phases` empty compute phases on two tiles.
Schedule schedule_with(std::vector<Allocation> allocations, std::size_t phases = 4) {
  Schedule s{.tile_count = 2};
  for (std::size_t p = 0; p < phases; ++p) s.phases.push_back(ComputePhase{OpId(p), {}});
  s.allocations = std::move(allocations);
  return s;
}

std::vector<TensorId> ids(std::initializer_list<std::size_t> numbers) {
  std::vector<TensorId> out;
  for (std::size_t n : numbers) out.emplace_back(n);
  return out;
}

std::string message(const CompileResult<void>& result) { return result ? "ok" : result.error().message(); }

std::vector<std::size_t> ends(const Schedule& s) {
  std::vector<std::size_t> out;
  for (const Allocation& a : s.allocations) out.push_back(a.live_until);
  return out;
}

// With four phases, ending tensor 1 sets live_until to 4. Tensor 2's range 0x1100..0x1200 lies
// inside 1's range 0x1000..0x1400, so it closes too. Tensor 3 runs to 0x1500, tensor 4 is on tile
// 1, tensor 5 is an alias and tensor 6 was already closed at 2, so these four keep their ends.
TEST(EndTensorLifetimes, ClosesOwnHomesAndOpenHomesWhollyInsideTheirMemory) {
  Schedule s = schedule_with({
      lifetime_home(1, 0, 0x1000, 0x400, 1),  // ended
      lifetime_home(2, 0, 0x1100, 0x100, 2),  // inside 1
      lifetime_home(3, 0, 0x1300, 0x200, 2),  // overlaps partly
      lifetime_home(4, 1, 0x1100, 0x100, 2),  // other tile
      Allocation{TensorId(5), 0, 0x1000, 0x10, 1, kOpenLifetime,
                 AllocationKind::home_alias(TensorId(1))},  // not a home
      lifetime_home(6, 0, 0x1000, 0x400, 0, 2),             // already closed
  });
  ASSERT_EQ(message(end_tensor_lifetimes(s, ids({1}))), "ok");
  EXPECT_EQ(ends(s), (std::vector<std::size_t>{4, 4, kOpenLifetime, kOpenLifetime, kOpenLifetime, 2}));
  // A second call changes nothing.
  ASSERT_EQ(message(end_tensor_lifetimes(s, ids({1}))), "ok");
  EXPECT_EQ(ends(s), (std::vector<std::size_t>{4, 4, kOpenLifetime, kOpenLifetime, kOpenLifetime, 2}));
}

// A closed home's range still counts, so tensor 2, which later took 0x1000..0x1100, closes. The
// touching homes of 3 and 4 join into 0x2000..0x2200, and that range holds tensor 5's
// 0x2080..0x2180 even though neither home does alone.
TEST(EndTensorLifetimes, ClosedHomesAndTouchingHomesCountAsEndedMemory) {
  Schedule s = schedule_with({
      lifetime_home(1, 0, 0x1000, 0x100, 0, 2),                                      // closed earlier home of 1
      lifetime_home(2, 0, 0x1000, 0x100, 2),                                         // later took that memory
      lifetime_home(3, 0, 0x2000, 0x100, 1), lifetime_home(4, 0, 0x2100, 0x100, 1),  // touches 3
      lifetime_home(5, 0, 0x2080, 0x100, 2),                                         // spans both
  });
  ASSERT_EQ(message(end_tensor_lifetimes(s, ids({1, 3, 4}))), "ok");
  EXPECT_EQ(ends(s), (std::vector<std::size_t>{2, 4, 4, 4, 4}));
}

// Staging and alias ranges do not count as ended memory, so the homes of 10 and 9 at those
// addresses stay open. The call still succeeds because both tensors have records.
TEST(EndTensorLifetimes, TensorsWithoutHomesAreKnownButCloseNothing) {
  Schedule s = schedule_with({
      Allocation{TensorId(7), 0, 0x50000, 0x100, 2, 3, AllocationKind::exchange_staging(2)},
      Allocation{TensorId(8), 0, 0x1000, 0x100, 1, kOpenLifetime, AllocationKind::home_alias(TensorId(9))},
      lifetime_home(9, 0, 0x1000, 0x400, 1),
      lifetime_home(10, 0, 0x50000, 0x100, 1),
  });
  ASSERT_EQ(message(end_tensor_lifetimes(s, ids({7, 8}))), "ok");
  EXPECT_EQ(ends(s), (std::vector<std::size_t>{3, kOpenLifetime, kOpenLifetime, kOpenLifetime}));
}

TEST(EndTensorLifetimes, FailuresAndWhatTheyLeave) {
  {
    // Tensor 1 is listed before 42 yet stays open, so every id is checked before anything is
    // closed.
    SCOPED_TRACE("unknown tensor: nothing changes");
    Schedule s = schedule_with({lifetime_home(1, 0, 0x1000, 0x100, 1)});
    EXPECT_EQ(message(end_tensor_lifetimes(s, ids({1, 42, 43}))), "invalid graph: cannot end unknown tensor 42");
    EXPECT_EQ(ends(s), (std::vector<std::size_t>{kOpenLifetime}));
  }
  {
    // Closing runs in allocation order. Tensor 1 closes at 4, then tensor 2's home, inside that
    // memory but live from 4 (the phase count), fails the call before tensor 3's home is reached.
    SCOPED_TRACE("alias live from the current phase count");
    Schedule s = schedule_with({lifetime_home(1, 0, 0x1000, 0x400, 1), lifetime_home(2, 0, 0x1100, 0x100, 4),
                                lifetime_home(3, 0, 0x1200, 0x100, 1)});
    EXPECT_EQ(message(end_tensor_lifetimes(s, ids({1}))),
              "invalid graph: tensor cannot end before an alias becomes live");
    // The homes before the failing one are closed already.
    EXPECT_EQ(ends(s), (std::vector<std::size_t>{4, kOpenLifetime, kOpenLifetime}));
  }
  {
    SCOPED_TRACE("an empty sequence");
    Schedule s = schedule_with({lifetime_home(1, 0, 0x1000, 0x100, 9)});
    EXPECT_EQ(message(end_tensor_lifetimes(s, {})), "ok");
    EXPECT_EQ(ends(s), (std::vector<std::size_t>{kOpenLifetime}));
  }
}

// 0xFFFFFF00 + 0x200 passes 2^32. The end is held at the top instead of wrapping, so tensor 2's
// home, which also runs off the top, lies inside it and closes.
TEST(EndTensorLifetimes, EndOfAHomeAtTheTopOfTheAddressSpaceSaturates) {
  Schedule s = schedule_with({lifetime_home(1, 0, 0xFFFFFF00, 0x200, 1), lifetime_home(2, 0, 0xFFFFFFF0, 0x100, 1)});
  ASSERT_EQ(message(end_tensor_lifetimes(s, ids({1}))), "ok");
  EXPECT_EQ(ends(s), (std::vector<std::size_t>{4, 4}));
}

// The start is an allocation index. From index 1, the homes of 2 and 3 at indices 1, 4 and 5 all
// become live from 0 and open, whatever phases they had before, while tensor 1's home at index 0
// is not listed and keeps its lifetime.
TEST(MakeTensorsResident, KeepsHomesSinceTheStartForTheWholeProgram) {
  Schedule s = schedule_with({
      lifetime_home(1, 0, 0x1000, 0x100, 1, 3),
      lifetime_home(2, 0, 0x2000, 0x100, 2, 3),
      Allocation{TensorId(2), 1, 0x50000, 0x100, 2, 3, AllocationKind::exchange_staging(2)},
      Allocation{TensorId(2), 0, 0x2000, 0x10, 2, 3, AllocationKind::home_alias(TensorId(2))},
      lifetime_home(2, 1, 0x2000, 0x100, 0, kOpenLifetime),
      lifetime_home(3, 1, 0x3000, 0x100, 3),
  });
  ASSERT_EQ(message(make_tensors_resident_since(s, 1, ids({2, 3}))), "ok");
  EXPECT_EQ(s.allocations[0].live_from, 1u);
  EXPECT_EQ(s.allocations[0].live_until, 3u);
  for (std::size_t i : {1, 4, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.allocations[i].live_from, 0u);
    EXPECT_EQ(s.allocations[i].live_until, kOpenLifetime);
  }
  // Staging and alias allocations keep their lifetimes.
  EXPECT_EQ(s.allocations[2].live_from, 2u);
  EXPECT_EQ(s.allocations[2].live_until, 3u);
  EXPECT_EQ(s.allocations[3].live_until, 3u);

  ASSERT_EQ(message(make_tensors_resident(s, ids({1}))), "ok");
  EXPECT_EQ(s.allocations[0].live_from, 0u);
  EXPECT_EQ(s.allocations[0].live_until, kOpenLifetime);
}

// Each case has three allocations, so start 3 is the end and start 4 is out of range. A staging
// record alone does not make tensor 9 known, and tensor 1's home at index 0 lies before start 1.
TEST(MakeTensorsResident, Failures) {
  struct Row {
    const char* name;
    std::size_t start;
    std::vector<TensorId> tensors;
    std::string message;
  };
  const Row rows[] = {
      {"start at the end, no tensors", 3, {}, "ok"},
      {"start at the end, a new tensor", 3, ids({5}), "invalid graph: cannot retain unknown tensor 5"},
      {"start past the end", 4, {}, "invalid graph: resident allocation start is out of range"},
      {"a tensor with only a staging allocation", 0, ids({9}), "invalid graph: cannot retain unknown tensor 9"},
      {"an unknown tensor among known ones", 0, ids({1, 5, 2}), "invalid graph: cannot retain unknown tensor 5"},
      {"a tensor allocated before the start", 1, ids({1}),
       "invalid graph: newly appended tensors must not have allocations before allocation_start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = schedule_with({lifetime_home(1, 0, 0x1000, 0x100, 1, 3), lifetime_home(2, 1, 0x1000, 0x100, 2, 3),
                                Allocation{TensorId(9), 0, 0x50000, 0x100, 2, 3, AllocationKind::exchange_staging(2)}});
    EXPECT_EQ(message(make_tensors_resident_since(s, row.start, row.tensors)), row.message);
  }
}

// Tensors are made resident one by one, so tensor 1 is already widened when tensor 2 fails the
// call.
TEST(MakeTensorsResident, AnUnknownTensorLeavesTheOthersResident) {
  Schedule s = schedule_with({lifetime_home(1, 0, 0x1000, 0x100, 1, 3)});
  EXPECT_EQ(message(make_tensors_resident(s, ids({1, 2}))), "invalid graph: cannot retain unknown tensor 2");
  EXPECT_EQ(s.allocations[0].live_from, 0u);
  EXPECT_EQ(s.allocations[0].live_until, kOpenLifetime);
}

// Lists are read argument by argument and nested lists in order, with duplicates kept: passing
// blocks twice gives 3, 1, 3, 1.
TEST(TensorsOf, TakesTheTensorOfEveryPlacementInListOrder) {
  const std::vector<BlockPlacement> blocks = {BlockPlacement{.tensor = TensorId(3)}, BlockPlacement{.tensor = TensorId(1)}};
  const std::vector<RowShardPlacement> shards = {RowShardPlacement{.tensor = TensorId(7)}};
  const std::vector<std::vector<RowShardPlacement>> nested = {shards, {RowShardPlacement{.tensor = TensorId(8)}}};
  EXPECT_EQ(tensors_of(blocks), ids({3, 1}));
  EXPECT_EQ(tensors_of(blocks, blocks), ids({3, 1, 3, 1}));
  EXPECT_EQ(tensors_of(shards, nested, shards), ids({7, 7, 8, 7}));
}

}  // namespace
}  // namespace vrk_compiler::rowwise
