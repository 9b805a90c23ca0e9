#include "vrk_runtime/blocked_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/half.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_runtime::blocked_data {
namespace {

using vrk_base::checked_add;
using vrk_base::checked_mul;

// Column slot k of a 16-column group holds column S(k):
// 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15.
constexpr std::uint16_t interleaved_column(std::uint16_t k) {
  return static_cast<std::uint16_t>(2 * (4 * ((k / 2) % 2) + k / 4) + k % 2);
}

enum class Family { A, B, C };

struct LayoutShape {
  Family family;
  std::uint16_t extent;  // panel width (A) or chunk height (B); 16 for C
};

LayoutShape shape_of(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::AmpA8:
      return {Family::A, 8};
    case BlockLayout::AmpA16:
      return {Family::A, 16};
    case BlockLayout::AmpA32:
      return {Family::A, 32};
    case BlockLayout::AmpB8x16:
      return {Family::B, 8};
    case BlockLayout::AmpB16x16:
      return {Family::B, 16};
    case BlockLayout::AmpB32x16:
      return {Family::B, 32};
    case BlockLayout::AmpC16:
    case BlockLayout::AmpC16F16:
      return {Family::C, 16};
  }
  VRK_UNREACHABLE("block layout");
}

std::uint16_t checked_u16_mul(std::uint16_t a, std::uint16_t b, const char* what) {
  auto product = checked_mul<std::uint16_t>(a, b);
  VRK_ASSERT_MSG(product.has_value(), what);
  return *product;
}

// The number of elements of a block that the layout can order; stops the
// program for shapes the layout does not support.
std::uint16_t checked_block_elements(const BlockRegion& block, BlockLayout layout) {
  const auto elements = checked_mul<std::uint32_t>(block.rows, block.columns);
  VRK_ASSERT_MSG(elements && *elements <= 0xFFFF, "block holds more than 65535 elements");
  if (*elements == 0) return 0;
  const LayoutShape shape = shape_of(layout);
  switch (shape.family) {
    case Family::A:
      VRK_ASSERT_MSG(block.columns % shape.extent == 0, "A-layout block columns must fill whole panels");
      break;
    case Family::B:
      VRK_ASSERT_MSG(block.rows >= shape.extent && block.rows % shape.extent == 0,
                     "B-layout block rows must be whole chunks");
      VRK_ASSERT_MSG(block.columns % 16 == 0, "B-layout block columns must be a multiple of 16");
      break;
    case Family::C:
      VRK_ASSERT_MSG(block.columns % 16 == 0, "C-layout block columns must be a multiple of 16");
      VRK_ASSERT_MSG(block.rows <= 4095, "C-layout block rows must be at most 4095");
      break;
  }
  // Matrix coordinates of the block's last row and column must fit 16 bits.
  VRK_ASSERT_MSG(checked_add<std::uint16_t>(block.row_start, static_cast<std::uint16_t>(block.rows - 1)),
                 "block row overflow");
  VRK_ASSERT_MSG(checked_add<std::uint16_t>(block.column_start, static_cast<std::uint16_t>(block.columns - 1)),
                 "block column overflow");
  return static_cast<std::uint16_t>(*elements);
}

// Calls `emit(row, column)` with the matrix coordinates of every element of
// the block, in the layout's order: the same order as `block_coordinates`
// over linear positions 0, 1, ..., walked as nested loops so that no
// division is paid per element.
template <class Emit>
void for_each_element(const BlockRegion& block, BlockLayout layout, Emit&& emit) {
  if (checked_block_elements(block, layout) == 0) return;
  const LayoutShape shape = shape_of(layout);
  const unsigned rows = block.rows, columns = block.columns;
  const unsigned r0 = block.row_start, c0 = block.column_start;
  auto at = [&](unsigned r, unsigned c) {
    emit(static_cast<std::uint16_t>(r0 + r), static_cast<std::uint16_t>(c0 + c));
  };
  switch (shape.family) {
    case Family::A:
      for (unsigned panel = 0; panel < columns; panel += shape.extent)
        for (unsigned r = 0; r < rows; ++r)
          for (unsigned j = 0; j < shape.extent; ++j) at(r, panel + j);
      return;
    case Family::B:
      for (unsigned group = 0; group < columns; group += 16)
        for (unsigned chunk = 0; chunk < rows; chunk += shape.extent)
          for (std::uint16_t k = 0; k < 16; ++k)
            for (unsigned o = 0; o < shape.extent; ++o) at(chunk + o, group + interleaved_column(k));
      return;
    case Family::C:
      for (unsigned panel = 0; panel < columns; panel += 16)
        for (unsigned r = 0; r < rows; ++r)
          for (std::uint16_t k = 0; k < 16; ++k) at(r, panel + interleaved_column(k));
      return;
  }
}

// Row `row` of a column's stored values; zero past their end.
inline float column_value(ColumnValues values, std::size_t row) {
  if (row >= values.size() / sizeof(float)) return 0.0F;
  float value;
  std::memcpy(&value, values.data() + row * sizeof(float), sizeof(float));
  return value;
}

// Writes the block's values to `out` in the layout's order, as
// for_each_element visits them. In a B layout a chunk holds `extent`
// consecutive rows of each of 16 columns, so each of those is one copy from
// the column's stored values.
void gather_block_values(const BlockRegion& block, BlockLayout layout, ColumnFunction columns, float* out) {
  if (checked_block_elements(block, layout) == 0) return;
  const LayoutShape shape = shape_of(layout);
  if (shape.family != Family::B) {
    for_each_element(block, layout,
                     [&](std::uint16_t row, std::uint16_t column) { *out++ = column_value(columns(column), row); });
    return;
  }
  std::array<ColumnValues, 16> group_columns;
  for (unsigned group = 0; group < block.columns; group += 16) {
    for (std::uint16_t k = 0; k < 16; ++k)
      group_columns[k] = columns(static_cast<std::uint16_t>(block.column_start + group + interleaved_column(k)));
    for (unsigned chunk = 0; chunk < block.rows; chunk += shape.extent) {
      const std::size_t first = std::size_t{block.row_start} + chunk;
      for (const ColumnValues values : group_columns) {
        if (first + shape.extent <= values.size() / sizeof(float)) {
          std::memcpy(out, values.data() + first * sizeof(float), shape.extent * sizeof(float));
          out += shape.extent;
        } else {
          for (unsigned o = 0; o < shape.extent; ++o) *out++ = column_value(values, first + o);
        }
      }
    }
  }
}

std::size_t total_elements(std::span<const BlockRegion> blocks) {
  std::size_t total = 0;
  for (const auto& block : blocks) total += std::size_t{block.rows} * block.columns;
  return total;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> block_coordinates(BlockLayout layout, std::uint16_t rows,
                                                          std::uint16_t /*_columns*/, std::uint16_t linear) {
  const LayoutShape shape = shape_of(layout);
  const std::uint16_t i = linear;
  switch (shape.family) {
    case Family::A: {
      const std::uint16_t w = shape.extent;
      const std::uint16_t panel = checked_u16_mul(rows, w, "A-layout panel size overflow");
      VRK_ASSERT_MSG(panel != 0, "A-layout block without rows");
      const std::uint16_t inside = i % panel;
      return {static_cast<std::uint16_t>(inside / w), static_cast<std::uint16_t>((i / panel) * w + inside % w)};
    }
    case Family::B: {
      const std::uint16_t h = shape.extent;
      const std::uint16_t chunk = static_cast<std::uint16_t>(h * 16);
      const std::uint16_t chunks_per_group = rows / h;
      VRK_ASSERT_MSG(chunks_per_group != 0, "B-layout block has fewer rows than one chunk");
      const std::uint16_t q = i / chunk;
      const std::uint16_t group = q / chunks_per_group;
      const std::uint16_t row_group = q % chunks_per_group;
      const std::uint16_t o = i % chunk;
      return {static_cast<std::uint16_t>(row_group * h + o % h),
              static_cast<std::uint16_t>(group * 16 + interleaved_column(o / h))};
    }
    case Family::C: {
      const std::uint16_t panel = checked_u16_mul(rows, 16, "C-layout panel size overflow");
      VRK_ASSERT_MSG(panel != 0, "C-layout block without rows");
      return {static_cast<std::uint16_t>((i % panel) / 16),
              static_cast<std::uint16_t>((i / panel) * 16 + interleaved_column(i % 16))};
    }
  }
  VRK_UNREACHABLE("block layout family");
}

namespace {

// 2^-scale as a float multiplier, or nothing where that is no normal float
// (scales -128 and 127): multiplying by a power of two rounds once, exactly
// as ldexp does.
std::optional<float> f143_multiplier(std::int8_t scale) {
  if (scale == -128 || scale == 127) return std::nullopt;
  return std::bit_cast<float>(static_cast<std::uint32_t>(127 - scale) << 23);
}

// The f143 byte of x = |value| / 2^scale, with `sign` the sign bit of value.
inline std::uint8_t f143_of_scaled(float x, std::uint8_t sign) {
  if (std::isnan(x)) return 0x80;
  if (x == 0.0F) return 0x00;
  if (std::isinf(x) || x >= 240.0F) return sign | 0x7F;
  if (x < 0x1p-7F) {
    // Subnormal steps of 2^-10; nearbyint rounds ties to even.
    const float m = std::clamp(std::nearbyint(x * 1024.0F), 0.0F, 8.0F);
    if (m == 0.0F) return 0x00;
    return sign | static_cast<std::uint8_t>(m);
  }
  // x is a normal float here: its exponent field is the f143 exponent less 8
  // (plus the float bias) and its top three fraction bits the mantissa.
  // Adding 0x7FFFF plus the mantissa's lowest bit to the bits rounds to
  // nearest, ties to even, on the 20 bits below them, and a mantissa that
  // rounds up to 8 carries into the exponent. x < 240 keeps the result at
  // most 0x7F (15 << 3 | 7).
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t rounded = (bits + 0x7FFFF + ((bits >> 20) & 1)) >> 20;
  return sign | static_cast<std::uint8_t>(rounded - ((127 - 8) << 3));
}

inline std::uint8_t f143_encode(float value, std::int8_t scale, std::optional<float> multiplier) {
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  const float magnitude = std::fabs(value);
  const float x = multiplier ? magnitude * *multiplier : std::ldexp(magnitude, -static_cast<int>(scale));
  return f143_of_scaled(x, sign);
}

}  // namespace

std::uint8_t f143_from_f32(float value, std::int8_t scale) {
  return f143_encode(value, scale, f143_multiplier(scale));
}

namespace detail {

std::int8_t f143_scale_for_magnitude(float largest) {
  if (largest == 0.0F) return 0;
  const float s = std::ceil(std::log2(largest / 240.0F));
  return static_cast<std::int8_t>(std::clamp(s, -32.0F, 31.0F));
}

std::size_t blocked_matrix_elements(std::span<const BlockRegion> blocks) { return total_elements(blocks); }

namespace {

// Four lanes of 32 bits in the compilers' generic vectors, for the scans and
// encodings below that touch every value of a weight: each takes a few
// instructions per value where a branch per value took dozens.
using F143Bits = std::uint32_t __attribute__((vector_size(16)));
using F143Signed = std::int32_t __attribute__((vector_size(16)));
using F143Floats = float __attribute__((vector_size(16)));
constexpr std::size_t kF143VectorLanes = 4;

F143Bits f143_select(F143Bits mask, F143Bits chosen, F143Bits otherwise) {
  return (mask & chosen) | (~mask & otherwise);
}

// The largest finite magnitude among stored floats, as the bits of that
// magnitude. A finite magnitude's bits order as the magnitude does and lie
// below those of infinity; NaNs and infinities count as 0.
std::uint32_t largest_finite_magnitude_bits(std::span<const std::byte> stored) {
  constexpr std::uint32_t kInfinityBits = 0x7F800000U;
  const std::size_t count = stored.size() / sizeof(float);
  std::size_t i = 0;
  // Magnitudes are below 2^31, so they order as signed lanes too.
  F143Signed lanes{};
  for (; i + kF143VectorLanes <= count; i += kF143VectorLanes) {
    F143Bits bits;
    std::memcpy(&bits, stored.data() + i * sizeof(float), sizeof bits);
    const F143Signed magnitude = reinterpret_cast<F143Signed>(bits & 0x7FFFFFFFU);
    const F143Signed finite = magnitude & (magnitude < static_cast<std::int32_t>(kInfinityBits));
    lanes = reinterpret_cast<F143Signed>(f143_select(reinterpret_cast<F143Bits>(lanes > finite),
                                                     reinterpret_cast<F143Bits>(lanes),
                                                     reinterpret_cast<F143Bits>(finite)));
  }
  std::uint32_t largest = 0;
  for (std::size_t l = 0; l < kF143VectorLanes; ++l) largest = std::max(largest, static_cast<std::uint32_t>(lanes[l]));
  for (; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, stored.data() + i * sizeof(float), sizeof bits);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFU;
    largest = std::max(largest, magnitude < kInfinityBits ? magnitude : 0U);
  }
  return largest;
}

}  // namespace

void write_blocked_matrix_f16(std::span<const BlockRegion> blocks, BlockLayout layout, ValueFunction value,
                              std::span<std::uint8_t> bytes) {
  VRK_ASSERT_MSG(bytes.size() == 2 * total_elements(blocks), "f16 output holds two bytes per element");
  std::uint8_t* out = bytes.data();
  for (const auto& block : blocks) {
    for_each_element(block, layout, [&](std::uint16_t row, std::uint16_t column) {
      const std::uint16_t half = vrk_base::f32_to_f16_bits(value(row, column));
      *out++ = static_cast<std::uint8_t>(half & 0xFF);
      *out++ = static_cast<std::uint8_t>(half >> 8);
    });
  }
}

std::vector<std::uint8_t> blocked_matrix_f16(std::span<const BlockRegion> blocks, BlockLayout layout,
                                             ValueFunction value) {
  std::vector<std::uint8_t> bytes(2 * total_elements(blocks));
  write_blocked_matrix_f16(blocks, layout, value, bytes);
  return bytes;
}

std::vector<std::int8_t> f143_block_scales(std::span<const BlockRegion> blocks, ValueFunction value) {
  std::vector<std::int8_t> scales;
  scales.reserve(blocks.size());
  for (const auto& block : blocks) {
    if (block.rows != 0 && block.columns != 0) {
      VRK_ASSERT_MSG(checked_add<std::uint16_t>(block.row_start, static_cast<std::uint16_t>(block.rows - 1)),
                     "block row overflow");
      VRK_ASSERT_MSG(checked_add<std::uint16_t>(block.column_start, static_cast<std::uint16_t>(block.columns - 1)),
                     "block column overflow");
    }
    float largest = 0.0F;
    // Column by column inside the block: the weights' rows are its columns,
    // so the reads follow memory. The order does not change the result.
    for (std::uint16_t c = 0; c < block.columns; ++c)
      for (std::uint16_t r = 0; r < block.rows; ++r)
        largest = f143_fold_magnitude(largest, value(static_cast<std::uint16_t>(block.row_start + r),
                                                     static_cast<std::uint16_t>(block.column_start + c)));
    scales.push_back(f143_scale_for_magnitude(largest));
  }
  return scales;
}

std::vector<std::uint8_t> blocked_matrix_f8_f143_by_block(std::span<const BlockRegion> blocks, BlockLayout layout,
                                                          std::span<const std::int8_t> scales, ValueFunction value) {
  VRK_ASSERT_MSG(scales.size() == blocks.size(), "one f143 scale per block");
  std::vector<std::uint8_t> bytes(total_elements(blocks));
  std::uint8_t* out = bytes.data();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::int8_t scale = scales[b];
    const std::optional<float> multiplier = f143_multiplier(scale);
    for_each_element(blocks[b], layout, [&](std::uint16_t row, std::uint16_t column) {
      *out++ = f143_encode(value(row, column), scale, multiplier);
    });
  }
  return bytes;
}

namespace {

// The f143 bytes (in the low byte of each lane) of four values given as
// their bits, scaled by `multiplier`, f143_multiplier's value: f143_encode
// with each case computed in every lane and the lane's case chosen by
// masks. Lane by lane the bytes are f143_encode's (checked against it over
// every float at 19 of the 64 block scales, the extremes among them, and
// over a sixteenth of the floats at the others).
F143Bits f143_encode_lanes(F143Bits bits, F143Floats multiplier) {
  const F143Bits sign = (bits >> 24) & 0x80U;
  const F143Bits magnitude = bits & 0x7FFFFFFFU;
  F143Floats x;
  std::memcpy(&x, &magnitude, sizeof x);
  x = x * multiplier;
  F143Bits x_bits;
  std::memcpy(&x_bits, &x, sizeof x_bits);
  // A NaN's sign after the product is not promised; it is dropped, so that
  // every lane's bits order as signed numbers.
  x_bits &= 0x7FFFFFFFU;
  const F143Signed ordered = reinterpret_cast<F143Signed>(x_bits);
  // Normal f143 values: f143_of_scaled's rounding on the float's bits.
  const F143Bits normal = sign | (((x_bits + 0x7FFFFU + ((x_bits >> 20) & 1U)) >> 20) - ((127U - 8U) << 3));
  // Below 2^-7, steps of 2^-10 rounded to nearest, ties to even: adding 2^23
  // to fewer than 8 steps leaves no fraction bits, which is nearbyint in
  // the default rounding mode.
  const F143Bits below_normal = reinterpret_cast<F143Bits>(ordered < 0x3C000000);
  const F143Bits small_bits = below_normal & x_bits;
  F143Floats small;
  std::memcpy(&small, &small_bits, sizeof small);
  const F143Floats steps = (small * 1024.0F + 0x1p23F) - 0x1p23F;
  const F143Bits step_count = reinterpret_cast<F143Bits>(__builtin_convertvector(steps, F143Signed));
  const F143Bits subnormal =
      f143_select(reinterpret_cast<F143Bits>(step_count == 0U), F143Bits{}, sign | step_count);
  // Zero takes the subnormal path and gives 0x00 whatever its sign.
  const F143Bits finite = f143_select(below_normal, subnormal, normal);
  const F143Bits saturated =
      f143_select(reinterpret_cast<F143Bits>(ordered >= 0x43700000), sign | 0x7FU, finite);  // 240.0F and up
  return f143_select(reinterpret_cast<F143Bits>(ordered > 0x7F800000), F143Bits{} + 0x80U, saturated);  // NaN
}

// The scale of one block's values.
std::int8_t f143_block_scale(std::span<const float> values) {
  return f143_scale_for_magnitude(std::bit_cast<float>(largest_finite_magnitude_bits(std::as_bytes(values))));
}

// The f143 bytes of one block's values (in the layout's order) into `out`;
// returns the block's scale.
std::int8_t encode_f143_block(std::span<const float> values, std::uint8_t* out) {
  const std::int8_t scale = f143_block_scale(values);
  const std::optional<float> multiplier = f143_multiplier(scale);
  std::size_t i = 0;
  // A block's scale lies within -32..31, where the multiplier is a normal float.
  if (multiplier) {
    const F143Floats lanes_multiplier = F143Floats{} + *multiplier;
    // Sixteen values at a time: the fixed-length loop that narrows their
    // lanes to bytes vectorises too.
    constexpr std::size_t kGroup = 4 * kF143VectorLanes;
    for (; i + kGroup <= values.size(); i += kGroup) {
      std::array<F143Bits, kGroup / kF143VectorLanes> encoded;
      for (std::size_t k = 0; k < encoded.size(); ++k) {
        F143Bits bits;
        std::memcpy(&bits, values.data() + i + kF143VectorLanes * k, sizeof bits);
        encoded[k] = f143_encode_lanes(bits, lanes_multiplier);
      }
      std::array<std::uint32_t, kGroup> words;
      std::memcpy(words.data(), encoded.data(), sizeof words);
      for (std::size_t l = 0; l < kGroup; ++l) out[i + l] = static_cast<std::uint8_t>(words[l]);
    }
  }
  for (; i < values.size(); ++i) out[i] = f143_encode(values[i], scale, multiplier);
  return scale;
}

void encode_f16_block(std::span<const float> values, std::uint8_t* out) {
  for (const float v : values) {
    const std::uint16_t half = vrk_base::f32_to_f16_bits(v);
    *out++ = static_cast<std::uint8_t>(half & 0xFF);
    *out++ = static_cast<std::uint8_t>(half >> 8);
  }
}

// Gathers each block's values (in the layout's order) and hands them to
// `encode(values, out)` with the block's place in `bytes`, `element_bytes`
// a value. The blocks are independent: with `parallel` they are encoded on
// several threads, each into its own place, so the bytes are the same.
template <class Gather, class Encode>
void encode_blocks(std::span<const BlockRegion> blocks, std::span<std::uint8_t> bytes, std::size_t element_bytes,
                   bool parallel, Gather&& gather, Encode&& encode) {
  VRK_ASSERT_MSG(bytes.size() == element_bytes * total_elements(blocks), "blocked output size");
  std::vector<std::size_t> offsets(blocks.size());
  std::size_t offset = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    offsets[b] = offset;
    offset += element_bytes * blocks[b].rows * blocks[b].columns;
  }
  const auto run = [&](std::size_t begin, std::size_t end) {
    std::vector<float> values;
    for (std::size_t b = begin; b < end; ++b) {
      values.resize(std::size_t{blocks[b].rows} * blocks[b].columns);
      gather(blocks[b], values.data());
      encode(b, std::span<const float>(values), bytes.data() + offsets[b]);
    }
  };
  if (!parallel) return run(0, blocks.size());
  vrk_parallel::for_each_range(0, blocks.size(), [&](vrk_parallel::Range range) { run(range.begin(), range.end()); });
}

}  // namespace

// An element reader may keep state (it is asked once per element, in order),
// so its blocks are encoded one after the other.
std::vector<std::int8_t> write_blocked_matrix_f8_f143(std::span<const BlockRegion> blocks, BlockLayout layout,
                                                      ValueFunction value, std::span<std::uint8_t> bytes) {
  std::vector<std::int8_t> scales(blocks.size());
  encode_blocks(
      blocks, bytes, 1, false,
      [&](const BlockRegion& block, float* next) {
        for_each_element(block, layout, [&](std::uint16_t row, std::uint16_t column) { *next++ = value(row, column); });
      },
      [&](std::size_t b, std::span<const float> values, std::uint8_t* out) {
        scales[b] = encode_f143_block(values, out);
      });
  return scales;
}

std::vector<std::int8_t> write_blocked_matrix_f8_f143(std::span<const BlockRegion> blocks, BlockLayout layout,
                                                      ColumnFunction columns, std::span<std::uint8_t> bytes) {
  std::vector<std::int8_t> scales(blocks.size());
  encode_blocks(
      blocks, bytes, 1, true,
      [&](const BlockRegion& block, float* next) { gather_block_values(block, layout, columns, next); },
      [&](std::size_t b, std::span<const float> values, std::uint8_t* out) {
        scales[b] = encode_f143_block(values, out);
      });
  return scales;
}

// The scales the writer above returns, with nothing gathered: a block's
// largest magnitude is the largest of its columns' stored runs (the values
// past a column's end are zeros, which change no maximum). A block's run of
// one column is a few cache lines, and the next column's lies kilobytes
// away, so the columns are read whole instead, one after the other: every
// run of `chunk` values, `chunk` dividing every block's first row and row
// count, leaves its largest magnitude in a table, and each block takes the
// largest of its entries. The maximum does not depend on the order.
std::vector<std::int8_t> f143_block_scales(std::span<const BlockRegion> blocks, BlockLayout layout,
                                           ColumnFunction columns) {
  std::size_t chunk = 0;
  std::size_t row_end = 0;
  std::size_t column_end = 0;
  std::vector<bool> read_column;
  for (const BlockRegion& block : blocks) {
    if (checked_block_elements(block, layout) == 0) continue;
    chunk = std::gcd(chunk, std::gcd(std::size_t{block.row_start}, std::size_t{block.rows}));
    row_end = std::max(row_end, std::size_t{block.row_start} + block.rows);
    column_end = std::max(column_end, std::size_t{block.column_start} + block.columns);
    if (read_column.size() < column_end) read_column.resize(column_end);
    std::fill_n(read_column.begin() + block.column_start, block.columns, true);
  }
  std::vector<std::int8_t> scales(blocks.size());
  if (chunk == 0) return scales;  // every block is empty
  const std::size_t chunks = row_end / chunk;
  std::vector<std::uint32_t> largest(column_end * chunks);
  vrk_parallel::for_each_range(0, column_end, [&](vrk_parallel::Range range) {
    for (std::size_t c = range.begin(); c < range.end(); ++c) {
      if (!read_column[c]) continue;
      const ColumnValues values = columns(static_cast<std::uint16_t>(c));
      const std::size_t stored = std::min(values.size() / sizeof(float), row_end);
      for (std::size_t k = 0; k * chunk < stored; ++k) {
        const std::size_t first = k * chunk;
        const std::size_t count = std::min(chunk, stored - first);
        largest[c * chunks + k] =
            largest_finite_magnitude_bits(values.subspan(first * sizeof(float), count * sizeof(float)));
      }
    }
  });
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const BlockRegion& block = blocks[b];
    std::uint32_t block_largest = 0;
    if (checked_block_elements(block, layout) != 0) {
      for (std::size_t c = block.column_start; c < std::size_t{block.column_start} + block.columns; ++c)
        for (std::size_t k = block.row_start / chunk; k < (std::size_t{block.row_start} + block.rows) / chunk; ++k)
          block_largest = std::max(block_largest, largest[c * chunks + k]);
    }
    scales[b] = f143_scale_for_magnitude(std::bit_cast<float>(block_largest));
  }
  return scales;
}

void write_blocked_matrix_f16(std::span<const BlockRegion> blocks, BlockLayout layout, ColumnFunction columns,
                              std::span<std::uint8_t> bytes) {
  encode_blocks(
      blocks, bytes, 2, true,
      [&](const BlockRegion& block, float* next) { gather_block_values(block, layout, columns, next); },
      [](std::size_t, std::span<const float> values, std::uint8_t* out) { encode_f16_block(values, out); });
}

vrk_package::Binding block_binding_typed(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                         std::span<const BlockRegion> blocks, std::string_view dtype,
                                         std::uint64_t element_bytes) {
  const auto topology = vrk_exchange::Topology::k710();
  vrk_package::Binding binding;
  binding.name = std::string(name);
  binding.dtype = std::string(dtype);
  binding.shape = {rows, columns};
  binding.slices.reserve(blocks.size());
  std::uint64_t offset = 0;
  for (const auto& block : blocks) {
    auto elements = checked_mul<std::uint64_t>(block.rows, block.columns);
    auto size = elements ? checked_mul<std::uint64_t>(*elements, element_bytes) : std::nullopt;
    VRK_ASSERT_MSG(size.has_value(), "binding slice size overflow");
    auto physical = topology.physical(block.tile);
    VRK_ASSERT_MSG(physical.has_value(), fmt::format("block on unknown logical tile {}", block.tile));
    binding.slices.push_back(vrk_package::RegionSlice{*physical, block.address, offset, *size});
    auto next = checked_add(offset, *size);
    VRK_ASSERT_MSG(next.has_value(), "binding offset overflow");
    offset = *next;
  }
  return binding;
}

}  // namespace detail
void KnownMagnitudes::add(std::span<const std::byte> stored, std::uint32_t largest_finite_bits) {
  by_first_byte_.insert_or_assign(stored.data(), std::pair{stored.size(), largest_finite_bits});
}

std::optional<std::uint32_t> KnownMagnitudes::find(std::span<const std::byte> stored) const {
  const auto found = by_first_byte_.find(stored.data());
  if (found == by_first_byte_.end() || found->second.first != stored.size()) return std::nullopt;
  return found->second.second;
}

std::int8_t f143_scale_of_stored(std::span<const std::span<const std::byte>> stored, const KnownMagnitudes* known) {
  // The scan waits on memory, not on arithmetic: slices of a weight are read
  // on oneTBB workers. The maximum does not depend on how they are cut.
  constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
  std::uint32_t largest = 0;
  for (const auto& tensor : stored) {
    if (const std::optional<std::uint32_t> bits = known ? known->find(tensor) : std::nullopt) {
      largest = std::max(largest, *bits);
      continue;
    }
    const std::size_t floats = tensor.size() / sizeof(float);
    const std::size_t slice_floats = kSliceBytes / sizeof(float);
    const std::size_t slices = (floats + slice_floats - 1) / slice_floats;
    const std::uint32_t tensor_largest = vrk_parallel::reduce(
        0, slices, std::uint32_t{0},
        [&](vrk_parallel::Range range, std::uint32_t running) {
          const std::size_t first = range.begin() * slice_floats;
          const std::size_t last = std::min(floats, range.end() * slice_floats);
          return std::max(running, detail::largest_finite_magnitude_bits(
                                       tensor.subspan(first * sizeof(float), (last - first) * sizeof(float))));
        },
        [](std::uint32_t a, std::uint32_t b) { return std::max(a, b); });
    largest = std::max(largest, tensor_largest);
  }
  return detail::f143_scale_for_magnitude(std::bit_cast<float>(largest));
}

}  // namespace vrk_runtime::blocked_data
