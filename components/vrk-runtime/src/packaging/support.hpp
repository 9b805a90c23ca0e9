#pragma once

// Helpers shared by the packaging stages: range lists and the failure
// helpers of code generation.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "../codegen/support.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/packaging/placement.hpp"

namespace vrk_runtime::packaging_detail {

using static_codegen::detail::align_cursor;
using static_codegen::detail::fail;
using static_codegen::detail::narrow;

// A range in 64 bits, so that rounding an end near the top of the address
// space cannot wrap.
struct WideRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend auto operator<=>(const WideRange&, const WideRange&) = default;
};

inline void append_ranges(std::vector<WideRange>& out, std::span<const AddressRange> ranges) {
  for (const auto& [start, end] : ranges) out.push_back({start, end});
}

// Sorted ascending, and a range that starts at or before the end of the
// previous one extends it.
std::vector<AddressRange> sort_and_merge(std::vector<AddressRange> ranges);

// `ranges` (a placer's own few) together with a tile's allocation ranges,
// ascending, exactly as one sort of all of them orders them. Packaging sorts
// each tile's allocation ranges once, so a placer called per object merges
// them in linear time instead of sorting thousands of ranges again; a list
// in any other order is sorted here.
std::vector<WideRange> with_allocation_ranges(std::vector<WideRange> ranges,
                                              std::span<const AddressRange> allocation_ranges);

}  // namespace vrk_runtime::packaging_detail
