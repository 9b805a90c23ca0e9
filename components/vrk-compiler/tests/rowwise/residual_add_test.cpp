/*
 * Tests append_add_f16_row_shards_in_place. It pairs each destination row shard with a source
 * shard of the same row_start and rows, stages sources held on other tiles at 0x50000 on the
 * destination tile in an appended exchange phase, and then appends a compute phase. That phase has
 * one add_f16 command per destination, which writes into the destination tensor. The call returns
 * the destination list. Failure cases check that no phase is appended.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"

namespace vrk_compiler::rowwise {
namespace {

using namespace testing;

TEST(ResidualAdd, AppendsAnExchangePhaseThenAddsInPlaceWithTheWorkerSplit) {
  Schedule s = empty_schedule(4);
  // The existing phase makes the new exchange and compute phases land at indices 1 and 2.
  s.phases.push_back(ComputePhase{OpId(0), {}});
  // 3 x 16 x 2 / 4 = 24 words: [24, 4, 0]; 5 x 16 x 2 / 4 = 40 words: [40, 6, 4].
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 3, 16, 10, 0x1000), shard(1, 3, 5, 16, 11, 0x1000)};
  // The sources are listed in reverse, yet each destination gets the one with its rows. Each pair
  // shares a tile, so nothing is staged or allocated.
  const std::vector<RowShardPlacement> source = {shard(1, 3, 5, 16, 21, 0x2000), shard(0, 0, 3, 16, 20, 0x2000)};

  auto result = append_add_f16_row_shards_in_place(s, destination, source);
  ASSERT_EQ(message_of(result), "ok");
  EXPECT_EQ(*result, destination);
  ASSERT_EQ(s.phases.size(), 3u);
  EXPECT_TRUE(exchange_at(s, 1).transfers.empty());
  EXPECT_TRUE(s.allocations.empty());
  const ComputePhase& compute = compute_at(s, 2);
  EXPECT_EQ(compute.op, OpId(2));
  ASSERT_EQ(compute.commands.size(), 2u);
  EXPECT_EQ(
      compute.commands[0],
      (KernelCommand{
          .tile = 0,
          .output = TensorId(10),
          .inputs = {TensorId(10), TensorId(20)},
          .arguments = {24, 4, 0},
          .specialization = SpecializationKey{"add_f16", {3, 16}, 6, "row-sharded-residual", 4},
          .metadata = {{"label", "row-sharded residual add"}, {"row_start", "0"}, {"rows", "3"}, {"columns", "16"}}}));
  EXPECT_EQ(compute.commands[1].inputs, (std::vector<TensorId>{TensorId(11), TensorId(21)}));
  EXPECT_EQ(compute.commands[1].output, TensorId(11));
  // The second and third arguments are the quotient and remainder of the word count by 6: 24 = 6 x
  // 4 + 0 and 40 = 6 x 6 + 4.
  EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{40, 6, 4}));
}

TEST(ResidualAdd, RemoteSourcesAreStagedAtTheWindowBase) {
  Schedule s = empty_schedule(4);
  // 64 x 256 x 2 = 32768 bytes: exactly the window.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 64, 256, 10, 0x1000), shard(2, 64, 4, 256, 11, 0)};
  const std::vector<RowShardPlacement> source = {shard(3, 0, 64, 256, 20, 0x9000), shard(2, 64, 4, 256, 21, 0x8000)};
  ASSERT_EQ(message_of(append_add_f16_row_shards_in_place(s, destination, source)), "ok");
  EXPECT_EQ(exchange_at(s, 0).transfers, (std::vector<Transfer>{Transfer{3, 0, TensorId(20), 32768}}));
  EXPECT_EQ(allocations_from(s, 0), (std::vector<Allocation>{staging(20, 0, 0x50000, 32768, 0)}));
  EXPECT_EQ(compute_at(s, 1).commands[0].inputs, (std::vector<TensorId>{TensorId(10), TensorId(20)}));
}

TEST(ResidualAdd, SourcesAreMatchedByRowStartAndRowsInDestinationOrder) {
  Schedule s = empty_schedule(2);
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 10, 0), shard(0, 4, 4, 16, 11, 0x100),
                                                      shard(1, 0, 4, 16, 12, 0)};
  // 20 and 22 both match rows 0..4: the first in the list serves both
  // destinations with those rows, and 22 goes unused.
  const std::vector<RowShardPlacement> source = {shard(0, 4, 4, 16, 21, 0x200), shard(0, 0, 4, 16, 20, 0x300),
                                                 shard(1, 0, 4, 16, 22, 0x400)};
  ASSERT_EQ(message_of(append_add_f16_row_shards_in_place(s, destination, source)), "ok");
  const ComputePhase& compute = compute_at(s, 1);
  ASSERT_EQ(compute.commands.size(), 3u);
  EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{TensorId(10), TensorId(20)}));
  EXPECT_EQ(compute.commands[1].inputs, (std::vector<TensorId>{TensorId(11), TensorId(21)}));
  // Destination 12 on tile 1 takes 20 from tile 0 even though 22 sits on tile 1: the first match
  // in list order wins, not the nearest. That costs a 4 x 16 x 2 = 128-byte transfer.
  EXPECT_EQ(compute.commands[2].inputs, (std::vector<TensorId>{TensorId(12), TensorId(20)}));
  // Only the source on the other tile is staged.
  EXPECT_EQ(exchange_at(s, 0).transfers, (std::vector<Transfer>{Transfer{0, 1, TensorId(20), 128}}));
}

TEST(ResidualAdd, Failures) {
  const RowShardPlacement dst = shard(0, 0, 2, 16, 10, 0);
  struct Row {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    std::string message;
  };
  // Rows must match exactly, so 3 rows against 2 fails. Columns must agree, and 17 is rejected
  // even though both sides have it.
  const Row rows[] = {
      {"no shards", {}, {}, "row-sharded add requires matching non-empty inputs"},
      {"unequal lengths", {dst}, {dst, dst}, "row-sharded add requires matching non-empty inputs"},
      {"no source with the rows", {dst}, {shard(0, 0, 3, 16, 20, 0)}, "row-sharded add source is missing"},
      {"other columns", {dst}, {shard(0, 0, 2, 32, 20, 0)}, "row-sharded add inputs have incompatible columns"},
      {"odd columns", {shard(0, 0, 2, 17, 10, 0)}, {shard(0, 0, 2, 17, 20, 0)},
       "row-sharded add inputs have incompatible columns"},
      // 65 x 256 x 2 = 33280 bytes on another tile.
      {"remote source past the window", {shard(0, 0, 65, 256, 10, 0)}, {shard(1, 0, 65, 256, 20, 0)},
       "row-sharded add source exceeds the exchange window"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = empty_schedule(2);
    EXPECT_EQ(message_of(append_add_f16_row_shards_in_place(s, row.destination, row.source)),
              "invalid graph: " + row.message);
    // Each failure is found before any phase is appended.
    EXPECT_TRUE(s.phases.empty());
  }
}

// The first pair's remote source is staged (2 x 16 x 2 = 64 bytes at the window base, phase 0)
// before the second pair's 65-row source fails. That record stays even though no phase is ever
// appended.
TEST(ResidualAdd, AFailureLeavesTheEarlierStagingButNoPhase) {
  Schedule s = empty_schedule(2);
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 2, 16, 10, 0), shard(0, 2, 65, 256, 11, 0x100)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 2, 16, 20, 0), shard(1, 2, 65, 256, 21, 0x100)};
  EXPECT_EQ(message_of(append_add_f16_row_shards_in_place(s, destination, source)),
            "invalid graph: row-sharded add source exceeds the exchange window");
  EXPECT_TRUE(s.phases.empty());
  EXPECT_EQ(allocations_from(s, 0), (std::vector<Allocation>{staging(20, 0, 0x50000, 64, 0)}));
}

}  // namespace
}  // namespace vrk_compiler::rowwise
