#include <gtest/gtest.h>

#include "vrk_compiler/gemm_row_block.hpp"

namespace vrk_compiler {
namespace {

using Cost = GemmRowBlockCost;
const GemmDataType kF16 = GemmDataType::F16();

TEST(GemmRowBlockCandidates, OnePerShardCount) {
  // min(16592 / (2 * 64), 32768 / (2 * 64)) = 129 rows at most; 12 is missing
  // because 22 shards of 256 rows are 11 rows high.
  EXPECT_EQ(gemm_row_block_candidates_for(256, 64, 768, 64, 1472, kF16),
            (std::vector<std::uint16_t>{13, 14, 15, 16, 18, 19, 20, 22, 24, 26, 29, 32, 37, 43, 52, 64, 86, 128}));
  EXPECT_EQ(gemm_row_block_candidates_for(24, 64, 768, 64, 16, kF16), (std::vector<std::uint16_t>{12, 24}));
  EXPECT_EQ(gemm_row_block_candidates_for(23, 64, 768, 64, 16, kF16), (std::vector<std::uint16_t>{23}));
  EXPECT_TRUE(gemm_row_block_candidates_for(11, 64, 768, 64, 16, kF16).empty());
  // F32 with 64-column inner blocks: min(16592 / 256, 32768 / 256) = 64 rows.
  EXPECT_EQ(gemm_row_block_candidates_for(64, 64, 64, 64, 16, GemmDataType::F32()).back(), 64);
  // A maximum below 12 rows: 16592 / (2 * 1024) = 8.
  EXPECT_TRUE(gemm_row_block_candidates_for(256, 1024, 64, 64, 16, kF16).empty());
  // F8F143 reads 1-byte inputs and accumulates 2-byte outputs. Inner blocks
  // of 64: min(16592 / 64, 32768 / (2 * 64)) = 256 rows, two shards of 512.
  const GemmDataType f8 = GemmDataType::F8F143(0, 0);
  EXPECT_EQ(gemm_row_block_candidates_for(512, 64, 64, 64, 16, f8).back(), 256);
  // Inner blocks of 32: the accumulator still caps at 256 rows (16592 / 32 =
  // 518 would allow one 258-row shard), so 258 rows take two of 129.
  EXPECT_EQ(gemm_row_block_candidates_for(258, 32, 64, 64, 16, f8).back(), 129);
}

TEST(GemmRowBlockCandidates, NoneForInvalidDimensions) {
  struct Row {
    const char* name;
    std::uint16_t rows, inner_block, columns, block, tiles;
  };
  const Row rows[] = {
      {"rows 0", 0, 64, 768, 64, 16},         {"inner block 0", 256, 0, 768, 64, 16},
      {"columns 0", 256, 64, 0, 64, 16},      {"block 0", 256, 64, 768, 0, 16},
      {"tiles 0", 256, 64, 768, 64, 0},       {"columns not a multiple", 256, 64, 760, 64, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(gemm_row_block_candidates_for(row.rows, row.inner_block, row.columns, row.block, row.tiles, kF16).empty());
  }
}

TEST(GemmRowBlockCost, Triples) {
  // Target 13: 20 shards of at most 13 rows, 240 blocks in one wave on 1472
  // tiles (1232 idle); inner work ceil(240 * 12 * 4 / 7360) = 2; 2 + 13 = 15.
  EXPECT_EQ(gemm_row_block_cost(256, 13, 768, 768, 64, 1472), (Cost{15, 1, 1232}));
  EXPECT_EQ(gemm_row_block_cost_components(256, 13, 0, 768, 64, 1472), (Cost{13, 1, 1232}));
  // 16 tiles, target 64: 48 blocks in 3 waves; ceil(48 * 12 * 4 / 80) = 29; 29 + 64 * 3 = 221.
  EXPECT_EQ(gemm_row_block_cost(256, 64, 768, 768, 64, 16), (Cost{221, 3, 0}));
  for (std::uint16_t target : {16, 32, 64}) {
    EXPECT_EQ(gemm_row_block_cost_components(256, target, 0, 768, 64, 16)->total, 192u) << target;
  }
  EXPECT_FALSE(gemm_row_block_cost(256, 64, 768, 768, 0, 16).has_value());
  EXPECT_FALSE(gemm_row_block_cost(256, 0, 768, 768, 64, 16).has_value());
  EXPECT_FALSE(gemm_row_block_cost(256, 64, 768, 768, 64, 0).has_value());
}

TEST(ChooseGemmRowBlock, EntryPoints) {
  EXPECT_EQ(choose_gemm_row_block_for_shape(256, 768, 64, 768, 64, 1472, kF16), 13);
  EXPECT_EQ(choose_gemm_row_block_for(256, 64, 768, 64, 1472, kF16), 13);
  // 16, 32 and 64 all total 192; 64 needs the fewest waves.
  EXPECT_EQ(choose_gemm_row_block_for(256, 64, 768, 64, 16, kF16), 64);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(256, 64, 768, 64, 16, kF16, 40), 32);
  EXPECT_EQ(choose_gemm_row_block_for_shape(256, 768, 64, 768, 64, 16, kF16), 64);
  EXPECT_EQ(choose_gemm_row_block_for_shape_max_rows(256, 768, 64, 768, 64, 16, kF16, 40), 32);
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(256, 64, 768, 64, 16, kF16, 12, 0xFFFF), 64);
  // Nothing at or below 12 rows for 256 rows.
  EXPECT_FALSE(choose_gemm_row_block_for_max_rows(256, 64, 768, 64, 16, kF16, 12).has_value());
  EXPECT_FALSE(choose_gemm_row_block_for_shape(256, 100, 64, 768, 64, 16, kF16).has_value());
  EXPECT_FALSE(choose_gemm_row_block_for_shape(256, 768, 0, 768, 64, 16, kF16).has_value());
  EXPECT_FALSE(choose_gemm_row_block_for(11, 64, 768, 64, 16, kF16).has_value());
}

// The triple is compared in order: on one tile 12 and 24 rows both total 24
// (12 x 2 waves, 24 x 1 wave) and the fewer waves win; on two tiles 12 rows
// take one wave and total 12.
TEST(ChooseGemmRowBlock, TriplesCompareInOrder) {
  EXPECT_EQ(gemm_row_block_cost_components(24, 12, 0, 64, 64, 1), (Cost{24, 2, 0}));
  EXPECT_EQ(gemm_row_block_cost_components(24, 24, 0, 64, 64, 1), (Cost{24, 1, 0}));
  EXPECT_EQ(choose_gemm_row_block_for(24, 64, 64, 64, 1, kF16), 24);
  EXPECT_EQ(choose_gemm_row_block_for(24, 64, 64, 64, 2, kF16), 12);
  // 13 and 14 give the same split of 26 rows (2 x 13): only 13 is a candidate.
  EXPECT_EQ(gemm_row_block_candidates_for(26, 64, 64, 64, 2, kF16), (std::vector<std::uint16_t>{13, 26}));
}

}  // namespace
}  // namespace vrk_compiler
