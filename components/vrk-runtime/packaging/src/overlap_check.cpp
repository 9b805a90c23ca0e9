// The overlap check of every tensor allocation against its tile's static
// objects, spread over oneTBB's workers: each tile's objects sorted by start
// once, an allocation found overlapping by one binary search.

#include "vrk_runtime/packaging/overlap_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "package_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/address_ranges.hpp"

namespace vrk_runtime {

namespace {

// One tile's static objects as [start, stop) ranges ascending by start, with
// the largest stop among each range and those before it. An allocation
// [address, end) meets some range exactly when, among the ranges starting
// below `end`, the largest stop lies above `address`; an empty range counts
// when it lies strictly inside the allocation, as a direct test of each
// object would find.
struct TileStaticRanges {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> stops_so_far;
  bool program_overflow = false;
};

TileStaticRanges static_ranges(const TileStaticObjects& tile) {
  TileStaticRanges out;
  const auto program_length = vrk_base::narrow<std::uint32_t>(tile.program_bytes);
  const auto program_end = program_length ? vrk_base::checked_add(tile.program_base, *program_length) : std::nullopt;
  if (!program_end) {
    out.program_overflow = true;
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (tile.image)
    for (const vrk_elf::LinkedSegment& segment : tile.image->segments)
      ranges.emplace_back(segment.address, std::uint64_t{segment.address} + segment.size);
  ranges.emplace_back(tile.program_base, *program_end);
  ranges.emplace_back(kExchangePlanBase, tile.runtime_end);
  for (const auto& [start, stop] : tile.host_runtime_ranges) ranges.emplace_back(start, stop);
  for (const auto& [start, stop] : tile.template_record_ranges) ranges.emplace_back(start, stop);
  std::ranges::sort(ranges);
  out.starts.reserve(ranges.size());
  out.stops_so_far.reserve(ranges.size());
  std::uint64_t largest = 0;
  for (const auto& [start, stop] : ranges) {
    largest = std::max(largest, stop);
    out.starts.push_back(start);
    out.stops_so_far.push_back(largest);
  }
  return out;
}

bool overlaps(const TileStaticRanges& ranges, std::uint32_t address, std::uint32_t end) {
  const std::size_t below = static_cast<std::size_t>(
      std::ranges::lower_bound(ranges.starts, std::uint64_t{end}) - ranges.starts.begin());
  return below > 0 && ranges.stops_so_far[below - 1] > address;
}

// Whether the allocation fails the check, in the order of the failures
// `check_allocation` reports.
bool fails(const vrk_compiler::Allocation& allocation, std::span<const TileStaticRanges> ranges) {
  const auto end = vrk_base::checked_add(allocation.address, allocation.size);
  if (!end || allocation.tile >= ranges.size()) return true;
  const TileStaticRanges& tile = ranges[allocation.tile];
  return tile.program_overflow || overlaps(tile, allocation.address, *end);
}

Result<void> check_allocation(const vrk_compiler::Allocation& allocation, std::span<const TileStaticObjects> tiles,
                              std::span<const TileStaticRanges> ranges) {
  const auto end = vrk_base::checked_add(allocation.address, allocation.size);
  if (!end) return std::unexpected(vrk_base::Error("allocation address overflow"));
  if (allocation.tile >= tiles.size())
    return std::unexpected(vrk_base::Error("allocation tile exceeds schedule tile count"));
  const TileStaticRanges& tile_ranges = ranges[allocation.tile];
  if (tile_ranges.program_overflow)
    return std::unexpected(vrk_base::Error("generated tile program address overflow"));
  if (!overlaps(tile_ranges, allocation.address, *end)) return {};
  // The message names the plan region whichever static object was hit: log
  // readers match this text.
  return std::unexpected(vrk_base::Error(fmt::format(
      "static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}", kExchangePlanBase,
      tiles[allocation.tile].runtime_end, allocation.tensor.value, allocation.tile, allocation.address, *end)));
}

}  // namespace

Result<void> check_static_overlaps(std::span<const vrk_compiler::Allocation> allocations,
                                   std::span<const TileStaticObjects> tiles) {
  std::vector<TileStaticRanges> ranges(tiles.size());
  vrk_parallel::for_each(0, tiles.size(), [&](std::size_t i) { ranges[i] = static_ranges(tiles[i]); });
  const std::size_t first_failure = vrk_parallel::first_failing_index(
      allocations.size(), [&](std::size_t i) { return fails(allocations[i], ranges); });
  if (first_failure == allocations.size()) return {};
  return check_allocation(allocations[first_failure], tiles, ranges);
}

}  // namespace vrk_runtime
