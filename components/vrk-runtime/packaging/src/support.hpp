#pragma once

// Helpers shared by the packaging stages: range lists.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/error.hpp"
#include "vrk_base/try.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::packaging_detail {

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

// What first fit for static data skips: the reserved head, the exchange
// window, the plan region up to `runtime_end`, the allocations and
// `additional_reserved`, ascending.
std::vector<WideRange> data_region_reserved(std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
                                            std::span<const AddressRange> additional_reserved);

// `data_region_base_for_tile` around `reserved` (ascending, from
// `data_region_reserved`) and `more` (ascending), walked as one list: a
// caller placing object after object builds `reserved` once and passes the
// objects placed so far as `more`.
Result<std::uint32_t> data_region_base_in(std::span<const WideRange> reserved, std::span<const AddressRange> more,
                                          std::uint16_t tile, std::uint32_t required_size, std::uint32_t alignment);

}  // namespace vrk_runtime::packaging_detail
