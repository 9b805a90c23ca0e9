/*
 * Table-driven tests pin down several things. For GemmDataType they cover the byte sizes, the
 * micro dimension, the scales and the kernel names of each type. For BlockedGemmConfig::validate
 * they cover each error message and which rule wins when several break. For BalancedRowSplit they
 * cover the shard heights and starts. Every validity case copies the F16 config from valid_f16 and
 * edits one or two fields, so a failing case points at one rule. Cases that break two rules at
 * once fix the order in which validate checks them.
 */
#include <gtest/gtest.h>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using vrk_testing::ErrorIs;

// Each row gives the element sizes in bytes for input, output and weights, then the inner micro
// dimension, whether weights are expanded, and the scales. The product scale is expected to be the
// sum of the two F8 scales: -128 + -128 = -256 and 127 + 127 = 254. Both sums leave the int8
// range, which is why the field is int16.
TEST(GemmDataType, SizesAndScales) {
  struct Case {
    GemmDataType type;
    std::uint32_t input, output, weight, micro;
    bool expands;
    std::optional<std::int8_t> input_scale;
    std::int8_t weight_scale;
    std::optional<std::int16_t> product;
  };
  // The F8 rows sit at both ends of the int8 range. F16F8Weights keeps its weight scale but has no
  // input or product scale, and F16 and F32 report a weight scale of 0.
  const Case cases[] = {
      {GemmDataType::F16(), 2, 2, 2, 16, false, std::nullopt, 0, std::nullopt},
      {GemmDataType::F16F8Weights(-3), 2, 2, 1, 16, true, std::nullopt, -3, std::nullopt},
      {GemmDataType::F8F143(-128, -128), 1, 2, 1, 32, false, -128, -128, -256},
      {GemmDataType::F8F143(127, 127), 1, 2, 1, 32, false, 127, 127, 254},
      {GemmDataType::F32(), 4, 4, 4, 8, false, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.input_element_bytes(), c.input);
    EXPECT_EQ(c.type.output_element_bytes(), c.output);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight);
    EXPECT_EQ(c.type.inner_micro_dimension(), c.micro);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.input_scale(), c.input_scale);
    EXPECT_EQ(c.type.weight_scale(), c.weight_scale);
    EXPECT_EQ(c.type.product_scale(), c.product);
  }
}

// kernel_operation takes (init, small rows). The expected name joins a per-type prefix, init or
// accumulate, and small or large rows. F16F8Weights gets its own f16_f8w prefix and does not share
// F16's.
TEST(GemmDataType, KernelOperationNames) {
  struct Case {
    GemmDataType type;
    const char* names[4];  // init small, init large, accumulate small, accumulate large
  };
  const Case cases[] = {
      {GemmDataType::F16(),
       {"gemm_f16_init_small_rows", "gemm_f16_init_large_rows", "gemm_f16_accumulate_small_rows",
        "gemm_f16_accumulate_large_rows"}},
      {GemmDataType::F16F8Weights(0),
       {"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows", "gemm_f16_f8w_accumulate_small_rows",
        "gemm_f16_f8w_accumulate_large_rows"}},
      {GemmDataType::F8F143(0, 0),
       {"gemm_f8_init_small_rows", "gemm_f8_init_large_rows", "gemm_f8_accumulate_small_rows",
        "gemm_f8_accumulate_large_rows"}},
      {GemmDataType::F32(),
       {"gemm_f32_init_small_rows", "gemm_f32_init_large_rows", "gemm_f32_accumulate_small_rows",
        "gemm_f32_accumulate_large_rows"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.kernel_operation(true, true), c.names[0]);
    EXPECT_EQ(c.type.kernel_operation(true, false), c.names[1]);
    EXPECT_EQ(c.type.kernel_operation(false, true), c.names[2]);
    EXPECT_EQ(c.type.kernel_operation(false, false), c.names[3]);
    // The returned name must not be owned. This is checked on the accumulate / large-rows name of
    // every type.
    EXPECT_FALSE(c.type.kernel_operation(false, false).is_owned());
  }
}

// Baseline that passes validate: 64 rows in row blocks of 32, an inner dimension of 256 in 64-wide
// inner blocks, 128 columns in 64-wide blocks, 1472 tiles, and the data window [0x88000, 0xE8000).
BlockedGemmConfig valid_f16() {
  return BlockedGemmConfig{.rows = 64,
                           .inner_dimension = 256,
                           .columns = 128,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 32,
                           .tile_count = 1472,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::F16(),
                           .retain_profile_metadata = false};
}

// Rule 1 covers shape and window: nonzero rows, columns and inner dimension, a supported column
// block that divides the columns, a nonzero inner block divisible by the type's divisor, and a
// nonempty window. Rule 2 bounds the F8 product scale, rule 3 the rows per shard, and rule 4 the
// block size in bytes. The cases require rules 1 to 4 in that order, and rules 2 to 4 to come
// before the row-block and tile-count check.
TEST(BlockedGemmConfig, ValidityRulesInOrder) {
  // The divisor is appended per case: 16 for F16, 8 for F32 and 32 for F8.
  const std::string rule1 = "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by ";
  const std::string rule2 =
      "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit range";
  const std::string rule3 = "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard";
  struct Case {
    const char* name;
    // A captureless lambda converts to this function pointer, so every case can hold its edit in a
    // plain array.
    void (*edit)(BlockedGemmConfig&);
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](BlockedGemmConfig&) {}, ""},
      {"rows 0", [](BlockedGemmConfig& c) { c.rows = 0; }, rule1 + "16"},
      {"columns 0", [](BlockedGemmConfig& c) { c.columns = 0; }, rule1 + "16"},
      {"block 48", [](BlockedGemmConfig& c) { c.block_dimension = 48; }, rule1 + "16"},
      {"columns not a multiple", [](BlockedGemmConfig& c) { c.columns = 96; }, rule1 + "16"},
      {"inner block 0", [](BlockedGemmConfig& c) { c.inner_block_dimension = 0; }, rule1 + "16"},
      {"inner not a multiple", [](BlockedGemmConfig& c) { c.inner_block_dimension = 48; }, rule1 + "16"},
      {"empty window", [](BlockedGemmConfig& c) { c.data_limit = c.data_base; }, rule1 + "16"},
      {"F16 inner 16", [](BlockedGemmConfig& c) { c.inner_block_dimension = 16; }, ""},
      {"F32 block 32",
       [](BlockedGemmConfig& c) {
         // For F32 the 32- and 128-column blocks fail rule 1 while 64 passes. The inner dimension
         // of 24 is three 8-wide inner blocks, so it divides cleanly.
         c.data_type = GemmDataType::F32();
         c.block_dimension = 32;
         c.inner_block_dimension = 8;
         c.inner_dimension = 24;
       },
       rule1 + "8"},
      {"F32 block 128",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F32();
         c.block_dimension = 128;
         c.inner_block_dimension = 8;
         c.inner_dimension = 24;
       },
       rule1 + "8"},
      {"F32 block 64",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F32();
         c.inner_block_dimension = 8;
         c.inner_dimension = 24;
       },
       ""},
      {"F8 inner 16",
       [](BlockedGemmConfig& c) {
         // An inner block of 16 passes for F16 but fails for F8, whose inner blocks must be
         // divisible by 32.
         c.data_type = GemmDataType::F8F143(0, 0);
         c.inner_block_dimension = 16;
       },
       rule1 + "32"},
      {"F8 scales 20+11", [](BlockedGemmConfig& c) { c.data_type = GemmDataType::F8F143(20, 11); }, ""},
      {"F8 scales 20+12", [](BlockedGemmConfig& c) { c.data_type = GemmDataType::F8F143(20, 12); }, rule2},
      {"F8 scales -16-16", [](BlockedGemmConfig& c) { c.data_type = GemmDataType::F8F143(-16, -16); }, ""},
      {"F8 scales -16-17", [](BlockedGemmConfig& c) { c.data_type = GemmDataType::F8F143(-16, -17); }, rule2},
      {"F16F8 any scale", [](BlockedGemmConfig& c) { c.data_type = GemmDataType::F16F8Weights(127); }, ""},
      {"rule 2 before rule 3",
       [](BlockedGemmConfig& c) {
         // The signed six-bit range is [-32, 31]. So 20 + 11 = 31 and -16 + -16 = -32 pass, while
         // 20 + 12 = 32 and -16 + -17 = -33 fail. F16F8Weights has no product scale, so even 127
         // passes. Here rows = 5 would also break rule 3, yet rule 2 is reported.
         c.data_type = GemmDataType::F8F143(20, 12);
         c.rows = 5;
       },
       rule2},
      {"23 rows by 12",
       [](BlockedGemmConfig& c) {
         // BalancedRowSplit::of(23, 12) gives two shards of 12 and 11 rows, and the 11-row shard
         // breaks the minimum of 12. With 24 rows both shards are 12 and pass. 11 rows in blocks
         // of 32 is a single 11-row shard.
         c.rows = 23;
         c.row_block_dimension = 12;
       },
       rule3},
      {"24 rows by 12",
       [](BlockedGemmConfig& c) {
         c.rows = 24;
         c.row_block_dimension = 12;
       },
       ""},
      {"11 rows", [](BlockedGemmConfig& c) { c.rows = 11; }, rule3},
      {"row block 0", [](BlockedGemmConfig& c) { c.row_block_dimension = 0; },
       "invalid graph: blocked GEMM requires a row block and a tile count of at least 1"},
      {"tile count 0", [](BlockedGemmConfig& c) { c.tile_count = 0; },
       "invalid graph: blocked GEMM requires a row block and a tile count of at least 1"},
      {"inner dimension 0", [](BlockedGemmConfig& c) { c.inner_dimension = 0; }, rule1 + "16"},
      {"rule 1 before rule 2",
       [](BlockedGemmConfig& c) {
         // An inner block of 16 breaks rule 1 for F8, and scales 20 + 12 break rule 2. Rule 1 is
         // reported.
         c.data_type = GemmDataType::F8F143(20, 12);
         c.inner_block_dimension = 16;
       },
       rule1 + "32"},
      {"rule 3 before rule 4",
       [](BlockedGemmConfig& c) {
         // A 64-column by 128-deep F32 block is 64 x 128 x 4 = 32768 bytes, which rule 4 rejects.
         // Here rows = 11 breaks rule 3 as well, and rule 3 wins.
         c.data_type = GemmDataType::F32();
         c.inner_block_dimension = 128;
         c.rows = 11;
       },
       rule3},
      {"rule 3 before a tile count of 0",
       [](BlockedGemmConfig& c) {
         c.rows = 11;
         c.tile_count = 0;
       },
       rule3},
      {"rule 4 before a tile count of 0",
       [](BlockedGemmConfig& c) {
         // The same 32768-byte F32 block with a tile count of 0 reports rule 4, not the tile-count
         // message.
         c.data_type = GemmDataType::F32();
         c.inner_block_dimension = 128;
         c.tile_count = 0;
       },
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"rule 2 before a row block of 0",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F8F143(-16, -17);
         c.row_block_dimension = 0;
       },
       rule2},
      {"F16 128x64",
       [](BlockedGemmConfig& c) {
         // The same 128 x 64 shape in F16 is 128 x 64 x 2 = 16384 bytes and passes rule 4.
         c.inner_block_dimension = 128;
         c.block_dimension = 64;
       },
       ""},
      {"F32 128x64",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F32();
         c.inner_block_dimension = 128;
       },
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the baseline, so no edit leaks into a later case.
    BlockedGemmConfig config = valid_f16();
    c.edit(config);
    auto result = config.validate();
    if (c.error.empty()) {
      // gtest streams the message only when the expectation fails. So result.error() is read only
      // when there is an error to read.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      // ASSERT stops the whole test, not only this case, so that ErrorIs never runs on a valid
      // result.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_THAT(result, ErrorIs(c.error)) << c.name;
    }
  }
}

// The shard count here is rows divided by the row block, rounded up: 101 / 32 gives 4. Each shard
// gets 101 / 4 = 25 rows, and the remainder of 1 goes to the first shard. Heights are therefore
// 26, 25, 25, 25 with starts 0, 26, 51, 76. Only the shorter base-height shards count as small
// rows.
TEST(BalancedRowSplit, SplitsEvenlyWithTheTallerShardsFirst) {
  const BalancedRowSplit split = BalancedRowSplit::of(101, 32);
  EXPECT_EQ(split, (BalancedRowSplit{4, 25, 1}));
  const std::uint16_t rows[] = {26, 25, 25, 25}, starts[] = {0, 26, 51, 76};
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(split.shard_rows(i), rows[i]);
    EXPECT_EQ(split.shard_start(i), starts[i]);
    EXPECT_EQ(split.is_small_rows(i), i != 0);
  }
  const BalancedRowSplit even = BalancedRowSplit::of(96, 32);
  // With no remainder every shard has the base height, so shard 0 is small too.
  EXPECT_EQ(even, (BalancedRowSplit{3, 32, 0}));
  EXPECT_TRUE(even.is_small_rows(0));
  // 65535 one-row shards put the last start at the top of the uint16 range.
  EXPECT_EQ(BalancedRowSplit::of(65535, 1).shard_start(65534), 65534);
}

}  // namespace
}  // namespace vrk_compiler
