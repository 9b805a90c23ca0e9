#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"

namespace vrk_compiler::placement {

// The regions one operation needs on one tile, laid out in this order.
struct WindowRequirement {
  std::uint16_t tile = 0;
  std::vector<std::uint32_t> regions{};

  friend bool operator==(const WindowRequirement&, const WindowRequirement&) = default;
};

// Packs the requirements greedily into successive fillings of the window
// [base, limit): each pass lists requirement indices in increasing order.
CompileResult<std::vector<std::vector<std::size_t>>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment);

}  // namespace vrk_compiler::placement
