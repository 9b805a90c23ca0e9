/*
 * Tests append_c16_to_a16_row_shards_reblocked_in_arenas, which turns a tensor held as C16 blocks
 * on various tiles into A16 row shards, one per tile from tile 0, allocated in the given arenas.
 * Each shard takes the slice of every block that overlaps its rows. Slices held on other tiles are
 * staged back to back from 0x50000 on the shard's tile in an exchange phase. A compute phase then
 * runs one reblock command per slice. The tests check shard placement, alias and staging records,
 * packed arguments, extra phase pairs once the window fills, and rejected inputs.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"

namespace vrk_compiler::rowwise {
namespace {

using namespace testing;

// The tests use a single arena. Each shard sits on its own tile, so every shard lands at its base,
// 0x60000.
const std::vector<MemoryArena> kArenas = {{0x60000, 0x80000}};

BlockPlacement reblock_block(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t row_start,
                             std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns) {
  return BlockPlacement{TensorId(tensor), tile, address, 0, 0, row_start, rows, column_start, columns};
}

// A schedule holding the blocks' homes, so that new tensors follow theirs.
Schedule reblock_holding(std::uint16_t tile_count, std::span<const BlockPlacement> blocks) {
  Schedule s = empty_schedule(tile_count);
  for (const BlockPlacement& b : blocks) {
    // Homes are rows x columns x 2 bytes. With them in place, the tensors the call creates are
    // numbered after the blocks: blocks 1..4 give shards 5 onward.
    s.allocations.push_back(home(b.tensor.value, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2));
  }
  return s;
}

TEST(Reblock, BalancedShardsInRowOrderOneTileEach) {
  // 196 rows at most 16 per shard: 13 shards, 196 = 13 x 15 + 1, so shard 0
  // has 16 rows and the others 15. The source: 4 blocks of 49 rows by 64
  // columns, on tiles 3, 7, 11 and 0.
  std::vector<BlockPlacement> source;
  for (std::uint16_t r = 0; r < 4; ++r) {
    source.push_back(reblock_block(1 + r, static_cast<std::uint16_t>((3 + 4 * r) % 16), 0x88000, 49 * r, 49, 0, 64));
  }
  Schedule s = reblock_holding(16, source);
  auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(s, source, 64, 16, kArenas);
  ASSERT_EQ(message_of(result), "ok");
  ASSERT_EQ(result->size(), 13u);
  EXPECT_EQ((*result)[0], shard(0, 0, 16, 64, 5, 0x60000));
  for (std::uint16_t i = 1; i < 13; ++i) {
    SCOPED_TRACE(i);
    // Shard i starts at row 1 + 15i, after shard 0's 16 rows, sits on tile i and gets tensor 5 +
    // i.
    EXPECT_EQ((*result)[i], shard(i, 1 + 15 * i, 15, 64, 5 + i, 0x60000));
  }
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

TEST(Reblock, ARowBlockOfAtLeastTheRowsGivesOneShardOnTileZero) {
  const std::vector<BlockPlacement> source = {reblock_block(1, 0, 0x88000, 0, 20, 0, 64)};
  Schedule s = reblock_holding(2, source);
  auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(s, source, 64, 20, kArenas);
  ASSERT_EQ(message_of(result), "ok");
  // Twenty rows fit one shard, tensor 2 on tile 0. An exchange phase is still appended ahead of
  // the compute phase.
  EXPECT_EQ(*result, (std::vector<RowShardPlacement>{shard(0, 0, 20, 64, 2, 0x60000)}));
  // All on the shard's tile: one pass, no transfer.
  ASSERT_EQ(s.phases.size(), 2u);
  EXPECT_TRUE(exchange_at(s, 0).transfers.empty());
  EXPECT_EQ(compute_at(s, 1).commands.size(), 1u);
}

TEST(Reblock, FragmentsAreSlicesOfTheirBlockCopiedIntoTheirPanelsOfTheShard) {
  // 9 rows, 64 columns, 3 rows per shard. Columns 0..32 come from a 1-row
  // block (tile 2) and an 8-row block from row 1 (tile 1); columns 32..64
  // from a 9-row block (tile 3).
  const std::vector<BlockPlacement> source = {reblock_block(1, 2, 0x88000, 0, 1, 0, 32),
                                              reblock_block(2, 1, 0x89000, 1, 8, 0, 32),
                                              reblock_block(3, 3, 0x8A000, 0, 9, 32, 32)};
  Schedule s = reblock_holding(4, source);
  auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(s, source, 64, 3, kArenas);
  ASSERT_EQ(message_of(result), "ok");
  EXPECT_EQ(*result, (std::vector<RowShardPlacement>{shard(0, 0, 3, 64, 4, 0x60000), shard(1, 3, 3, 64, 5, 0x60000),
                                                     shard(2, 6, 3, 64, 6, 0x60000)}));
  ASSERT_EQ(s.phases.size(), 2u);

  // Shard 0 stages all three of its slices back to back: 64, 320 and 384 bytes.
  EXPECT_EQ(allocations_from(s, 6).at(1), staging(7, 0, 0x50000, 64, 0));
  EXPECT_EQ(allocations_from(s, 6).at(4), staging(9, 0, 0x50040, 320, 0));
  EXPECT_EQ(allocations_from(s, 6).at(7), staging(11, 0, 0x50180, 384, 0));

  // Shard 1 (rows 3..6) takes rows 2..5 of the 8-row block on its own tile:
  // 2 panels, the slice from 2 x 32 = 64 bytes into the block, (2 - 1) x 8 x
  // 32 + 3 x 32 = 352 bytes. Then rows 3..6 of the 9-row block from tile 3:
  // 288 + 96 = 384 bytes from 96 bytes in, staged, written 32 x 3 x 2 = 192
  // bytes into the shard.
  const std::vector<Allocation> appended = allocations_from(s, 15);
  // A local slice needs no staging, so shard 1's first fragment is just two aliases, while the
  // remote fragment puts its staging record between them. Block aliases live over [0, 2), covering
  // the exchange and compute phases; shard aliases live only over compute, [1, 2).
  EXPECT_EQ(std::vector<Allocation>(appended.begin(), appended.begin() + 5), (std::vector<Allocation>{
                                         alias(13, 2, 1, 0x89040, 352, 0, 2),
                                         alias(14, 5, 1, 0x60000, 192, 1, 2),
                                         alias(15, 3, 3, 0x8A060, 384, 0, 2),
                                         staging(15, 1, 0x50000, 384, 0),
                                         alias(16, 5, 1, 0x600C0, 192, 1, 2),
                                     }));
  const ComputePhase& compute = compute_at(s, 1);
  // Commands run shard by shard and fragment by fragment: three for shard 0, then two each for
  // shards 1 and 2. Index 3 is therefore shard 1's first.
  ASSERT_EQ(compute.commands.size(), 3u + 2u + 2u);
  EXPECT_EQ(
      compute.commands[3],
      (KernelCommand{
          .tile = 1,
          .output = TensorId(14),
          .inputs = {TensorId(13), TensorId(13)},
          // 8 | 3 << 10; 0 | 0 << 10; 3 | 2 << 16
          .arguments = {0xC08, 0, 0x20003},
          .specialization = SpecializationKey{"reblock_f16_c16_to_a16", {8, 3, 3}, 1, "C16 to A16 row reblocking", 8},
          .metadata = {
              {"label", "reblock GEMM output rows"}, {"row_start", "1"}, {"column_start", "0"}, {"copy_rows", "3"}}}));
  // 9 | 3 << 10; destination row 0; 3 | 2 << 16.
  EXPECT_EQ(compute.commands[4].arguments, (std::vector<std::uint32_t>{0xC09, 0, 0x20003}));
  // Shard 0's fragment of the 8-row block lands at its row 1: 0 | 1 << 10.
  EXPECT_EQ(compute.commands[1].arguments, (std::vector<std::uint32_t>{0xC08, 0x400, 0x20002}));
  // There is one transfer per remote slice: all three of shard 0's, only the 9-row block's for
  // shard 1, and both for shard 2 on tile 2.
  EXPECT_EQ(exchange_at(s, 0).transfers.size(), 3u + 1u + 2u);
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

TEST(Reblock, AFragmentPastTheWindowWaitsWithTheRestOfItsShard) {
  // 256 rows, 256 columns, two shards of 128 rows; 64-column blocks of 128
  // rows, each slice 3 x 128 x 32 + 128 x 32 = 16384 bytes. Shard 0's first
  // two remote slices fill tile 0's window exactly; the third waits, and so
  // does the local one after it. Shard 1 copies everything in the first pass.
  std::vector<BlockPlacement> source;
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 4; ++c) {
      const std::uint16_t tile = c < 3 ? 1 : 0;
      source.push_back(reblock_block(1 + 4 * r + c, tile, 0x88000 + 0x4000 * (4 * r + c), 128 * r, 128, 64 * c, 64));
    }
  }
  Schedule s = reblock_holding(2, source);
  auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(s, source, 256, 128, kArenas);
  ASSERT_EQ(message_of(result), "ok");
  // The filled window forces a second exchange and compute pair, giving four phases. The later
  // compute phase's op id matches its index, 3.
  ASSERT_EQ(s.phases.size(), 4u);
  // The first compute phase runs shard 0's two staged slices and all four of shard 1's: three
  // local blocks and one sent from tile 0.
  EXPECT_EQ(compute_at(s, 1).commands.size(), 2u + 4u);
  EXPECT_EQ(compute_at(s, 3).commands.size(), 2u);
  EXPECT_EQ(compute_at(s, 3).op, OpId(3));
  const std::vector<Transfer>& first = exchange_at(s, 0).transfers;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].source_tile, 0);
  EXPECT_EQ(first[2].destination_tile, 1);
  const std::vector<Transfer>& second = exchange_at(s, 2).transfers;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].bytes, 16384u);
  // The deferred fragments are the remote block at column 128 and the local one at 192.
  EXPECT_EQ(compute_at(s, 3).commands[0].metadata.at("column_start"), "128");
  EXPECT_EQ(compute_at(s, 3).commands[1].metadata.at("column_start"), "192");
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
}

TEST(Reblock, InvalidSources) {
  const BlockPlacement left = reblock_block(1, 0, 0x88000, 0, 8, 0, 64);
  const BlockPlacement right = reblock_block(2, 1, 0x89000, 0, 8, 64, 64);
  struct Row {
    const char* name;
    std::vector<BlockPlacement> source;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
    std::string message;
  };
  const std::string precondition = "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
  auto with = [](BlockPlacement p, auto change) {
    change(p);
    return p;
  };
  // 96 is not a multiple of 64. A row block of 2 over 8 rows needs 4 shards but only 2 tiles
  // exist. With row block 4, the 5-row right block leaves rows 5..8 of columns 64..128 unset in
  // shard 4..8. Two blocks at column 0 leave columns 64..128 empty. 64 + 80 = 144 passes 128. 1024
  // does not fit the 10-bit fields that the arguments pack (8 | 3 << 10).
  const Row rows[] = {
      {"no blocks", {}, 128, 8, kArenas, precondition},
      {"zero columns", {left, right}, 0, 8, kArenas, precondition},
      {"96 columns", {left, right}, 96, 8, kArenas, precondition},
      {"zero row block", {left, right}, 128, 0, kArenas, precondition},
      {"no arenas", {left, right}, 128, 8, {}, precondition},
      {"unaligned arena", {left, right}, 128, 8, {{0x60004, 0x80000}}, precondition},
      {"empty arena", {left, right}, 128, 8, {{0x60000, 0x80000}, {0x70000, 0x70000}}, precondition},
      {"no rows", {with(left, [](auto& p) { p.rows = 0; })}, 128, 8, kArenas, "C16 reblocking source covers no rows"},
      {"more shards than tiles", {left, right}, 128, 2, kArenas, "C16 row reblocking needs more destination tiles"},
      {"rows left uncovered",
       {left, with(right, [](auto& p) { p.rows = 5; })},
       128,
       4,
       kArenas,
       "C16 row shard 4..8 has incomplete source coverage"},
      {"a duplicate block in place of a missing one",
       {left, with(right, [](auto& p) { p.column_start = 0; })},
       128,
       8,
       kArenas,
       "C16 row shard 0..8 has incomplete source coverage"},
      {"column start off the panels",
       {left, with(right, [](auto& p) { p.column_start = 72; })},
       128,
       8,
       kArenas,
       "C16 reblocking source block at column 72 with 64 columns does not lie on the panels of 128 columns"},
      {"block past the shard's columns",
       {left, with(right, [](auto& p) { p.columns = 80; })},
       128,
       8,
       kArenas,
       "C16 reblocking source block at column 64 with 80 columns does not lie on the panels of 128 columns"},
      {"block without columns",
       {with(left, [](auto& p) { p.columns = 128; }), with(right, [](auto& p) { p.columns = 0; })},
       128,
       8,
       kArenas,
       "C16 reblocking requires source blocks divisible into 16-column panels"},
      {"remote slice larger than the window",
       // (8 - 1) x 129 x 32 + 129 x 32 = 33024 bytes.
       {reblock_block(1, 1, 0x88000, 0, 129, 0, 128), reblock_block(2, 0, 0x90000, 0, 129, 128, 128)},
       256,
       129,
       kArenas,
       "C16 reblocking slice of 33024 bytes from tile 1 exceeds the exchange window"},
      {"block of 1024 rows",
       {with(left, [](auto& p) { p.rows = 1024; })},
       64,
       1024,
       kArenas,
       "row reblocking supports per-shard dimensions and offsets below 1024"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The schedule holds no homes, so each case fails on its inputs alone.
    Schedule s = empty_schedule(2);
    EXPECT_EQ(message_of(append_c16_to_a16_row_shards_reblocked_in_arenas(s, row.source, row.columns, row.row_block,
                                                                          row.arenas)),
              "invalid graph: " + row.message);
  }
}

// 8 rows x 64 columns x 2 bytes = 1024 bytes, four times the 0x100-byte arena. The allocator's
// message comes back without the "invalid graph: " prefix.
TEST(Reblock, AShardThatDoesNotFitTheArenasReturnsTheAllocatorsError) {
  const std::vector<BlockPlacement> source = {reblock_block(1, 0, 0x88000, 0, 8, 0, 64)};
  Schedule s = empty_schedule(1);
  EXPECT_EQ(message_of(append_c16_to_a16_row_shards_reblocked_in_arenas(s, source, 64, 8, {{{0x60000, 0x60100}}})),
            "SRAM allocation failed: no arena can hold a 1024-byte SRAM allocation");
}

}  // namespace
}  // namespace vrk_compiler::rowwise
