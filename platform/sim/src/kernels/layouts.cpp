// binary16 and "f143" conversions of the kernel models.

#include "vrk_sim/layouts.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <memory>

#include "vrk_base/half.hpp"

namespace vrk_sim {
namespace {

// Every binary16 value as a float: the GEMM models decode whole blocks.
const std::array<float, 65536>& f16_table() {
  static const auto table = [] {
    // The 256 KiB table is built on the heap so the lambda never holds it on its stack; the
    // function-local static is initialised once, thread-safely, and lives until the program exits.
    auto out = std::make_unique<std::array<float, 65536>>();
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
      (*out)[bits] = vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(bits));
    }
    return out;
  }();
  return *table;
}

}  // namespace

float f16_to_f32(std::uint16_t bits) noexcept { return f16_table()[bits]; }

const float* f16_values() noexcept { return f16_table().data(); }

namespace {

float decode_f143(std::uint8_t byte) noexcept {
  // 0x80, the pattern that would otherwise be negative zero, decodes to NaN, and no byte decodes
  // to infinity.
  if (byte == 0x80) return std::nanf("");
  const float sign = (byte & 0x80) != 0 ? -1.0F : 1.0F;
  const int exponent = (byte >> 3) & 0xF;
  const int mantissa = byte & 0x7;
  // An exponent field of 0 gives mantissa x 2^-10, up to 7/1024; byte 0x08 continues the grid at
  // 8/1024 = 2^-7, the smallest normal value.
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -10);
  // Normal values are (1 + m/8) x 2^(E-8), so 0x7F is 1.875 x 2^7 = 240, the largest finite
  // magnitude.
  return sign * std::ldexp(1.0F + static_cast<float>(mantissa) / 8.0F, exponent - 8);
}

const std::array<float, 256>& f143_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> out{};
    for (int byte = 0; byte < 256; ++byte) out[byte] = decode_f143(static_cast<std::uint8_t>(byte));
    return out;
  }();
  return table;
}

}  // namespace

float f143_to_f32(std::uint8_t byte) noexcept { return f143_table()[byte]; }

const float* f143_values() noexcept { return f143_table().data(); }

std::uint8_t f143_from_f32(float value, int scale) noexcept {
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0;
  // The value is divided by 2^scale before encoding, so decoding the byte yields value / 2^scale.
  const float x = std::ldexp(std::fabs(value), -scale);
  if (std::isnan(x)) return 0x80;
  // Both signed zeros encode as 0x00 with no sign bit.
  if (x == 0.0F) return 0x00;
  // Infinities and anything at or above 240 saturate to 0x7F, keeping the sign.
  if (std::isinf(x) || x >= 240.0F) return sign | 0x7F;
  // Below 2^-7 the grid is steps of 2^-10; a count that rounds to 8 stays as code 8, which is
  // exactly 2^-7.
  if (x < std::ldexp(1.0F, -7)) {
    const float m = std::nearbyint(x * 1024.0F);  // the default rounding: ties to even
    if (m == 0.0F) return 0x00;
    return static_cast<std::uint8_t>(sign | static_cast<std::uint8_t>(std::fmin(m, 8.0F)));
  }
  int e = static_cast<int>(std::floor(std::log2(x)));
  int big_e = e + 8;
  // Example: x = 3 gives e = 1, big_e = 9 and m = (1.5 - 1) x 8 = 4, so the byte is 9 x 8 + 4 =
  // 0x4C.
  int m = static_cast<int>(std::nearbyint((x / std::ldexp(1.0F, e) - 1.0F) * 8.0F));
  // A mantissa that rounds up to 8 carries into the exponent: 1.99 gives 7.92, which rounds to 8
  // and becomes 2.0.
  if (m == 8) {
    m = 0;
    ++big_e;
  }
  if (big_e > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | (big_e * 8) | m);
}

}  // namespace vrk_sim
