#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_testing/matchers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::GemmDataType;
using vrk_testing::ErrorIs;

TEST(GemmConfigTest, BlocksOf64AndArgumentsInOrder) {
  const auto config = gemm_config(729, 1152, 768, 61, 1472, 0x6C000, 0xE8000, GemmDataType::F16F8Weights(-2), true);
  EXPECT_EQ(config, (vrk_compiler::BlockedGemmConfig{729, 1152, 768, 64, 64, 61, 1472, 0x6C000, 0xE8000,
                                                    GemmDataType::F16F8Weights(-2), true}));
  const auto inner = gemm_config_with_inner(1, 2, 3, 4, 5, 6, 7, 8, 9, GemmDataType::F32(), false);
  EXPECT_EQ(inner, (vrk_compiler::BlockedGemmConfig{1, 2, 3, 4, 5, 6, 7, 8, 9, GemmDataType::F32(), false}));
}

struct WidthRow {
  std::string name;
  std::uint16_t rows, row_block_rows, inner_block_columns, columns, tile_count;
  GemmDataType data_type;
  std::uint16_t requested;
  std::uint16_t width;  // 0: fails
  std::string error{};
};

TEST(GemmOutputBlockColumnsTest, Table) {
  const auto f16 = GemmDataType::F16();
  const WidthRow table[] = {
      {"unsupported width 96", 729, 64, 64, 768, 1472, f16, 96, 0,
       "GEMM output block width 96 must be supported, divide 768, and fit one weight transfer"},
      // 128 x 128 x 4 = 65536 bytes > 16592.
      {"F32 weights do not fit one transfer", 729, 64, 128, 768, 1472, GemmDataType::F32(), 128, 0,
       "GEMM output block width 128 must be supported, divide 768, and fit one weight transfer"},
      {"requested width must divide the columns", 729, 64, 64, 800, 1472, f16, 64, 0,
       "GEMM output block width 64 must be supported, divide 800, and fit one weight transfer"},
      // 64 x 128 x 2 = 16384 bytes.
      {"requested 128 fits", 729, 64, 64, 768, 1472, f16, 128, 128},
      // 12 shards: 64 gives 144 blocks in one wave (576 < 4416), 32 gives 288 (1152 < 4416): none saturated.
      {"no saturated width keeps 64", 729, 64, 64, 768, 1472, f16, 0, 64},
      // On 96 tiles 64 needs 2 waves of 144 blocks (576 >= 576, saturated); 128 needs one of 72 (288 >= 288).
      {"one saturated wave beats two", 729, 64, 64, 768, 96, f16, 0, 128},
      // 12 shards of 61 rows: 32 gives 108 x 12 = 1296 blocks in one wave (5184 >= 4416).
      {"more blocks in one saturated wave", 729, 61, 64, 3456, 1472, f16, 0, 32},
      {"automatic width needs 64-column multiples", 729, 64, 64, 96, 1472, f16, 0, 0,
       "GEMM output columns 96 are not divisible by 64"},
      // 256 x 32 x 4 = 32768 bytes: no width fits one transfer.
      {"no width fits a transfer", 729, 64, 256, 768, 96, GemmDataType::F32(), 0, 64},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto result = choose_gemm_output_block_columns(row.rows, row.row_block_rows, row.inner_block_columns,
                                                         row.columns, row.tile_count, row.data_type, row.requested);
    if (row.width == 0) {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result, ErrorIs(row.error));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.width);
    }
  }
}

TEST(GemmOutputBlockColumnsTest, AutomaticWidthAssertsOnZeroDivisors) {
  EXPECT_EXIT((void)choose_gemm_output_block_columns(729, 64, 64, 768, 0, GemmDataType::F16(), 0),
              ::testing::ExitedWithCode(101), "needs tiles");
  EXPECT_EXIT((void)choose_gemm_output_block_columns(729, 0, 64, 768, 1472, GemmDataType::F16(), 0),
              ::testing::ExitedWithCode(101), "needs a row block");
  // A requested width divides by neither.
  EXPECT_EQ(choose_gemm_output_block_columns(729, 0, 64, 768, 0, GemmDataType::F16(), 64), 64);
}

struct SharedRow {
  std::string name;
  std::uint16_t rows, tile_count;
  std::uint16_t first_inner, first_inner_block, first_columns, first_output_block;
  GemmDataType first_type;
  std::uint16_t second_inner, second_inner_block, second_columns, second_output_block;
  GemmDataType second_type;
  std::optional<std::uint16_t> expected;
};

TEST(SharedGemmRowBlockTest, Table) {
  const auto f16 = GemmDataType::F16();
  const SharedRow table[] = {
      // MLP up (1152 -> 4352) then down (4352 -> 1152) of 729 rows: 35 (21
      // shards) costs (98, 2, 1138) summed, below every other shared count.
      {"encoder MLP", 729, 1472, 1152, 64, 4352, 64, f16, 4352, 64, 1152, 64, f16, 35},
      // An 8-bit second GEMM with inner block 256 has row blocks up to 64, but
      // one transfer carries only 16592 / 512 = 32 source rows: 17 is best.
      {"tallest shard fits one source transfer", 729, 1472, 1152, 64, 4352, 64, f16, 4352, 256, 1152, 64,
       GemmDataType::F8F143(0, 0), 17},
      {"too few rows", 11, 1472, 1152, 64, 4352, 64, f16, 4352, 64, 1152, 64, f16, std::nullopt},
      {"first output block does not divide", 729, 1472, 1152, 64, 4352, 96, f16, 4352, 64, 1152, 64, f16,
       std::nullopt},
      {"second output block does not divide", 729, 1472, 1152, 64, 4352, 64, f16, 4352, 64, 1000, 64, f16,
       std::nullopt},
      {"no tiles", 729, 0, 1152, 64, 4352, 64, f16, 4352, 64, 1152, 64, f16, std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(choose_shared_gemm_row_block(row.rows, row.tile_count, row.first_inner, row.first_inner_block,
                                           row.first_columns, row.first_output_block, row.first_type,
                                           row.second_inner, row.second_inner_block, row.second_columns,
                                           row.second_output_block, row.second_type),
              row.expected);
  }
}

TEST(SharedGemmRowBlockTest, AssertsOnZeroSecondInnerBlock) {
  EXPECT_EXIT((void)choose_shared_gemm_row_block(729, 1472, 1152, 64, 4352, 64, GemmDataType::F16(), 4352, 0, 1152,
                                                 64, GemmDataType::F16()),
              ::testing::ExitedWithCode(101), "inner block");
}

TEST(A16ReblockStagingTest, Bound) {
  // 61 rows on both sides: 12 x 48 = 576 destination blocks, one per tile,
  // one fragment of 3 x 61 x 32 + 61 x 32 = 7808 bytes.
  EXPECT_EQ(a16_reblock_staging_upper_bound(729, 64, 64, 64, 3072, 1472), 7808u);
  // Source shards of 61 rows, destination shards of 37 (20 of them):
  // 20 x 48 = 960 blocks, 1 per tile, ceil(37 / 61) + 1 = 2 fragments of
  // 3 x 61 x 32 + 37 x 32 = 7040 bytes.
  EXPECT_EQ(a16_reblock_staging_upper_bound(729, 64, 37, 64, 3072, 1472), 14080u);
  // 5462 destination blocks, 4 per tile, 2 fragments of
  // 4094 x 65535 x 32 + 12 x 32 bytes (beyond 32 bits): saturated.
  EXPECT_EQ(a16_reblock_staging_upper_bound(65535, 65535, 12, 65520, 65520, 1472), 0xFFFFFFFFu);
  EXPECT_EQ(a16_reblock_staging_upper_bound(0, 64, 64, 64, 3072, 1472), 0u);
}

// The MLP GEMMs keep their independent row blocks up to a staging of the
// whole window, 32768 bytes; 32 bytes more (the step of real shapes) makes
// them share one.
TEST(A16ReblockStagingTest, WindowBoundIsIncluded) {
  const struct {
    std::uint16_t rows, source, destination, inner_block, inner;
    std::uint32_t bound;
    bool fits;
  } cases[] = {
      // Shards of 32 rows into 5 of 205: 240 blocks, one a tile, 8 fragments
      // of 3 x 32 x 32 + 32 x 32 bytes.
      {1024, 32, 205, 64, 3072, 32768, true},
      // One shard of all rows on both sides, one 16-column panel.
      {1024, 1024, 1024, 16, 16, 32768, true},
      {1025, 1025, 1025, 16, 16, 32800, false},
      {729, 64, 64, 64, 3072, 7808, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(a16_reblock_staging_upper_bound(c.rows, c.source, c.destination, c.inner_block, c.inner, 1472), c.bound);
    EXPECT_EQ(a16_reblock_fits_staging_window(c.rows, c.source, c.destination, c.inner_block, c.inner, 1472), c.fits);
  }
}

TEST(A16ReblockStagingTest, AssertsOnZeroDivisors) {
  EXPECT_EXIT(a16_reblock_staging_upper_bound(729, 64, 64, 64, 3072, 0), ::testing::ExitedWithCode(101), "tiles");
  EXPECT_EXIT(a16_reblock_staging_upper_bound(729, 0, 64, 64, 3072, 1472), ::testing::ExitedWithCode(101),
              "row targets");
  EXPECT_EXIT(a16_reblock_staging_upper_bound(729, 64, 0, 64, 3072, 1472), ::testing::ExitedWithCode(101),
              "row targets");
  EXPECT_EXIT(a16_reblock_staging_upper_bound(729, 64, 64, 0, 3072, 1472), ::testing::ExitedWithCode(101), "panels");
  EXPECT_EXIT(a16_reblock_staging_upper_bound(729, 64, 64, 40, 3072, 1472), ::testing::ExitedWithCode(101), "panels");
}

}  // namespace
}  // namespace vrk_runtime::siglip
