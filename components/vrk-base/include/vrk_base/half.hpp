#pragma once

#include <cstdint>

namespace vrk_base {

// IEEE 754 binary16 from single precision, rounding to nearest even:
// magnitudes from 65520 up become infinity, subnormals are exact, NaN stays NaN.
std::uint16_t f32_to_f16_bits(float value) noexcept;
float f16_bits_to_f32(std::uint16_t bits) noexcept;

}  // namespace vrk_base
