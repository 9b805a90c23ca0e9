#pragma once

// Helpers shared by the occupancy and free-region code.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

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
// ranges become one. The ranges before `from` must be merged already, and
// stay as they are.
inline void coalesce_sorted(OccupiedList& list, std::size_t from = 0) {
  if (list.size() <= from) return;
  std::size_t kept = from;
  for (std::size_t i = from + 1; i < list.size(); ++i) {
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

// Adds ranges to per-tile lists that are merged already; merge() then sorts
// and merges again only the lists that received some, the added ranges
// after the merged ones.
class MergedListsExtension {
 public:
  explicit MergedListsExtension(std::vector<OccupiedList>& lists) : lists_(lists) {}

  void add(std::uint16_t tile, OccupiedInterval range) {
    OccupiedList& list = lists_[tile];
    if (merged_size_.empty()) merged_size_.assign(lists_.size(), kUntouched);
    if (merged_size_[tile] == kUntouched) {
      merged_size_[tile] = list.size();
      touched_.push_back(tile);
    }
    list.push_back(range);
  }

  void merge() {
    for (const std::uint16_t tile : touched_) {
      OccupiedList& list = lists_[tile];
      const auto middle = list.begin() + static_cast<std::ptrdiff_t>(merged_size_[tile]);
      std::sort(middle, list.end());
      // The merged ranges below the least added one keep their places; the
      // others and the added ones are merged from the back, through one
      // buffer for all the lists rather than a fresh one for each.
      const auto first = std::upper_bound(list.begin(), middle, *middle);
      added_.assign(middle, list.end());
      auto kept = middle;
      auto to = list.end();
      for (auto from = added_.end(); from != added_.begin();) {
        if (kept != first && *std::prev(from) < *std::prev(kept)) {
          *--to = *--kept;
        } else {
          *--to = *--from;
        }
      }
      const std::size_t unchanged = static_cast<std::size_t>(first - list.begin());
      coalesce_sorted(list, unchanged == 0 ? 0 : unchanged - 1);
    }
    touched_.clear();
    merged_size_.clear();
  }

 private:
  static constexpr std::size_t kUntouched = static_cast<std::size_t>(-1);

  std::vector<OccupiedList>& lists_;
  std::vector<std::size_t> merged_size_;
  std::vector<std::uint16_t> touched_;
  OccupiedList added_;
};

}  // namespace vrk_compiler::detail
