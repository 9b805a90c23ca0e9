#pragma once

// Rounding and range helpers of the tile memory map, and the addresses that
// the exchange-plan area is laid out from.

#include <cstdint>
#include <utility>

#include "vrk_base/align.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// The first byte of a tile's exchange-plan area; the area ends at the tile's
// `TileExchangePlans::end`.
using vrk_base::kExchangePlanBase;

// Rounding to an alignment asserts (status 101) when the result does not fit
// the value's type. Callers whose cursor may come near the top of the address
// space check it first with their own text.
using vrk_base::align_down;
using vrk_base::align_up;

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
