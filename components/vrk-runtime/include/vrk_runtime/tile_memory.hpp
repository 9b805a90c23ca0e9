#pragma once

// Rounding and range helpers of the tile memory map, and the addresses that
// the exchange-plan area is laid out from.

#include <cstdint>
#include <utility>

#include "vrk_compiler/placement.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// The first byte of a tile's exchange-plan area; the area ends at the tile's
// `TileExchangePlans::end`.
inline constexpr std::uint32_t kExchangePlanBase = 0x58000;

// `value` rounded up to a multiple of a power-of-two `alignment`; asserts
// (status 101) when the result does not fit 32 bits. Callers whose cursor may
// come near the top of the address space check it first with their own text.
using vrk_compiler::placement::align_up;

// `value` rounded down to a multiple of a power-of-two `alignment`.
std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment);

// Half-open ranges overlap when each starts before the other ends; touching
// ranges do not overlap.
constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end, std::uint32_t right_start,
                              std::uint32_t right_end) noexcept {
  return left_start < right_end && right_start < left_end;
}

// [address, address + size) of an allocation; "allocation address overflow"
// when the end passes 32 bits.
Result<std::pair<std::uint32_t, std::uint32_t>> allocation_range(const vrk_compiler::Allocation& allocation);

}  // namespace vrk_runtime
