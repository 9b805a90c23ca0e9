#include "vrk_base/half.hpp"

#include <bit>

namespace vrk_base {

// Converting float to _Float16 directly rounds once, to nearest even; going
// through double would round twice.
std::uint16_t f32_to_f16_bits(float value) noexcept {
  return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

float f16_bits_to_f32(std::uint16_t bits) noexcept {
  return static_cast<float>(std::bit_cast<_Float16>(bits));
}

}  // namespace vrk_base
