/*
 * Tests append_c16_to_a16_row_shards, which turns C16 block placements into row shards. Each block
 * row gets a shard home on its own tile, in ascending block-row order. An exchange phase moves
 * remote blocks into staging slots there. A compute phase follows with one relayout command per
 * block, writing the block into its columns of the shard. The helpers build placements, and a
 * schedule already holding each block's home so that new tensor ids follow the blocks' ids. The
 * cases check transfers, staging slots, splitting into passes when blocks outgrow the exchange
 * window, independence from block order, and each error message. Errors leave no phases behind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"
#include "vrk_compiler/rowwise/gather.hpp"

namespace vrk_compiler::rowwise {
namespace {

using namespace testing;

// 128 columns with the data window [0x1000, 0x40000) on each tile.
constexpr RowShardTransitionConfig kConfig{.columns = 128, .data_base = 0x1000, .data_limit = 0x40000};

// address defaults to 0x20000, the block's home address on its tile.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row, std::uint16_t block_column,
                     std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns,
                     std::uint32_t address = 0x20000) {
  return BlockPlacement{TensorId(tensor), tile, address, block_row, block_column, row_start, rows, column_start, columns};
}

// A schedule holding the blocks' homes, so that new tensors follow theirs.
Schedule holding(std::uint16_t tile_count, std::span<const BlockPlacement> blocks) {
  Schedule s = empty_schedule(tile_count);
  for (const BlockPlacement& b : blocks) {
    // Each home is rows x columns x 2 bytes; a 16 x 64 block is 2048.
    s.allocations.push_back(home(b.tensor.value, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2));
  }
  return s;
}

TEST(Gather, BringsRemoteBlocksToTheShardTileAndRewritesEachIntoItsColumns) {
  // One block row of two 64-column blocks of 16 rows: the first on tile 0,
  // the second on tile 5. 16 x 64 x 2 = 2048 bytes each.
  const std::vector<BlockPlacement> source = {block(1, 0, 0, 0, 0, 16, 0, 64), block(2, 5, 0, 1, 0, 16, 64, 64)};
  Schedule s = holding(8, source);
  auto result = append_c16_to_a16_row_shards(s, source, kConfig);
  ASSERT_EQ(message_of(result), "ok");
  // A single shard on tile 0: 16 rows by 128 columns, tensor 3 (the first id after the blocks' 1
  // and 2), at the window base 0x1000.
  EXPECT_EQ(*result, (std::vector<RowShardPlacement>{shard(0, 0, 16, 128, 3, 0x1000)}));
  ASSERT_EQ(s.phases.size(), 2u);
  // Only block 2 lives away from the shard's tile, so one 2048-byte transfer runs from tile 5 to
  // tile 0.
  EXPECT_EQ(exchange_at(s, 0).transfers, (std::vector<Transfer>{Transfer{5, 0, TensorId(2), 2048}}));
  // The staging slot of block column 1 is 1 x 2048 bytes into the window;
  // the outputs are address-only records at the shard's address + column
  // start x rows x 2, occupying no phase.
  EXPECT_EQ(allocations_from(s, 2), (std::vector<Allocation>{
                                        home(3, 0, 0x1000, 4096, 1),
                                        home(4, 0, 0x1000, 2048, 1, 1),
                                        staging(2, 0, 0x50800, 2048, 0),
                                        home(5, 0, 0x1800, 2048, 1, 1),
                                    }));
  // The compute phase follows the exchange and carries OpId(1).
  const ComputePhase& compute = compute_at(s, 1);
  EXPECT_EQ(compute.op, OpId(1));
  ASSERT_EQ(compute.commands.size(), 2u);
  // Block column 1 starts at column 64, so its output lies 64 x 16 x 2 = 0x800 bytes past the
  // shard base, at 0x1800. Both inputs name the staged tensor 2.
  EXPECT_EQ(
      compute.commands[1],
      (KernelCommand{
          .tile = 0,
          .output = TensorId(5),
          .inputs = {TensorId(2), TensorId(2)},
          .arguments = {16, 4},
          .specialization = SpecializationKey{"relayout_f16_c16_to_a16", {16, 64}, 6, "blocked-to-row-sharded", 8},
          .metadata = {{"label", "gather blocked activation"}, {"row_start", "0"}, {"column_start", "64"}}}));
  // The local block 1 is read from its own home without staging, and its output, tensor 4, sits at
  // the shard base.
  EXPECT_EQ(compute.commands[0].output, TensorId(4));
  EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{TensorId(1), TensorId(1)}));
  // The records appended here must pass the schedule's own allocation validation alongside the
  // earlier ones.
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

TEST(Gather, BlockRowsGoToConsecutiveTilesInAscendingOrder) {
  // Block rows 9 and 2 are listed out of order. Row 2 (rows 0 to 8, 8 x 128 x 2 = 2048 bytes)
  // takes tile 0, and row 9 (rows 8 to 12, 1024 bytes) takes tile 1.
  const std::vector<BlockPlacement> source = {block(1, 3, 9, 0, 8, 4, 0, 128), block(2, 3, 2, 0, 0, 8, 0, 128)};
  Schedule s = holding(4, source);
  auto result = append_c16_to_a16_row_shards(s, source, kConfig);
  ASSERT_EQ(message_of(result), "ok");
  EXPECT_EQ(*result, (std::vector<RowShardPlacement>{shard(0, 0, 8, 128, 3, 0x1000), shard(1, 8, 4, 128, 4, 0x1000)}));
  // A single block on its destination tile would need no transfer; these
  // are all remote, one per shard, each at the start of the window.
  EXPECT_EQ(exchange_at(s, 0).transfers,
            (std::vector<Transfer>{Transfer{3, 0, TensorId(2), 2048}, Transfer{3, 1, TensorId(1), 1024}}));
}

// With one local block the exchange phase is still appended, with no transfers, before one compute
// command.
TEST(Gather, ASingleLocalBlockNeedsNoTransfer) {
  const std::vector<BlockPlacement> source = {block(1, 0, 0, 0, 0, 4, 0, 128)};
  Schedule s = holding(1, source);
  ASSERT_EQ(message_of(append_c16_to_a16_row_shards(s, source, kConfig)), "ok");
  ASSERT_EQ(s.phases.size(), 2u);
  EXPECT_TRUE(exchange_at(s, 0).transfers.empty());
  EXPECT_EQ(compute_at(s, 1).commands.size(), 1u);
}

TEST(Gather, TheOrderOfTheBlocksOfARowDoesNotMatter) {
  // Reversing the list must give identical phases, so the output must not depend on the order the
  // blocks are given in.
  std::vector<BlockPlacement> source = {block(1, 0, 0, 0, 0, 16, 0, 32), block(2, 1, 0, 1, 0, 16, 32, 32),
                                        block(3, 2, 0, 2, 0, 16, 64, 64)};
  Schedule sorted = holding(4, source);
  ASSERT_EQ(message_of(append_c16_to_a16_row_shards(sorted, source, kConfig)), "ok");
  std::ranges::reverse(source);
  Schedule reversed = holding(4, source);
  ASSERT_EQ(message_of(append_c16_to_a16_row_shards(reversed, source, kConfig)), "ok");
  EXPECT_EQ(sorted.phases, reversed.phases);
}

TEST(Gather, ARowOfDifferingBlockWidthsIsStagedInSlotsOfTheLargestBlock) {
  // Block row 0: three 32-column blocks (1024 bytes each) keep slots of their
  // own size. Block row 1: a 64-column block (2048 bytes) and a 32-column
  // one, whose own-size slot 1 would start at 0x50400, inside the first.
  const std::vector<BlockPlacement> source = {
      block(1, 2, 0, 0, 0, 16, 0, 32), block(2, 3, 0, 1, 0, 16, 32, 32), block(3, 4, 0, 2, 0, 16, 64, 32),
      block(4, 5, 1, 0, 16, 16, 0, 64), block(5, 6, 1, 1, 16, 16, 64, 32)};
  Schedule s = holding(8, source);
  ASSERT_EQ(message_of(append_c16_to_a16_row_shards(s, source, RowShardTransitionConfig{96, 0x1000, 0x40000})), "ok");
  // Slot i of a row starts at i times that row's largest block size. Row 1's 32-column block
  // therefore goes to 0x50000 + 1 x 2048 = 0x50800, not 0x50400.
  std::vector<Allocation> staged;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_exchange_staging()) staged.push_back(a);
  }
  EXPECT_EQ(staged, (std::vector<Allocation>{staging(1, 0, 0x50000, 1024, 0), staging(2, 0, 0x50400, 1024, 0),
                                             staging(3, 0, 0x50800, 1024, 0), staging(4, 1, 0x50000, 2048, 0),
                                             staging(5, 1, 0x50800, 1024, 0)}));
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

TEST(Gather, PassesHoldAsManyBlocksAsTheLargestFitsInTheWindow) {
  // 64 x 128 x 2 = 16384 bytes: two blocks per pass; six blocks take three passes.
  std::vector<BlockPlacement> source;
  // Six 64 x 128 blocks all live on tile 1, with homes 0x4000 apart from 0x40000, and form one
  // 768-column shard on tile 0.
  for (std::uint16_t c = 0; c < 6; ++c) source.push_back(block(1 + c, 1, 0, c, 0, 64, c * 128, 128, 0x40000 + c * 0x4000));
  Schedule s = holding(2, source);
  auto result = append_c16_to_a16_row_shards(s, source, RowShardTransitionConfig{768, 0x1000, 0x40000});
  ASSERT_EQ(message_of(result), "ok");
  ASSERT_EQ(s.phases.size(), 6u);
  // Pass p is an exchange at phase 2p followed by a compute at 2p + 1, whose op id equals that
  // phase index.
  for (std::size_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t e = 2 * pass;
    const std::size_t first = 1 + 2 * pass;  // tensor of the pass's first block
    EXPECT_EQ(exchange_at(s, e).transfers,
              (std::vector<Transfer>{Transfer{1, 0, TensorId(first), 16384}, Transfer{1, 0, TensorId(first + 1), 16384}}));
    EXPECT_EQ(compute_at(s, e + 1).op, OpId(e + 1));
    ASSERT_EQ(compute_at(s, e + 1).commands.size(), 2u);
  }
  // Each pass stages from the window's base again.
  EXPECT_EQ(s.allocations[15], staging(5, 0, 0x50000, 16384, 4));
  EXPECT_EQ(s.allocations[17], staging(6, 0, 0x54000, 16384, 4));
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

TEST(Gather, TheLargestBlockMustFitTheWindow) {
  {
    SCOPED_TRACE("exactly 0x8000 bytes: one block per pass");
    const std::vector<BlockPlacement> source = {block(1, 1, 0, 0, 0, 64, 0, 256), block(2, 1, 0, 1, 0, 64, 256, 256)};
    Schedule s = holding(2, source);
    ASSERT_EQ(message_of(append_c16_to_a16_row_shards(s, source, RowShardTransitionConfig{512, 0x1000, 0x40000})),
              "ok");
    // A 0x8000-byte block fills the window alone, so two blocks take two passes and four phases.
    EXPECT_EQ(s.phases.size(), 4u);
  }
  {
    SCOPED_TRACE("65 rows: 33280 bytes");
    // 65 x 256 x 2 = 33280 bytes, just over the 0x8000 a single block may take.
    const std::vector<BlockPlacement> source = {block(1, 1, 0, 0, 0, 65, 0, 256)};
    Schedule s = holding(2, source);
    EXPECT_EQ(message_of(append_c16_to_a16_row_shards(s, source, RowShardTransitionConfig{256, 0x1000, 0x40000})),
              "invalid graph: one row-shard block exceeds the exchange window");
    // The shard's home stays, no phase is appended.
    EXPECT_TRUE(s.phases.empty());
    // Two allocations remain: the block home from holding, plus the shard home, which is made
    // before the size check and kept.
    EXPECT_EQ(s.allocations.size(), 2u);
  }
}

TEST(Gather, InvalidSources) {
  const BlockPlacement a = block(1, 0, 0, 0, 0, 16, 0, 64);
  const BlockPlacement b = block(2, 1, 0, 1, 0, 16, 64, 64);
  struct Row {
    const char* name;
    std::vector<BlockPlacement> source;
    RowShardTransitionConfig config;
    std::string message;
  };
  const std::string incomplete = "C16 source blocks do not form complete aligned row shards";
  // The precondition needs at least one block, columns that are a nonzero multiple of 16, an
  // aligned data base (0x1004 is rejected) and a nonempty window.
  const std::string precondition = "C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM";
  // The lambda edits a copy of the placement, so a and b stay unchanged for the other rows.
  auto with = [](BlockPlacement p, auto change) {
    change(p);
    return p;
  };
  // Incomplete covers several cases: blocks of one row that disagree on rows or row start, widths
  // of 24 or 0, and a gap (80 where 64 is expected) or an overlap (48). Two 64-column blocks cover
  // 128, not 192. The sum 65520 + 64 = 65584 passes 16 bits. Block columns must equal their
  // position in the row. A later row may not have more blocks than the first. Three block rows
  // cannot fit two tiles, whatever their numbers.
  const Row rows[] = {
      {"no blocks", {}, kConfig, precondition},
      {"zero columns", {a, b}, {0, 0x1000, 0x40000}, precondition},
      {"columns not a multiple of 16", {a, b}, {120, 0x1000, 0x40000}, precondition},
      {"unaligned data base", {a, b}, {128, 0x1004, 0x40000}, precondition},
      {"empty window", {a, b}, {128, 0x1000, 0x1000}, precondition},
      {"no rows at all", {with(a, [](auto& p) { p.rows = 0; }), with(b, [](auto& p) { p.rows = 0; })}, kConfig,
       "C16 source blocks hold no rows"},
      {"other rows", {a, with(b, [](auto& p) { p.rows = 8; })}, kConfig, incomplete},
      {"other row start", {a, with(b, [](auto& p) { p.row_start = 1; })}, kConfig, incomplete},
      {"block of 24 columns", {with(a, [](auto& p) { p.columns = 24; }), b}, kConfig, incomplete},
      {"block without columns", {with(a, [](auto& p) { p.columns = 0; }), b}, kConfig, incomplete},
      {"gap", {a, with(b, [](auto& p) { p.column_start = 80; })}, kConfig, incomplete},
      {"overlap", {a, with(b, [](auto& p) { p.column_start = 48; })}, kConfig, incomplete},
      {"too few columns", {a, b}, {192, 0x1000, 0x40000}, "C16 row shard covers 128 columns, expected 192"},
      {"column sum past 16 bits",
       {with(a, [](auto& p) { p.columns = 65520; }), with(b, [](auto& p) { p.column_start = 65520; })},
       kConfig,
       "row-shard column overflow"},
      {"block column below its position", {a, with(b, [](auto& p) { p.block_column = 0; })}, kConfig,
       "C16 block column 0 of block row 0 is not its position 1 in the row"},
      {"block column past its position", {a, with(b, [](auto& p) { p.block_column = 7; })}, kConfig,
       "C16 block column 7 of block row 0 is not its position 1 in the row"},
      {"a later row with more blocks",
       {with(a, [](auto& p) { p.columns = 128; }), block(3, 0, 1, 0, 16, 8, 0, 64), block(4, 0, 1, 1, 16, 8, 64, 64)},
       kConfig,
       "C16 block row 1 has 2 blocks, more than the 1 of the first block row"},
      {"more block rows than tiles",
       {block(1, 0, 0, 0, 0, 4, 0, 128), block(2, 0, 1, 0, 4, 4, 0, 128), block(3, 0, 5, 0, 8, 4, 0, 128)},
       kConfig,
       "C16 source has more block rows than the schedule's 2 tiles"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s = empty_schedule(2);
    // Each error gets the "invalid graph: " prefix and leaves the two-tile schedule without
    // phases.
    EXPECT_EQ(message_of(append_c16_to_a16_row_shards(s, row.source, row.config)), "invalid graph: " + row.message);
    EXPECT_TRUE(s.phases.empty());
  }
}

TEST(Gather, AShardThatDoesNotFitTheWindowReturnsTheAllocatorsError) {
  const std::vector<BlockPlacement> source = {block(1, 0, 0, 0, 0, 16, 0, 128)};
  Schedule s = empty_schedule(1);
  // The 16 x 128 shard needs 16 x 128 x 2 = 4096 bytes, but [0x1000, 0x1800) holds only 2048. The
  // allocator's error is returned unchanged.
  EXPECT_EQ(message_of(append_c16_to_a16_row_shards(s, source, RowShardTransitionConfig{128, 0x1000, 0x1800})),
            "SRAM allocation failed: no 4096-byte region in SRAM arena");
}

}  // namespace
}  // namespace vrk_compiler::rowwise
