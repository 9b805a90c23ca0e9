#include "vrk_runtime/blocked_data.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <vector>

#include "vrk_base/half.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_runtime::blocked_data {
namespace {

using Coordinates = std::pair<std::uint16_t, std::uint16_t>;

constexpr std::uint16_t kInterleaved[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

struct Position {
  BlockLayout layout;
  std::uint16_t rows;
  std::uint16_t linear;
  std::uint16_t row;
  std::uint16_t column;
};

TEST(BlockCoordinatesTest, GoldenPositions) {
  using L = BlockLayout;
  const Position table[] = {
      {L::AmpA16, 2, 0, 0, 0},        {L::AmpA16, 2, 15, 0, 15},      {L::AmpA16, 2, 16, 1, 0},
      {L::AmpA16, 2, 31, 1, 15},      {L::AmpA16, 2, 32, 0, 16},      {L::AmpA8, 3, 24, 0, 8},
      {L::AmpA32, 2, 33, 1, 1},       {L::AmpA32, 2, 64, 0, 32},      {L::AmpB16x16, 32, 0, 0, 0},
      {L::AmpB16x16, 32, 15, 15, 0},  {L::AmpB16x16, 32, 16, 0, 1},   {L::AmpB16x16, 32, 31, 15, 1},
      {L::AmpB16x16, 32, 32, 0, 8},   {L::AmpB16x16, 32, 47, 15, 8},  {L::AmpB16x16, 32, 48, 0, 9},
      {L::AmpB16x16, 32, 63, 15, 9},  {L::AmpB16x16, 32, 256, 16, 0}, {L::AmpB16x16, 32, 512, 0, 16},
      {L::AmpB8x16, 8, 120, 0, 15},   {L::AmpB8x16, 16, 128, 8, 0},   {L::AmpB32x16, 32, 32, 0, 1},
      {L::AmpB32x16, 64, 512, 32, 0}, {L::AmpB32x16, 32, 512, 0, 16}, {L::AmpC16F16, 4, 64, 0, 16},
      {L::AmpC16F16, 4, 16, 1, 0},    {L::AmpC16F16, 4, 18, 1, 8},    {L::AmpC16, 4, 79, 0, 31},
  };
  for (const auto& p : table) {
    EXPECT_EQ(block_coordinates(p.layout, p.rows, 0, p.linear), Coordinates(p.row, p.column))
        << "layout " << static_cast<int>(p.layout) << " rows " << p.rows << " linear " << p.linear;
  }
  for (std::uint16_t k = 0; k < 16; ++k) {
    EXPECT_EQ(block_coordinates(BlockLayout::AmpC16F16, 4, 16, k), Coordinates(0, kInterleaved[k]));
    // B-layout slot k of the first chunk holds column S(k), top to bottom.
    EXPECT_EQ(block_coordinates(BlockLayout::AmpB16x16, 16, 16, static_cast<std::uint16_t>(k * 16 + 3)),
              Coordinates(3, kInterleaved[k]));
  }
}

TEST(BlockCoordinatesTest, CLayoutsShareOneOrder) {
  for (std::uint16_t i = 0; i < 4 * 48; ++i)
    EXPECT_EQ(block_coordinates(BlockLayout::AmpC16, 4, 48, i), block_coordinates(BlockLayout::AmpC16F16, 4, 48, i));
}

TEST(BlockCoordinatesTest, EveryLayoutVisitsEachElementOnce) {
  const std::uint16_t rows = 64, columns = 96;
  for (auto layout : {BlockLayout::AmpA8, BlockLayout::AmpA16, BlockLayout::AmpA32, BlockLayout::AmpB8x16,
                      BlockLayout::AmpB16x16, BlockLayout::AmpB32x16, BlockLayout::AmpC16, BlockLayout::AmpC16F16}) {
    std::set<Coordinates> seen;
    for (std::uint32_t i = 0; i < rows * columns; ++i) {
      auto rc = block_coordinates(layout, rows, columns, static_cast<std::uint16_t>(i));
      ASSERT_LT(rc.first, rows);
      ASSERT_LT(rc.second, columns);
      seen.insert(rc);
    }
    EXPECT_EQ(seen.size(), std::size_t{rows} * columns) << static_cast<int>(layout);
  }
}

// The compiler's placement carries more fields; the writers read only some.
struct Placement {
  std::uint64_t tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0, block_column = 0;
  std::uint16_t row_start = 0, rows = 0, column_start = 0, columns = 0;
};

TEST(BlockedMatrixF16Test, WritesBlocksInOrderAsHalfPrecision) {
  const std::vector<Placement> blocks = {
      {0, 3, 0x4C000, 0, 1, 0, 2, 16, 16},  // rows 0..2, columns 16..32
      {0, 4, 0x4C000, 0, 0, 0, 2, 0, 16},
  };
  std::vector<Coordinates> calls;
  auto bytes = blocked_matrix_f16(blocks, BlockLayout::AmpA16, [&](std::uint16_t r, std::uint16_t c) {
    calls.emplace_back(r, c);
    return static_cast<float>(r * 64 + c);
  });
  ASSERT_EQ(bytes.size(), 2U * 64);
  ASSERT_EQ(calls.size(), 64U);  // exactly once per element, in output order
  EXPECT_EQ(calls[0], Coordinates(0, 16));
  EXPECT_EQ(calls[16], Coordinates(1, 16));
  EXPECT_EQ(calls[32], Coordinates(0, 0));
  for (std::size_t k = 0; k < calls.size(); ++k) {
    std::uint16_t half = static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    EXPECT_EQ(half, vrk_base::f32_to_f16_bits(static_cast<float>(calls[k].first * 64 + calls[k].second)));
  }
}

TEST(BlockedMatrixF16Test, HalfPrecisionByteVectors) {
  const std::vector<BlockRegion> one = {{0, 0, 0, 1, 0, 16}};
  struct Case {
    float value;
    std::uint8_t low, high;
  };
  for (auto c : {Case{70000.0F, 0x00, 0x7C}, Case{1.0F, 0x00, 0x3C}, Case{-2.0F, 0x00, 0xC0},
                 Case{65504.0F, 0xFF, 0x7B}, Case{0x1p-24F, 0x01, 0x00}, Case{65519.0F, 0xFF, 0x7B},
                 Case{65520.0F, 0x00, 0x7C}, Case{1.0F + 0x1p-11F, 0x00, 0x3C}, Case{1.0F + 0x3p-11F, 0x02, 0x3C}}) {
    auto bytes = blocked_matrix_f16(one, BlockLayout::AmpC16F16, [&](std::uint16_t, std::uint16_t) { return c.value; });
    ASSERT_EQ(bytes.size(), 32U);
    EXPECT_EQ(bytes[0], c.low) << c.value;
    EXPECT_EQ(bytes[1], c.high) << c.value;
  }
  auto nan = blocked_matrix_f16(one, BlockLayout::AmpC16F16,
                                [](std::uint16_t, std::uint16_t) { return std::numeric_limits<float>::quiet_NaN(); });
  EXPECT_EQ(nan[1] & 0x7C, 0x7C);
  EXPECT_NE((nan[1] & 0x03) | nan[0], 0);
}

TEST(BlockBindingTest, SlicesFollowTheByteImage) {
  const std::vector<Placement> blocks = {
      {7, 5, 0x60000, 0, 0, 0, 16, 0, 16},
      {8, 1471, 0x61000, 0, 1, 0, 16, 16, 32},
  };
  auto binding = block_binding_typed("patch_weight", 16, 48, blocks, kDtypeF16, 2);
  const auto topology = vrk_exchange::Topology::k710();
  EXPECT_EQ(binding.name, "patch_weight");
  EXPECT_EQ(binding.dtype, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{16, 48}));
  ASSERT_EQ(binding.slices.size(), 2U);
  EXPECT_EQ(binding.slices[0], (vrk_package::RegionSlice{topology.physical(5).value(), 0x60000, 0, 512}));
  EXPECT_EQ(binding.slices[1], (vrk_package::RegionSlice{topology.physical(1471).value(), 0x61000, 512, 1024}));
  auto bytes = blocked_matrix_f16(blocks, BlockLayout::AmpB16x16, [](std::uint16_t, std::uint16_t) { return 0.0F; });
  EXPECT_EQ(bytes.size(), binding.slices[1].file_offset + binding.slices[1].size);

  auto f8 = block_binding_typed("w", 16, 48, blocks, kDtypeF8F143, 1);
  EXPECT_EQ(f8.dtype, "f8-f143-block-scaled");
  EXPECT_EQ(f8.slices[1].file_offset, 256U);
  EXPECT_EQ(f8.slices[1].size, 512U);
}

TEST(BlockedDataDeathTest, UnsupportedShapesStopTheProgram) {
  const std::vector<BlockRegion> short_chunk = {{0, 0, 0, 8, 0, 16}};
  EXPECT_EXIT(
      blocked_matrix_f16(short_chunk, BlockLayout::AmpB16x16, [](std::uint16_t, std::uint16_t) { return 0.0F; }),
      ::testing::ExitedWithCode(101), "B-layout block rows must be whole chunks");
  const std::vector<BlockRegion> off_card = {{1472, 0, 0, 16, 0, 16}};
  EXPECT_EXIT(block_binding_typed("x", 16, 16, off_card, kDtypeF16, 2), ::testing::ExitedWithCode(101),
              "unknown logical tile 1472");
  const std::vector<BlockRegion> two = {{0, 0, 0, 16, 0, 16}, {0, 0, 16, 16, 0, 16}};
  const std::int8_t one_scale[] = {0};
  EXPECT_EXIT(blocked_matrix_f8_f143_by_block(two, BlockLayout::AmpB16x16, one_scale,
                                              [](std::uint16_t, std::uint16_t) { return 0.0F; }),
              ::testing::ExitedWithCode(101), "one f143 scale per block");
}

// ---------------------------------------------------------------- f143

struct Encoding {
  float value;
  std::int8_t scale;
  std::uint8_t byte;
};

TEST(F143Test, GoldenEncodings) {
  const float inf = std::numeric_limits<float>::infinity();
  const Encoding table[] = {
      {1.0F, 0, 0x40},     {0.5F, 0, 0x38},     {-2.0F, 0, 0xC8},     {1.875F, 0, 0x47},  {240.0F, 0, 0x7F},
      {239.0F, 0, 0x7F},   {250.0F, 0, 0x7F},   {inf, 0, 0x7F},       {-inf, 0, 0xFF},    {-0.0F, 0, 0x00},
      {0.0F, 0, 0x00},     {100.0F, 0, 0x74},   {1.9375F, 0, 0x48},   {0x1p-7F, 0, 0x08}, {0x1p-8F, 0, 0x04},
      {0x3p-11F, 0, 0x02}, {0x1p-11F, 0, 0x00}, {-1e-9F, 0, 0x00},    {8.0F, 3, 0x40},    {1920.0F, 3, 0x7F},
      {-300.0F, 0, 0xFF},  {0x1p-10F, 0, 0x01}, {-0x7p-10F, 0, 0x87}, {0.75F, -1, 0x44},  {1e30F, -128, 0x7F},
      {1.0F, 127, 0x00},
      // Scales at both ends of the range, a subnormal input brought up by
      // its scale, and mantissas that round up into the next exponent.
      {0x1p120F, 127, 0x08}, {1.0F, -127, 0x7F}, {0x1p-130F, -123, 0x08}, {0x1.1p-120F, 126, 0x00},
      {0x1.fffffep-1F, 0, 0x40}, {-0x1.fffffep-8F, 0, 0x88}, {0x1.f7fffep+2F, 0, 0x58}, {0x1.f8p+2F, -2, 0x68},
  };
  for (const auto& e : table)
    EXPECT_EQ(f143_from_f32(e.value, e.scale), e.byte) << e.value << " scale " << int(e.scale);
  EXPECT_EQ(f143_from_f32(std::numeric_limits<float>::quiet_NaN(), 0), 0x80);
  EXPECT_EQ(f143_from_f32(-std::numeric_limits<float>::quiet_NaN(), 5), 0x80);
}

// The format's definition, independent of the encoder.
float f143_decode(std::uint8_t byte) {
  const float sign = (byte & 0x80) ? -1.0F : 1.0F;
  const int exponent = (byte >> 3) & 0x0F;
  const int mantissa = byte & 0x07;
  if (exponent == 0) return sign * static_cast<float>(mantissa) * 0x1p-10F;
  return sign * std::ldexp(1.0F + static_cast<float>(mantissa) / 8.0F, exponent - 8);
}

TEST(F143Test, EveryCodeRoundTrips) {
  int checked = 0;
  for (int code = 0; code < 256; ++code) {
    if (code == 0x80) continue;
    EXPECT_EQ(f143_from_f32(f143_decode(static_cast<std::uint8_t>(code)), 0), code) << code;
    // With a scale the same byte stands for value * 2^scale.
    EXPECT_EQ(f143_from_f32(std::ldexp(f143_decode(static_cast<std::uint8_t>(code)), 5), 5), code) << code;
    ++checked;
  }
  EXPECT_EQ(checked, 255);
  EXPECT_EQ(f143_decode(0x7F), 240.0F);
  EXPECT_EQ(f143_decode(0x08), 0x1p-7F);
}

// Halfway between two neighbouring codes the even code wins; any closer
// value goes to the nearer code. Negative values mirror, except that zero
// is never written with a sign.
TEST(F143Test, RoundsToNearestWithTiesToEven) {
  for (int code = 0; code < 0x7F; ++code) {
    const float low = f143_decode(static_cast<std::uint8_t>(code));
    const float high = f143_decode(static_cast<std::uint8_t>(code + 1));
    const float middle = (low + high) / 2.0F;
    const int even = code % 2 == 0 ? code : code + 1;
    EXPECT_EQ(f143_from_f32(middle, 0), even) << middle;
    EXPECT_EQ(f143_from_f32(std::nextafter(middle, 0.0F), 0), code) << middle;
    EXPECT_EQ(f143_from_f32(std::nextafter(middle, 1000.0F), 0), code + 1) << middle;
    EXPECT_EQ(f143_from_f32(-middle, 0), even == 0 ? 0x00 : (0x80 | even)) << -middle;
  }
}

TEST(F143Test, ScaleCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(f143_scale({240.0F}), 0);
  EXPECT_EQ(f143_scale({241.0F}), 1);
  EXPECT_EQ(f143_scale({120.0F}), -1);
  EXPECT_EQ(f143_scale({0.5F, -3.0F}), -6);
  EXPECT_EQ(f143_scale({0.0F, nan}), 0);
  EXPECT_EQ(f143_scale({1e-12F}), -32);
  EXPECT_EQ(f143_scale({1e12F}), 31);
  EXPECT_EQ(f143_scale({inf, -480.0F}), 1);
  EXPECT_EQ(f143_scale(std::vector<float>{}), 0);
  EXPECT_EQ(f143_scale(std::vector<double>{-960.0}), 2);
}

// Stored tensors as a model mapping holds them: native floats at any byte
// offset, the largest finite magnitude taken over all tensors together.
TEST(F143Test, ScaleOfStoredTensors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  // Longer than one read slice, with the largest value in the last one.
  std::vector<float> long_tensor(300000, 0.25F);
  long_tensor[299999] = -500.0F;
  struct Row {
    const char* name;
    std::vector<std::vector<float>> tensors;
    std::int8_t scale;
  };
  const std::vector<Row> rows = {
      {"no tensor", {}, 0},
      {"empty tensor", {{}}, 0},
      {"exactly 240", {{240.0F}}, 0},
      {"just above 240", {{241.0F}}, 1},
      {"negative largest", {{0.5F, -3.0F}}, -6},
      {"only zeros and NaN", {{0.0F, -0.0F, nan, -nan}}, 0},
      {"infinities skipped", {{inf, -inf, -480.0F}}, 1},
      {"denormal only", {{denormal}}, -32},
      {"clamped high", {{1e12F}}, 31},
      {"largest in the second tensor", {{1.0F, nan}, {-960.0F}, {}}, 2},
      {"largest past the first chunk", {long_tensor}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One byte in, so no tensor is aligned for floats.
    std::vector<std::vector<std::byte>> buffers;
    std::vector<std::span<const std::byte>> stored;
    std::vector<float> all;
    for (const auto& tensor : row.tensors) {
      std::vector<std::byte> buffer(1 + tensor.size() * sizeof(float));
      if (!tensor.empty()) std::memcpy(buffer.data() + 1, tensor.data(), tensor.size() * sizeof(float));
      buffers.push_back(std::move(buffer));
      all.insert(all.end(), tensor.begin(), tensor.end());
    }
    for (const auto& buffer : buffers) stored.push_back(std::span<const std::byte>(buffer).subspan(1));
    EXPECT_EQ(f143_scale_of_stored(stored), row.scale);
    EXPECT_EQ(f143_scale(all), row.scale);
  }
}

TEST(F143Test, BlockScalesAndBytes) {
  // Two 16 x 16 weight blocks with different magnitudes.
  const std::vector<Placement> blocks = {
      {0, 0, 0x60000, 0, 0, 0, 16, 0, 16},
      {1, 1, 0x60000, 1, 0, 16, 16, 0, 16},
  };
  int calls = 0;
  auto value = [&](std::uint16_t r, std::uint16_t c) {
    ++calls;
    const float magnitude = r < 16 ? 1.0F : 1000.0F;
    return magnitude * static_cast<float>(static_cast<int>(r % 16) - static_cast<int>(c)) / 16.0F;
  };
  auto scales = f143_block_scales(blocks, value);
  EXPECT_EQ(scales, (std::vector<std::int8_t>{-8, 2}));  // largest 15/16 and 937.5
  auto bytes = blocked_matrix_f8_f143_by_block(blocks, BlockLayout::AmpB16x16, scales, value);
  EXPECT_EQ(calls, 2 * 512);  // twice per element: scales, then bytes
  ASSERT_EQ(bytes.size(), 512U);
  for (std::uint16_t b = 0; b < 2; ++b)
    for (std::uint16_t i = 0; i < 256; ++i) {
      auto [r, c] = block_coordinates(BlockLayout::AmpB16x16, 16, 16, i);
      const std::uint16_t row = static_cast<std::uint16_t>(16 * b + r);
      EXPECT_EQ(bytes[256 * b + i], f143_from_f32(value(row, c), scales[b])) << b << " " << i;
    }
}

// The one-pass writer agrees with the two passes byte for byte and scale for
// scale, in both B layouts, over blocks whose largest magnitude is a NaN or
// an infinity (skipped), zero (scale 0), tiny or huge (clamped scales), with
// subnormal, saturating and tie values, and asks once per element. The last
// block (scale 0) holds the edges of each case of the encoding: subnormal
// ties (half a step, 1.5 and 2.5 steps), a negative zero, a float
// subnormal, the largest value below 2^-7 (rounds up to the smallest normal)
// and values that round up to 240 or past it.
TEST(F143Test, OnePassWriterMatchesScalesThenBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Placement> blocks;
  for (std::uint16_t b = 0; b < 7; ++b)
    blocks.push_back({0, b, 0x60000, 0, b, static_cast<std::uint16_t>(32 * b), 32, 0, 32});
  auto value = [&](std::uint16_t r, std::uint16_t c) -> float {
    const float ramp = static_cast<float>(static_cast<int>(r % 32) * 32 + c - 511) / 7.0F;
    switch (r / 32) {
      case 0: return r == 5 && c == 3 ? nan : ramp;                 // ramp with a NaN
      case 1: return r == 40 ? (c % 2 == 0 ? inf : -inf) : ramp;     // infinities beside the ramp
      case 2: return 0.0F;                                           // all zero
      case 3: return ramp * 1e-13F;                                  // scale clamped at -32
      case 4: return ramp * 1e13F;                                   // scale clamped at 31
      case 5: return (c % 4 == 0 ? 0x1p-10F : 232.0F) * (r % 2 == 0 ? 1.0F : -1.0F);  // subnormal step, tie
      default: {
        constexpr std::array<float, 8> edges = {0x1p-11F, 0x1.8p-10F, 0x1.4p-9F, -0.0F,
                                                0x1.fffffep-8F, 239.0F, -0x1p-149F, 0x1.dffffep7F};
        return edges[(r + c) % edges.size()] * (c % 3 == 1 ? -1.0F : 1.0F);
      }
    }
  };
  for (auto layout : {BlockLayout::AmpB16x16, BlockLayout::AmpB32x16}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const auto scales = f143_block_scales(blocks, value);
    const auto expected = blocked_matrix_f8_f143_by_block(blocks, layout, scales, value);
    int calls = 0;
    auto counted = [&](std::uint16_t r, std::uint16_t c) {
      ++calls;
      return value(r, c);
    };
    ASSERT_EQ(blocked_matrix_elements(blocks), expected.size());
    std::vector<std::uint8_t> bytes(expected.size(), 0xEE);
    EXPECT_EQ(write_blocked_matrix_f8_f143(blocks, layout, counted, bytes), scales);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(calls, static_cast<int>(expected.size()));
  }
}

// Reading column by column gives the bytes and scales of reading element by
// element, in every layout family, where columns stop short of the blocks'
// rows (the rest is zero), where a column stores nothing and where the
// stored values are not 4-byte aligned.
TEST(ColumnReaderTest, WritersMatchTheElementReaders) {
  struct Row {
    const char* name;
    BlockLayout layout;
    std::uint16_t rows;     // of each block
    std::uint16_t columns;  // of each block
  };
  const Row table[] = {
      {"B8x16", BlockLayout::AmpB8x16, 16, 32},   {"B16x16", BlockLayout::AmpB16x16, 32, 32},
      {"B32x16", BlockLayout::AmpB32x16, 64, 16}, {"A16", BlockLayout::AmpA16, 8, 32},
      {"C16", BlockLayout::AmpC16, 8, 16},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // Two block rows by three block columns, stored as each column's rows.
    const std::size_t matrix_rows = 2 * std::size_t{row.rows};
    const std::size_t matrix_columns = 3 * std::size_t{row.columns};
    // Column c stores `stored[c]` rows: all, all but 5 of the second block
    // row, none of the first block row, or nothing.
    std::vector<std::size_t> stored(matrix_columns, matrix_rows);
    for (std::size_t c = 0; c < matrix_columns; ++c) {
      if (c % 7 == 3) stored[c] = matrix_rows - 5;
      if (c % 11 == 4) stored[c] = row.rows - 3;
      if (c % 13 == 6) stored[c] = 0;
    }
    // One byte in front, so that no column's values are 4-byte aligned.
    std::vector<std::byte> memory(1 + matrix_rows * matrix_columns * sizeof(float));
    auto value = [&](std::uint16_t r, std::uint16_t c) -> float {
      if (r >= stored[c]) return 0.0F;
      if (r == 3 && c == 5) return nan;
      return static_cast<float>(static_cast<int>(r * 37 + c * 11) % 97 - 48) * (c % 3 == 0 ? 1e-3F : 0.75F);
    };
    for (std::size_t c = 0; c < matrix_columns; ++c)
      for (std::size_t r = 0; r < stored[c]; ++r) {
        const float v = value(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c));
        std::memcpy(memory.data() + 1 + (c * matrix_rows + r) * sizeof(float), &v, sizeof v);
      }
    auto columns = [&](std::uint16_t c) {
      return ColumnValues(memory.data() + 1 + std::size_t{c} * matrix_rows * sizeof(float), stored[c] * sizeof(float));
    };
    std::vector<Placement> blocks;
    for (std::uint16_t br = 0; br < 2; ++br)
      for (std::uint16_t bc = 0; bc < 3; ++bc)
        blocks.push_back({0, static_cast<std::uint16_t>(3 * br + bc), 0x60000, br, bc,
                          static_cast<std::uint16_t>(br * row.rows), row.rows,
                          static_cast<std::uint16_t>(bc * row.columns), row.columns});

    std::vector<std::uint8_t> expected(blocked_matrix_elements(blocks), 0xEE);
    const auto expected_scales = write_blocked_matrix_f8_f143(blocks, row.layout, value, expected);
    std::vector<std::uint8_t> bytes(expected.size(), 0xDD);
    EXPECT_EQ(write_blocked_matrix_f8_f143(blocks, row.layout, columns, bytes), expected_scales);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(f143_block_scales(blocks, row.layout, columns), expected_scales);

    std::vector<std::uint8_t> expected_f16(2 * blocked_matrix_elements(blocks), 0xEE);
    write_blocked_matrix_f16(blocks, row.layout, value, expected_f16);
    std::vector<std::uint8_t> bytes_f16(expected_f16.size(), 0xDD);
    write_blocked_matrix_f16(blocks, row.layout, columns, bytes_f16);
    EXPECT_EQ(bytes_f16, expected_f16);
  }
}

// Blocks of unequal heights, a block placed on two tiles, an empty block
// and columns that no block reads: the scales read column by column are the
// writer's, whose largest magnitudes lie in the shortest blocks' rows.
TEST(ColumnReaderTest, ScalesOfUnevenBlocksMatchTheWriter) {
  constexpr std::size_t kRows = 96;
  constexpr std::size_t kColumns = 64;
  std::vector<float> stored(kRows * kColumns);
  for (std::size_t c = 0; c < kColumns; ++c)
    for (std::size_t r = 0; r < kRows; ++r)
      stored[c * kRows + r] = static_cast<float>(static_cast<int>(r * 5 + c) % 23 - 11) * 0.125F;
  stored[3 * kRows + 50] = 3000.0F;  // rows 48..63: the 16-row block's
  // Rows 64..95 of columns 16..31 hold one tiny value.
  for (std::size_t c = 16; c < 32; ++c)
    for (std::size_t r = 64; r < kRows; ++r) stored[c * kRows + r] = c == 20 && r == 70 ? -1e-6F : 0.0F;
  stored[40 * kRows + 10] = std::numeric_limits<float>::infinity();
  const auto columns = [&](std::uint16_t c) {
    return ColumnValues(
        std::as_bytes(std::span(stored)).subspan(std::size_t{c} * kRows * sizeof(float), kRows * sizeof(float)));
  };
  const auto value = [&](std::uint16_t r, std::uint16_t c) { return stored[std::size_t{c} * kRows + r]; };
  const std::vector<Placement> blocks = {
      {0, 0, 0x60000, 0, 0, 0, 48, 0, 32},  {1, 1, 0x60000, 1, 0, 48, 16, 0, 32}, {2, 2, 0x60000, 2, 0, 64, 32, 16, 16},
      {3, 3, 0x60000, 3, 0, 48, 16, 0, 32}, {4, 4, 0x60000, 4, 0, 0, 0, 32, 16},  {5, 5, 0x60000, 5, 0, 0, 96, 32, 16},
  };
  std::vector<std::uint8_t> bytes(blocked_matrix_elements(blocks));
  const auto expected = write_blocked_matrix_f8_f143(blocks, BlockLayout::AmpB16x16, value, bytes);
  EXPECT_EQ(expected, (std::vector<std::int8_t>{-7, 4, -27, 4, 0, -7}));
  EXPECT_EQ(f143_block_scales(blocks, BlockLayout::AmpB16x16, columns), expected);
}

TEST(BlockedMatrixF16Test, WriterIntoASpanMatchesTheOwnedImage) {
  const std::vector<Placement> blocks = {{0, 0, 0x60000, 0, 0, 0, 16, 0, 32}, {1, 1, 0x60000, 0, 1, 32, 16, 0, 32}};
  auto value = [](std::uint16_t r, std::uint16_t c) { return static_cast<float>(r) - 0.25F * static_cast<float>(c); };
  const auto expected = blocked_matrix_f16(blocks, BlockLayout::AmpB16x16, value);
  std::vector<std::uint8_t> bytes(expected.size(), 0xEE);
  write_blocked_matrix_f16(blocks, BlockLayout::AmpB16x16, value, bytes);
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace vrk_runtime::blocked_data

namespace vrk_runtime::blocked_data {
namespace {

// The writers walk blocks in exactly the order of `block_coordinates`.
TEST(BlockedMatrixF16Test, WriterOrderIsTheCoordinateOrder) {
  for (auto layout : {BlockLayout::AmpA8, BlockLayout::AmpA16, BlockLayout::AmpA32, BlockLayout::AmpB8x16,
                      BlockLayout::AmpB16x16, BlockLayout::AmpB32x16, BlockLayout::AmpC16, BlockLayout::AmpC16F16}) {
    const std::vector<BlockRegion> blocks = {{0, 0, 32, 64, 96, 96}, {1, 0, 0, 32, 0, 32}};
    std::vector<Coordinates> calls;
    blocked_matrix_f16(blocks, layout, [&](std::uint16_t r, std::uint16_t c) {
      calls.emplace_back(r, c);
      return 0.0F;
    });
    std::vector<Coordinates> expected;
    for (const auto& b : blocks)
      for (std::uint32_t i = 0; i < std::uint32_t{b.rows} * b.columns; ++i) {
        auto [r, c] = block_coordinates(layout, b.rows, b.columns, static_cast<std::uint16_t>(i));
        expected.emplace_back(static_cast<std::uint16_t>(b.row_start + r),
                              static_cast<std::uint16_t>(b.column_start + c));
      }
    EXPECT_EQ(calls, expected) << static_cast<int>(layout);
  }
}

}  // namespace
}  // namespace vrk_runtime::blocked_data
