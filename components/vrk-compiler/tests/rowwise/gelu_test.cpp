/*
 * Tests the blocked GeLU append and the row-shard size chooser against hand-built schedules. The
 * GeLU tests check where each output block is homed in the arenas, the single compute phase with
 * one kernel command per source block, and that rejected input leaves phases and allocations as
 * they were. A block that runs out of SRAM keeps the homes placed before it and adds no phase. The
 * shard tests walk the fewest-shards search across arena sizes, zero inputs and occupied memory,
 * and confirm the chooser leaves its schedule unchanged.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/shard_rows.hpp"

namespace vrk_compiler::rowwise {
namespace {

using namespace testing;

// Every test block sits at address 0x10000 with both unnamed zero fields left at 0, so only
// tensor, tile, rows, columns and the two starts vary; the starts default to the top-left corner.
BlockPlacement gelu_block(std::size_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t columns,
                          std::uint16_t row_start = 0, std::uint16_t column_start = 0) {
  return BlockPlacement{TensorId(tensor), tile, 0x10000, 0, 0, row_start, rows, column_start, columns};
}

// A 1024-byte arena, then a 64 KiB one: small blocks land in the first, and anything over 1024
// bytes falls through to the second.
const std::vector<MemoryArena> kGeluArenas = {{0x20000, 0x20400}, {0x30000, 0x40000}};

TEST(BlockedGelu, OneComputePhaseOfOneCommandPerBlockOnItsOwnTile) {
  Schedule s = empty_schedule(4);
  s.phases.push_back(ExchangePhase{});
  // The existing exchange phase puts the appended compute phase at index 1, and tensor 9 is the
  // largest allocated ID, which is why outputs are numbered from 10.
  s.allocations.push_back(home(9, 3, 0x10000, 0x1000));
  // A 13 x 64 block at row 12, column 64 on tile 3, a 16 x 256 block on tile 1, and an 8 x 16
  // block on tile 3 again, so one tile receives two outputs.
  const std::vector<BlockPlacement> source = {gelu_block(9, 3, 13, 64, 12, 64), gelu_block(8, 1, 16, 256),
                                              gelu_block(7, 3, 8, 16)};

  auto result = append_c16_to_a16_blocks_gelu_f16_in_arenas(s, source, kGeluArenas);
  ASSERT_EQ(message_of(result), "ok");
  // Same geometry, new tensors from 10, placed low: 13 x 64 x 2 = 1664 bytes
  // do not fit the first arena's 1024, the last 256 bytes do.
  BlockPlacement first = source[0];
  first.tensor = TensorId(10);
  first.address = 0x30000;
  BlockPlacement second = source[1];
  second.tensor = TensorId(11);
  // The 16 x 256 block needs 8192 bytes, so it also goes to the second arena; tile 1 holds nothing
  // else, so it starts at 0x30000 too.
  second.address = 0x30000;
  BlockPlacement third = source[2];
  third.tensor = TensorId(12);
  third.address = 0x20000;
  EXPECT_EQ(*result, (std::vector<BlockPlacement>{first, second, third}));
  // Homes start at phase 1, the new compute phase, and their sizes are rows x columns x 2: 1664,
  // 8192 and 256.
  EXPECT_EQ(allocations_from(s, 1), (std::vector<Allocation>{home(10, 3, 0x30000, 1664, 1), home(11, 1, 0x30000, 8192, 1),
                                                             home(12, 3, 0x20000, 256, 1)}));
  // Only a compute phase is appended, with no exchange, because each command runs on its source
  // block's own tile.
  ASSERT_EQ(s.phases.size(), 2u);
  const ComputePhase& compute = compute_at(s, 1);
  // The op number equals the compute phase's index.
  EXPECT_EQ(compute.op, OpId(1));
  // Commands follow source order. Each names its source tensor twice as inputs and carries the
  // block's row and column starts as metadata strings.
  ASSERT_EQ(compute.commands.size(), 3u);
  // 13 rows: 2 per worker, 1 left over; 64 columns: 4 panels in the high half.
  EXPECT_EQ(compute.commands[0],
            (KernelCommand{.tile = 3,
                           .output = TensorId(10),
                           .inputs = {TensorId(9), TensorId(9)},
                           .arguments = {13, 2 | 4 << 16, 1},
                           .specialization = SpecializationKey{"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8},
                           .metadata = {{"label", "blocked GeLU"}, {"row_start", "12"}, {"column_start", "64"}}}));
  // 256 columns put 16 panels past 20 bits; code generation deals with it.
  EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{16, 0x100002, 4}));
  // The third block shares tile 3 with the first and still gets its own command there.
  EXPECT_EQ(compute.commands[2].tile, 3);
}

// Each row breaks one precondition and must fail before anything is appended, so the 4-tile
// schedule stays without phases or allocations.
TEST(BlockedGelu, InvalidInputAppendsNothing) {
  struct Row {
    const char* name;
    std::vector<BlockPlacement> source;
    std::vector<MemoryArena> arenas;
    std::string message;
  };
  const std::string invalid = "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM";
  // The unaligned arena starts at 0x30004. The 24-column block fails even though the block before
  // it passes. Tile 4 lies past tiles 0 to 3.
  const Row rows[] = {
      {"no blocks", {}, kGeluArenas, invalid},
      {"no arenas", {gelu_block(1, 0, 8, 16)}, {}, invalid},
      {"unaligned arena", {gelu_block(1, 0, 8, 16)}, {{0x20000, 0x30000}, {0x30004, 0x40000}}, invalid},
      {"empty arena", {gelu_block(1, 0, 8, 16)}, {{0x20000, 0x20000}}, invalid},
      {"24 columns", {gelu_block(1, 0, 8, 16), gelu_block(2, 0, 8, 24)}, kGeluArenas, invalid},
      {"no columns", {gelu_block(1, 0, 8, 0)}, kGeluArenas, invalid},
      {"block outside the schedule's tiles",
       {gelu_block(1, 0, 8, 16), gelu_block(2, 4, 8, 16)},
       kGeluArenas,
       "blocked GeLU source block on tile 4 is outside the schedule's 4 tiles"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = empty_schedule(4);
    // Every failure carries the "invalid graph: " prefix ahead of the row's text.
    EXPECT_EQ(message_of(append_c16_to_a16_blocks_gelu_f16_in_arenas(s, row.source, row.arenas)),
              "invalid graph: " + row.message);
    EXPECT_TRUE(s.phases.empty());
    EXPECT_TRUE(s.allocations.empty());
  }
}

TEST(BlockedGelu, ABlockThatDoesNotFitLeavesTheEarlierHomesAndNoPhase) {
  Schedule s = empty_schedule(2);
  const std::vector<MemoryArena> small = {{0x20000, 0x20400}};
  // With one 1024-byte arena, the first block needs 8 x 16 x 2 = 256 bytes and fits, while the
  // second needs 64 x 16 x 2 = 2048 and cannot.
  const auto result =
      append_c16_to_a16_blocks_gelu_f16_in_arenas(s, {{gelu_block(1, 0, 8, 16), gelu_block(2, 1, 64, 16)}}, small);
  EXPECT_EQ(message_of(result), "SRAM allocation failed: no arena can hold a 2048-byte SRAM allocation");
  ASSERT_FALSE(result.has_value());
  // Outputs are numbered from 1 because the schedule has no allocations, so the failing second
  // output is tensor 2. It is on tile 1, asks for 2048 bytes, and finds the arena with 0 bytes
  // used and 1024 free.
  EXPECT_EQ(result.error().shortfall(), (SramShortfall{"tensor 2", 1, 2048, {{0x20000, 0x20400, 0, 1024}}}));
  EXPECT_TRUE(s.phases.empty());
  // The first block's home stays, live from phase 0, even though no compute phase was appended to
  // read it.
  EXPECT_EQ(allocations_from(s, 0), (std::vector<Allocation>{home(1, 0, 0x20000, 256, 0)}));
}

// The chooser returns the largest shard's row count for the smallest shard count whose shards have
// at most maximum_rows rows and fit copies times in the arenas; otherwise it returns nullopt.
TEST(ShardRows, TheFewestShardsThatFitGiveTheirLargestShardsRows) {
  struct Row {
    const char* name;
    std::uint16_t rows, columns, maximum_rows;
    std::size_t copies;
    std::vector<MemoryArena> arenas;
    std::optional<std::uint16_t> result;
  };
  // 100 rows, at most 40 each: 3 shards of 34, 33, 33 rows. With 16 columns
  // three copies of 34 rows take 3 x 1088 = 3264 bytes; three of 25 rows
  // (4 shards: targets 39 to 34 repeat the 3-shard split) take 2400.
  const Row rows[] = {
      {"everything fits", 100, 16, 40, 3, {{0x10000, 0x20000}}, 34},
      {"three shards do not fit, four do", 100, 16, 40, 3, {{0x10000, 0x10000 + 3000}}, 25},
      {"copies side by side across arenas", 100, 16, 40, 3, {{0x10000, 0x10000 + 2200}, {0x20000, 0x20000 + 1100}},
       34},
      {"one shard when the maximum exceeds the rows", 10, 16, 50, 1, {{0x10000, 0x20000}}, 10},
      {"splits beyond the tile count are never tried", 100, 16, 10, 1, {{0x10000, 0x20000}}, std::nullopt},
      {"nothing fits", 100, 16, 40, 3, {{0x10000, 0x10010}}, std::nullopt},
      {"zero rows", 0, 16, 40, 3, {{0x10000, 0x20000}}, std::nullopt},
      {"zero columns", 100, 0, 40, 3, {{0x10000, 0x20000}}, std::nullopt},
      {"zero maximum", 100, 16, 0, 3, {{0x10000, 0x20000}}, std::nullopt},
      {"zero copies", 100, 16, 40, 0, {{0x10000, 0x20000}}, std::nullopt},
      {"no arenas", 100, 16, 40, 3, {}, std::nullopt},
      {"shard bytes past 32 bits", 65535, 65535, 65535, 1, {{0x10000, 0x20000}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The four tiles cap the shard count at 4.
    const Schedule s = empty_schedule(4);
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(s, row.rows, row.columns, row.maximum_rows, row.copies,
                                                         row.arenas),
              row.result);
  }
}

TEST(ShardRows, OccupiedMemoryCountsFromTheNextOperationsFirstComputePhase) {
  // Two phases: the next operation's first compute phase is 3. Tile 1 keeps
  // 0x1000 bytes free while its allocation lives: four copies of 34 rows
  // (4 x 1088 = 4352 bytes) do not fit there, four of 25 rows (3200) do.
  const std::vector<MemoryArena> arenas = {{0x10000, 0x20000}};
  Schedule ends_at_three = empty_schedule(4);
  ends_at_three.phases = {ExchangePhase{}, ComputePhase{OpId(1), {}}};
  // The 0xF000-byte home fills tile 1's arena from 0x10000 to 0x1F000, leaving 0x1000 = 4096
  // bytes, and it lives from phase 0 until 3.
  ends_at_three.allocations.push_back(home(1, 1, 0x10000, 0xF000, 0, 3));
  Schedule ends_at_four = ends_at_three;
  // Ending at 4 instead makes it overlap phase 3, the next operation's first compute phase, so its
  // bytes count against the fit.
  ends_at_four.allocations.set_lifetime(0, 0, 4);
  const Schedule before = ends_at_four;

  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(ends_at_three, 100, 16, 40, 4, arenas), 34);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(ends_at_four, 100, 16, 40, 4, arenas), 25);
  // The chooser only reads the schedule, so the schedule comes back equal.
  EXPECT_EQ(ends_at_four, before);
}

}  // namespace
}  // namespace vrk_compiler::rowwise
