// The overlap check of every tensor allocation against its tile's static
// objects, spread over oneTBB's workers.

#include "vrk_runtime/packaging/overlap_check.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <limits>

#include "vrk_base/checked.hpp"
#include "vrk_runtime/tile_memory.hpp"

namespace vrk_runtime {

namespace {

// Succeeds only when the allocation's bytes [address, address + size) touch none of its tile's
// static objects: the linked image's segments, the generated program, the plan region, the host
// runtime ranges and the template record ranges. An end that overflows is reported before an
// out-of-range tile is.
Result<void> check_allocation(const vrk_compiler::Allocation& allocation, std::span<const TileStaticObjects> tiles) {
  const auto end = vrk_base::checked_add(allocation.address, allocation.size);
  if (!end) return std::unexpected(vrk_base::Error("allocation address overflow"));
  if (allocation.tile >= tiles.size())
    return std::unexpected(vrk_base::Error("allocation tile exceeds schedule tile count"));
  const TileStaticObjects& tile = tiles[allocation.tile];
  const auto program_length = vrk_base::narrow<std::uint32_t>(tile.program_bytes);
  const auto program_end = program_length ? vrk_base::checked_add(tile.program_base, *program_length) : std::nullopt;
  if (!program_end) return std::unexpected(vrk_base::Error("generated tile program address overflow"));

  // This is a half-open overlap test done in 64 bits, so a segment end near the top cannot wrap.
  // For example, an allocation at 0x100..0x200 does not hit an object at 0x200..0x280, because
  // 0x200 < 0x200 is false.
  const auto hits = [&](std::uint64_t start, std::uint64_t stop) {
    return allocation.address < stop && start < *end;
  };
  bool overlap = false;
  if (tile.image)
    for (const vrk_elf::LinkedSegment& segment : tile.image->segments)
      overlap = overlap || hits(segment.address, std::uint64_t{segment.address} + segment.size);
  // The plan region is the single range kExchangePlanBase..runtime_end; when runtime_end is at or
  // below the base, it can never be hit.
  overlap = overlap || hits(tile.program_base, *program_end) || hits(kExchangePlanBase, tile.runtime_end);
  for (const auto& [start, stop] : tile.host_runtime_ranges) overlap = overlap || hits(start, stop);
  for (const auto& [start, stop] : tile.template_record_ranges) overlap = overlap || hits(start, stop);
  if (!overlap) return {};
  // The message names the plan region whichever static object was hit: log
  // readers match this text.
  return std::unexpected(vrk_base::Error(fmt::format(
      "static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}", kExchangePlanBase,
      tile.runtime_end, allocation.tensor.value, allocation.tile, allocation.address, *end)));
}

}  // namespace

// The parallel pass carries only an index, so the failing allocation is checked again serially to
// rebuild its error message. The result is the error of the lowest-index failing allocation, the
// same one a serial loop would return.
Result<void> check_static_overlaps(std::span<const vrk_compiler::Allocation> allocations,
                                   std::span<const TileStaticObjects> tiles) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t first_failure = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, allocations.size()), kNone,
      [&](const tbb::blocked_range<std::size_t>& range, std::size_t found) {
        // A chunk scans in ascending order and stops at `found`, so any index it returns is lower
        // than the best one it was given.
        for (std::size_t i = range.begin(); i != range.end() && i < found; ++i)
          if (!check_allocation(allocations[i], tiles)) return i;
        return found;
      },
      [](std::size_t left, std::size_t right) { return std::min(left, right); });
  // kNone is also the identity, so an empty allocation list succeeds.
  if (first_failure == kNone) return {};
  return check_allocation(allocations[first_failure], tiles);
}

}  // namespace vrk_runtime
