// The kernel models called directly: the layouts and number formats they
// share with the host writers, their entry point's errors, and the softmax's
// treatment of padded key columns.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vrk_base/half.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_sim/kernels.hpp"
#include "vrk_sim/layouts.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_sim {
namespace {

using vrk_testing::ErrorIs;

// A flat tile memory that checks nothing but its bounds.
class PlainMemory final : public KernelMemory {
 public:
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x10000, 0);

  SimResult<void> read(Operand, std::uint32_t address, std::span<std::uint8_t> out) override {
    if (address + out.size() > bytes.size()) return std::unexpected(vrk_base::Error("out of range"));
    std::copy_n(bytes.begin() + address, out.size(), out.begin());
    return {};
  }
  SimResult<void> write(Operand, std::uint32_t address, std::span<const std::uint8_t> in) override {
    if (address + in.size() > bytes.size()) return std::unexpected(vrk_base::Error("out of range"));
    std::copy(in.begin(), in.end(), bytes.begin() + address);
    return {};
  }
  void put_f16(std::uint32_t address, float value) {
    const std::uint16_t bits = f32_to_f16(value);
    bytes[address] = static_cast<std::uint8_t>(bits & 0xFF);
    bytes[address + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  float f16_at(std::uint32_t address) const {
    return f16_to_f32(static_cast<std::uint16_t>(bytes[address] | (bytes[address + 1] << 8)));
  }
  float f32_at(std::uint32_t address) const {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{bytes[address + i]} << (8 * i);
    return std::bit_cast<float>(bits);
  }
};

TEST(KernelLayouts, BlockOrdersMatchTheHostWritersPositions) {
  // B16x16 with 32 rows: positions 0..15 are rows 0..15 of column 0, 16..31
  // column 1, 32..47 column 8, 48..63 column 9; 256 is row 16 of column 0
  // (the second chunk of the first column group); 512 is row 0, column 16.
  for (std::uint32_t r = 0; r < 16; ++r) {
    EXPECT_EQ(b_chunk_index(16, 32, r, 0), r);
    EXPECT_EQ(b_chunk_index(16, 32, r, 1), 16 + r);
    EXPECT_EQ(b_chunk_index(16, 32, r, 8), 32 + r);
    EXPECT_EQ(b_chunk_index(16, 32, r, 9), 48 + r);
  }
  EXPECT_EQ(b_chunk_index(16, 32, 16, 0), 256u);
  EXPECT_EQ(b_chunk_index(16, 32, 0, 16), 512u);
  // B8x16 with 8 rows: position 8 x 15 = 120 is row 0, column 15.
  EXPECT_EQ(b_chunk_index(8, 8, 0, 15), 120u);
  // C16 with 4 rows: row 0 holds columns 0, 1, 8, 9, 2, 3, ...; position 64
  // (4 rows x 16) is row 0 of the second panel.
  for (std::uint32_t k = 0; k < 16; ++k) EXPECT_EQ(c16_offset(4, 0, kInterleavedColumnOrder[k]), 2 * k);
  EXPECT_EQ(c16_offset(4, 0, 16), 2u * 64);
  // A16 with 2 rows and 32 columns: position 16 is row 1, column 0; 32 is row 0, column 16.
  EXPECT_EQ(a16_offset(2, 1, 0), 2u * 16);
  EXPECT_EQ(a16_offset(2, 0, 16), 2u * 32);
  // The compiler's own offsets of the same layouts agree everywhere.
  for (std::uint16_t r = 0; r < 5; ++r) {
    for (std::uint16_t c = 0; c < 48; ++c) {
      EXPECT_EQ(a16_offset(5, r, c), vrk_compiler::rowwise::a16_element_offset(5, r, c));
      EXPECT_EQ(c16_offset(5, r, c), vrk_compiler::rowwise::c16_element_offset(5, r, c));
    }
  }
}

TEST(KernelLayouts, F143BytesOfTheHostEncoder) {
  struct Row {
    float value;
    int scale;
    std::uint8_t byte;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {{1.0F, 0, 0x40},          {0.5F, 0, 0x38},          {-2.0F, 0, 0xC8},
                      {1.875F, 0, 0x47},        {240.0F, 0, 0x7F},        {239.0F, 0, 0x7F},
                      {250.0F, 0, 0x7F},        {inf, 0, 0x7F},           {-inf, 0, 0xFF},
                      {std::nanf(""), 0, 0x80}, {-0.0F, 0, 0x00},         {100.0F, 0, 0x74},
                      {1.9375F, 0, 0x48},       {0x1p-7F, 0, 0x08},       {0x1p-8F, 0, 0x04},
                      {3 * 0x1p-11F, 0, 0x02},  {0x1p-11F, 0, 0x00},      {-1e-9F, 0, 0x00},
                      {8.0F, 3, 0x40},          {1920.0F, 3, 0x7F}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.value << " scale " << row.scale);
    EXPECT_EQ(f143_from_f32(row.value, row.scale), row.byte);
  }
  for (int byte = 0; byte < 256; ++byte) {
    if (byte == 0x80) continue;
    SCOPED_TRACE(byte);
    const auto b = static_cast<std::uint8_t>(byte);
    // 0x80 is NaN, and negative zero (0x80 read as a value) is not written.
    EXPECT_EQ(f143_from_f32(f143_to_f32(b), 0), b == 0 ? 0 : b);
  }
  EXPECT_TRUE(std::isnan(f143_to_f32(0x80)));
}

TEST(KernelLayouts, HalfPrecisionRoundsAsTheBaseConversion) {
  // Every binary16 value, the floats one step either side of it and the
  // midpoints to its neighbours (ties to even), both signs, and the range ends.
  std::vector<float> values = {0.0F, 65504.0F, 65519.99F, 65520.0F, 1e9F, 0x1p-25F, 0x1p-26F, 0x1.8p-25F};
  for (std::uint32_t bits = 0; bits < 0x7C00; ++bits) {
    const float v = vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(bits));
    const float next = vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(bits + 1));
    for (float x : {v, std::nextafter(v, 0.0F), std::nextafter(v, 1e9F), (v + next) / 2}) {
      values.push_back(x);
      values.push_back(-x);
    }
  }
  for (float x : values) {
    ASSERT_EQ(f32_to_f16(x), vrk_base::f32_to_f16_bits(x)) << x;
  }
  EXPECT_EQ(f32_to_f16(std::numeric_limits<float>::infinity()), 0x7C00);
  EXPECT_EQ(f32_to_f16(-std::numeric_limits<float>::infinity()), 0xFC00);
}

TEST(KernelEntry, DefinesComeFromTheDefineFlagsOnly) {
  const std::vector<std::string> flags = {"-O1", "-DGEMM_SMALL_ROWS=24", "-DGEMM_SINGLE_ROWS",
                                          "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_gemm_f16_init_rows_24", "-I/x", "-D"};
  const KernelDefines want = {{"GEMM_SMALL_ROWS", "24"},
                              {"GEMM_SINGLE_ROWS", "1"},
                              {"GEMM_INIT_SMALL_SYMBOL", "vrk_stack_gemm_f16_init_rows_24"}};
  EXPECT_EQ(defines_from_flags(flags), want);
}

TEST(KernelEntry, RefusesWhatNoKernelCouldRun) {
  struct Row {
    std::string name;
    std::string operation;
    KernelDefines defines;
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> arguments;
    std::string message;
  };
  const KernelDefines gemm = {{"GEMM_INNER_BLOCK_DIMENSION", "64"}, {"GEMM_OUTPUT_COLUMNS", "64"}};
  const Row rows[] = {
      {"unknown operation", "transpose_f16", {}, {0}, {}, "transpose_f16: no kernel model for this operation"},
      {"FP32 GEMM", "gemm_f32_init_small_rows", gemm, {0, 0}, {},
       "gemm_f32_init_small_rows: no kernel model for this GEMM element format"},
      {"missing row define", "gemm_f16_init_large_rows", gemm, {0, 0x2000}, {},
       "gemm_f16_init_large_rows: needs the define GEMM_LARGE_ROWS"},
      {"malformed define", "gemm_f16_init_small_rows",
       {{"GEMM_SMALL_ROWS", "12x"}, {"GEMM_INNER_BLOCK_DIMENSION", "64"}, {"GEMM_OUTPUT_COLUMNS", "64"}},
       {0, 0x2000}, {}, "gemm_f16_init_small_rows: define GEMM_SMALL_ROWS=12x is not an unsigned number"},
      {"native GEMM without its scale word", "gemm_f8_init_rows_12_inner_64_output_64",
       {{"GEMM_SMALL_ROWS", "12"}, {"GEMM_INNER_BLOCK_DIMENSION", "64"}, {"GEMM_OUTPUT_COLUMNS", "64"}},
       {0, 0x2000}, {}, "gemm_f8_init_rows_12_inner_64_output_64: needs argument word 0 but has 0"},
      {"too few inputs", "add_f16", {}, {0}, {8, 1, 2}, "add_f16: needs 2 inputs but has 1"},
      {"rows past the panel height", "reblock_f16_c16_to_a16", {}, {0}, {24 | 24 << 10, 20, 8 | 1 << 16},
       "reblock_f16_c16_to_a16: cannot copy 8 rows of 1 panels between heights 24 and 24"},
      // The reblocking words' bits above their fields are 0 as the compiler
      // writes them, bits 10 to 15 of a count too where it has no scale.
      {"row pair past its fields", "reblock_f16_a16_to_a16", {}, {0, 0}, {16 | 32 << 10 | 1u << 20, 0, 8 | 1 << 16},
       "reblock_f16_a16_to_a16: argument word 0 holds 0x108010: a row pair has two ten-bit fields"},
      {"start pair's top bit", "quantize_reblock_a16_to_a32_f143", {}, {0, 0}, {16 | 32 << 10, 1u << 31, 8 | 1 << 16},
       "quantize_reblock_a16_to_a32_f143: argument word 1 holds 0x80000000: a row pair has two ten-bit fields"},
      {"C16 row pair past its fields", "reblock_f16_c16_to_a16", {}, {0}, {24 | 24 << 10, 1u << 24, 8 | 1 << 16},
       "reblock_f16_c16_to_a16: argument word 1 holds 0x1000000: a row pair has two ten-bit fields"},
      {"A16 count with scale bits", "reblock_f16_a16_to_a16", {}, {0, 0}, {16 | 32 << 10, 0, 8 | 1 << 10 | 1 << 16},
       "reblock_f16_a16_to_a16: argument word 2 holds 0x10408: a count without a scale has bits 10 to 15 clear"},
      {"C16 count with scale bits", "reblock_f16_c16_to_a16", {}, {0}, {24 | 24 << 10, 0, 8 | 1 << 15 | 1 << 16},
       "reblock_f16_c16_to_a16: argument word 2 holds 0x18008: a count without a scale has bits 10 to 15 clear"},
      {"operand larger than a tile", "copy_u64", {}, {0}, {0x40000, 0, 0},
       "copy_u64: an operand of 2097152 bytes exceeds tile memory"},
      // The six workers' shares: rows / 6 (beside the panels) and rows mod 6,
      // or n / 6 and n mod 6, must add up to the total the first word gives.
      {"bias add rows per worker", "add_bias_f16_c16", {}, {0, 0x400}, {16, 0x40003, 4},
       "add_bias_f16_c16: 16 units split as 3 per worker and 4 extra, not as 6 workers share them"},
      {"bias add rows left over", "add_bias_f16_c16", {}, {0, 0x400}, {12, 0x20002, 0x100},
       "add_bias_f16_c16: 12 units split as 2 per worker and 256 extra, not as 6 workers share them"},
      {"GeLU rows per worker", "gelu_f16_c16_to_a16", {}, {0, 0}, {16, 0x40102, 4},
       "gelu_f16_c16_to_a16: 16 units split as 258 per worker and 4 extra, not as 6 workers share them"},
      {"GeLU rows left over", "gelu_f16_c16_to_a16", {}, {0, 0}, {12, 0x20002, 1},
       "gelu_f16_c16_to_a16: 12 units split as 2 per worker and 1 extra, not as 6 workers share them"},
      {"residual add words per worker", "add_f16", {}, {0, 0x400}, {40, 7, 4},
       "add_f16: 40 units split as 7 per worker and 4 extra, not as 6 workers share them"},
      {"residual add words left over", "add_f16", {}, {0, 0x400}, {24, 4, 0x100},
       "add_f16: 24 units split as 4 per worker and 256 extra, not as 6 workers share them"},
      {"copy units per worker", "copy_u64", {}, {0, 0}, {1024, 170 + 0x100, 4},
       "copy_u64: 1024 units split as 426 per worker and 4 extra, not as 6 workers share them"},
      {"copy units left over", "copy_u64", {}, {0, 0}, {1024, 170, 5},
       "copy_u64: 1024 units split as 170 per worker and 5 extra, not as 6 workers share them"},
      // Scales are read as whole words: a byte, or six bits for the product.
      {"expansion scale past its byte", "expand_f8_f143_to_f16", {}, {0, 0}, {2, 0x100 + 253},
       "expand_f8_f143_to_f16: argument word 1 holds 0x1fd: a scale has 8 bits"},
      {"quantise scale past its byte", "quantize_a16_to_a32_f143", {}, {0, 0}, {4, 32, 0x101},
       "quantize_a16_to_a32_f143: argument word 2 holds 0x101: a scale has 8 bits"},
      {"product scale past its six bits", "gemm_f8_init_rows_12_inner_64_output_64",
       {{"GEMM_SMALL_ROWS", "12"}, {"GEMM_INNER_BLOCK_DIMENSION", "64"}, {"GEMM_OUTPUT_COLUMNS", "64"}},
       {0, 0x2000}, {0x40}, "gemm_f8_init_rows_12_inner_64_output_64: argument word 0 holds 0x40: a scale has 6 bits"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlainMemory memory;
    const KernelCall call{row.operation, row.defines, 0x4000, row.inputs, row.arguments};
    const auto done = run_kernel(call, memory);
    ASSERT_FALSE(done);
    EXPECT_THAT(done, ErrorIs(row.message));
  }
}

TEST(KernelModels, SoftmaxIgnoresPaddedKeyColumnsAndKeepsRowStatistics) {
  // Two query rows against a key block of 3 rows padded to 16 columns; the
  // padded scores hold large values that must not count.
  PlainMemory memory;
  const float scores[2][3] = {{1.0F, 2.0F, 3.0F}, {-1.0F, 0.0F, 0.5F}};
  for (std::uint32_t r = 0; r < 2; ++r) {
    for (std::uint32_t j = 0; j < 16; ++j) memory.put_f16(0x100 + 2 * (16 * r + j), j < 3 ? scores[r][j] : 50.0F);
  }
  const KernelDefines defines = {{"ATTENTION_HEAD_DIMENSION", "4"},   {"ATTENTION_PADDED_HEAD_DIMENSION", "16"},
                                 {"ATTENTION_KEY_BLOCK_COLUMNS", "16"}, {"ATTENTION_SMALL_QUERY_ROWS", "1"},
                                 {"ATTENTION_LARGE_QUERY_ROWS", "2"},   {"ATTENTION_SMALL_KEY_ROWS", "3"},
                                 {"ATTENTION_LARGE_KEY_ROWS", "4"}};
  const std::uint32_t inputs[] = {0x100, 0x100};
  const KernelCall call{"attention_softmax_large_query_small_key_f16_q1_2_k3_4", defines, 0x400, inputs, {}};
  ASSERT_TRUE(run_kernel(call, memory));
  for (std::uint32_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    // Scores scaled by 1 / sqrt(4); weights relative to the row's maximum.
    const double maximum = scores[r][2] / 2.0;
    double sum = 0;
    for (std::uint32_t j = 0; j < 16; ++j) {
      const double want = j < 3 ? std::exp(scores[r][j] / 2.0 - maximum) : 0.0;
      EXPECT_NEAR(memory.f16_at(0x400 + 2 * (16 * r + j)), want, 1e-3) << j;
      sum += memory.f16_at(0x400 + 2 * (16 * r + j));
    }
    EXPECT_FLOAT_EQ(memory.f32_at(0x400 + 2 * 32 + 8 * r), static_cast<float>(maximum));
    EXPECT_NEAR(memory.f32_at(0x400 + 2 * 32 + 8 * r + 4), sum, 1e-6);
  }
}

TEST(KernelModels, WeightExpansionAppliesTheBlockScale) {
  PlainMemory memory;
  memory.bytes[0x100] = 0x40;  // 1.0
  memory.bytes[0x101] = 0xC8;  // -2.0
  const KernelDefines none;
  const std::uint32_t inputs[] = {0x100, 0x100};
  const std::uint32_t arguments[] = {2, 253};  // scale -3 as its byte
  ASSERT_TRUE(run_kernel(KernelCall{"expand_f8_f143_to_f16", none, 0x200, inputs, arguments}, memory));
  EXPECT_EQ(memory.f16_at(0x200), 0.125F);
  EXPECT_EQ(memory.f16_at(0x202), -0.25F);
}

// The argument words of the compiler's own examples: each kernel runs.
TEST(KernelModels, TakeTheWorkerSplitsTheCompilerWrites) {
  struct Row {
    std::string operation;
    std::vector<std::uint32_t> arguments;
  };
  const Row rows[] = {
      {"add_bias_f16_c16", {16, 0x40002, 4}},
      {"add_bias_f16_c16", {12, 0x20002, 0}},
      {"gelu_f16_c16_to_a16", {16, 0x40002, 4}},
      {"add_f16", {24, 4, 0}},
      {"add_f16", {40, 6, 4}},
      {"copy_u64", {1024, 170, 4}},
  };
  const KernelDefines none;
  const std::uint32_t inputs[] = {0x1000, 0x8000};  // output at 0xA000
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    PlainMemory memory;
    const auto done = run_kernel(KernelCall{row.operation, none, 0xA000, inputs, row.arguments}, memory);
    EXPECT_TRUE(done) << done.error().message();
  }
}

}  // namespace
}  // namespace vrk_sim
