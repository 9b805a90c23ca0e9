#pragma once

// Helpers shared by the occupancy and free-region code.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::detail {

// The allocation's bytes clipped to [base, limit); the end saturates at 2^32 - 1.
inline std::optional<OccupiedInterval> clip_allocation(const Allocation& allocation, std::uint32_t base,
                                                       std::uint32_t limit) noexcept {
  const std::uint64_t raw_end = std::uint64_t{allocation.address} + allocation.size;
  const std::uint32_t end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(raw_end, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t start = std::max(allocation.address, base);
  const std::uint32_t clipped_end = std::min(limit, end);
  if (start < clipped_end) return OccupiedInterval{start, clipped_end};
  return std::nullopt;
}

inline bool is_power_of_two(std::uint32_t value) noexcept { return value != 0 && (value & (value - 1)) == 0; }

// Merges a list sorted by (start, end) in place: overlapping or touching
// ranges become one.
inline void coalesce_sorted(OccupiedList& list) {
  if (list.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[kept].second >= list[i].first) {
      list[kept].second = std::max(list[kept].second, list[i].second);
    } else {
      list[++kept] = list[i];
    }
  }
  list.resize(kept + 1);
}

// Sorting by the whole pair leaves no ties open: equal keys are equal ranges.
inline void sort_and_merge(OccupiedList& list) {
  std::sort(list.begin(), list.end());
  coalesce_sorted(list);
}

}  // namespace vrk_compiler::detail
