// Lifetime changes of existing homes: ending tensors (with every open home
// inside their memory) and keeping tensors resident for the whole program.

#include "vrk_compiler/rowwise/lifetimes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vrk_base/fatal.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace vrk_compiler::rowwise {

namespace {

using ByteRange = OccupiedInterval;

std::uint32_t clamped_end(const Allocation& allocation) {
  const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

// Sorts by start, then end, and joins ranges that overlap or touch.
void merge_ranges(std::vector<ByteRange>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0 && ranges[i].first <= ranges[kept - 1].second) {
      ranges[kept - 1].second = std::max(ranges[kept - 1].second, ranges[i].second);
    } else {
      ranges[kept++] = ranges[i];
    }
  }
  ranges.resize(kept);
}

// True when [start, end) lies inside one of the merged, sorted ranges.
bool inside(const std::vector<ByteRange>& merged, std::uint32_t start, std::uint32_t end) {
  // The only candidate is the last range starting at or below `start`.
  auto after = std::upper_bound(merged.begin(), merged.end(), start,
                                [](std::uint32_t value, const ByteRange& range) { return value < range.first; });
  if (after == merged.begin()) return false;
  return end <= std::prev(after)->second;
}

// The first requested tensor (in request order) that is not in `found`.
std::optional<TensorId> first_missing(std::span<const TensorId> tensors, const std::unordered_set<TensorId>& found) {
  for (TensorId tensor : tensors) {
    if (!found.contains(tensor)) return tensor;
  }
  return std::nullopt;
}

}  // namespace

CompileResult<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::size_t phase = schedule.phases.size();
  std::unordered_set<TensorId> found;
  std::vector<std::vector<ByteRange>> ended(schedule.tile_count);

  for (std::size_t index : allocations_of_tensors(schedule, tensors)) {
    const Allocation& allocation = schedule.allocations[index];
    found.insert(allocation.tensor);
    if (!allocation.kind.is_home()) continue;
    VRK_ASSERT_MSG(allocation.tile < schedule.tile_count, "allocation outside the schedule's tiles");
    ended[allocation.tile].emplace_back(allocation.address, clamped_end(allocation));
  }
  if (auto missing = first_missing(tensors, found)) {
    return graph_error(fmt::format("cannot end unknown tensor {}", missing->value));
  }
  for (std::vector<ByteRange>& ranges : ended) merge_ranges(ranges);

  // Only open homes change; the index hands over those that may, in list
  // order.
  for (std::size_t i : open_allocations_inside(schedule, ended)) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home() || allocation.live_until != kOpenLifetime) continue;
    if (allocation.tile >= ended.size()) continue;
    if (!inside(ended[allocation.tile], allocation.address, clamped_end(allocation))) continue;
    if (allocation.live_from >= phase) return graph_error("tensor cannot end before an alias becomes live");
    schedule.allocations.set_lifetime(i, allocation.live_from, phase);
  }
  return {};
}

CompileResult<void> make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                                std::span<const TensorId> tensors) {
  if (allocation_start > schedule.allocations.size()) {
    return graph_error("resident allocation start is out of range");
  }
  // The tensor index hands over exactly the requested tensors' allocations,
  // in list order: a GEMM appends tens of thousands of others after
  // `allocation_start` that a pass over them would test one by one.
  const std::vector<std::size_t> of_requested = allocations_of_tensors(schedule, tensors);
  if (!of_requested.empty() && of_requested.front() < allocation_start) {
    return graph_error("newly appended tensors must not have allocations before allocation_start");
  }
  std::unordered_set<TensorId> found;
  for (std::size_t i : of_requested) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home()) continue;
    found.insert(allocation.tensor);
    schedule.allocations.set_lifetime(i, 0, kOpenLifetime);
  }
  if (auto missing = first_missing(tensors, found)) {
    return graph_error(fmt::format("cannot retain unknown tensor {}", missing->value));
  }
  return {};
}

CompileResult<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  return make_tensors_resident_since(schedule, 0, tensors);
}

}  // namespace vrk_compiler::rowwise
