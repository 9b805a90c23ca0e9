#pragma once

// Element positions and number formats of the data the device kernels read
// and write: the panel layouts of FP16 activations (A16, C16), the 8-bit
// activations of the native FP8 GEMM (A32), the GEMM's right-operand chunks
// (B16x16, B32x16), binary16 and the 8-bit "f143" format. Kernel models and
// the tests that build host images share them.

#include <array>
#include <bit>
#include <cstdint>

#include "vrk_base/half.hpp"

namespace vrk_sim {

inline constexpr std::uint32_t kPanelColumns = 16;
inline constexpr std::uint32_t kPanelRowBytes = 32;

// The panel column held at each position of a C16 (and B-chunk) panel row:
// column pairs in the order 0, 4, 1, 5, 2, 6, 3, 7.
inline constexpr std::array<std::uint8_t, 16> kInterleavedColumnOrder = {0, 1, 8, 9, 2, 3, 10, 11,
                                                                         4, 5, 12, 13, 6, 7, 14, 15};

// Position of panel column `column` (0 to 15) in the interleaved order.
constexpr std::uint32_t interleaved_position(std::uint32_t column) noexcept {
  const std::uint32_t pair = column / 2;
  return 2 * (2 * (pair % 4) + pair / 4) + column % 2;
}

// Byte offset of FP16 element (row, column) of an A16 piece of `rows` rows:
// 16-column panels one after another, 32 bytes per panel row.
constexpr std::uint32_t a16_offset(std::uint32_t rows, std::uint32_t row, std::uint32_t column) noexcept {
  return kPanelRowBytes * rows * (column / kPanelColumns) + kPanelRowBytes * row + 2 * (column % kPanelColumns);
}

// Byte offset of FP16 element (row, column) of a C16 piece of `rows` rows:
// the A16 panels with each panel row in the interleaved column order.
constexpr std::uint32_t c16_offset(std::uint32_t rows, std::uint32_t row, std::uint32_t column) noexcept {
  return kPanelRowBytes * rows * (column / kPanelColumns) + kPanelRowBytes * row +
         2 * interleaved_position(column % kPanelColumns);
}

// Byte offset of 8-bit element (row, column) of an A32 piece of `rows` rows:
// 32-column panels one after another, 32 one-byte values per panel row.
constexpr std::uint32_t a32_offset(std::uint32_t rows, std::uint32_t row, std::uint32_t column) noexcept {
  return 32 * rows * (column / 32) + 32 * row + column % 32;
}

// Element index of (row, column) in a right-operand block of `rows` rows cut
// into chunks of `chunk_rows` rows by 16 columns: the chunks of one 16-column
// group from top to bottom, then the next group; inside a chunk, slot k holds
// column kInterleavedColumnOrder[k] with its `chunk_rows` values top to
// bottom. Chunks of 16 rows hold the FP16 weights (B16x16), chunks of 32 rows
// the native 8-bit weights (B32x16); multiply by the element size for bytes.
constexpr std::uint32_t b_chunk_index(std::uint32_t chunk_rows, std::uint32_t rows, std::uint32_t row,
                                      std::uint32_t column) noexcept {
  const std::uint32_t chunks_per_group = rows / chunk_rows;
  const std::uint32_t chunk = (column / kPanelColumns) * chunks_per_group + row / chunk_rows;
  return chunk * chunk_rows * kPanelColumns + interleaved_position(column % kPanelColumns) * chunk_rows +
         row % chunk_rows;
}

// binary16 <-> single precision, rounding to nearest even (the results of
// vrk_base's conversions, computed without a library call). Decoding goes
// through a table; hot loops take the table itself.
float f16_to_f32(std::uint16_t bits) noexcept;
const float* f16_values() noexcept;  // 65536 entries, by bit pattern
inline std::uint16_t f32_to_f16(float value) noexcept;

// The "f143" 8-bit format: sign, 4 exponent bits of bias 8, 3 mantissa bits,
// subnormals in steps of 2^-10, 0x80 NaN, no infinities (saturating at 240).
float f143_to_f32(std::uint8_t byte) noexcept;
const float* f143_values() noexcept;  // 256 entries, by byte
// The f143 byte of value / 2^scale.
std::uint8_t f143_from_f32(float value, int scale) noexcept;

// Inline: the kernel models round every value they store.
inline std::uint16_t f32_to_f16(float value) noexcept {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
  x &= 0x7FFFFFFF;
  if (x > 0x7F800000) return vrk_base::f32_to_f16_bits(value);  // NaN: its payload as the library keeps it
  if (x >= 0x477FF000) return sign | 0x7C00;                     // 65520 and up round to infinity
  if (x < 0x38800000) {
    // Below 2^-14 the result is subnormal: adding 0.5 leaves the value's
    // 2^-24 units in the low mantissa bits, rounded to nearest even by the
    // float addition itself.
    const float shifted = std::bit_cast<float>(x) + 0.5F;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(shifted) - 0x3F000000u));
  }
  // Rebias the exponent from 127 to 15 and round the 13 dropped mantissa
  // bits to nearest, ties to the even result.
  const std::uint32_t odd = (x >> 13) & 1;
  x += 0xC8000FFFu + odd;
  return static_cast<std::uint16_t>(sign | (x >> 13));
}

}  // namespace vrk_sim
