// First fit for static data at any power-of-two alignment anywhere in tile
// memory; template data is placed with it.

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "support.hpp"
#include "vrk_package/application.hpp"

namespace vrk_runtime {

using packaging_detail::WideRange;

namespace packaging_detail {

// Returns the head, the exchange window, the plan range up to `runtime_end`, the extra ranges and
// the allocations in sorted order but not merged. Ranges may still overlap, and
// `data_region_base_in` copes with that by only ever moving its cursor forward.
std::vector<WideRange> data_region_reserved(std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
                                            std::span<const AddressRange> additional_reserved) {
  // The interleaved range is open to data here, and nothing is widened.
  std::vector<WideRange> reserved{{vrk_package::kTileMemoryBase, kReservedHeadEnd},
                                  {kExchangeWindowBase, kExchangeWindowLimit},
                                  {kExchangePlanBase, runtime_end}};
  append_ranges(reserved, additional_reserved);
  return with_allocation_ranges(std::move(reserved), allocation_ranges);
}

// First fit over two sorted lists: the cursor is the lowest aligned address not yet ruled out, and
// the first range that leaves room before its start ends the search. With alignment 0x100 and
// 0x200 bytes wanted, a cursor at 0x1000 meets [0x1100, 0x1300) and moves to 0x1300. If the next
// range starts at 0x1600, then 0x1300 + 0x200 fits below it and 0x1300 is returned.
Result<std::uint32_t> data_region_base_in(std::span<const WideRange> reserved, std::span<const AddressRange> more,
                                          std::uint16_t tile, std::uint32_t required_size, std::uint32_t alignment) {
  if (required_size == 0 || !std::has_single_bit(alignment))
    return vrk_base::failure("data region size must be nonzero and alignment must be a power of two");
  constexpr std::uint64_t memory_end = vrk_package::kTileMemoryEnd;

  std::uint64_t cursor = align_up<std::uint64_t>(vrk_package::kTileMemoryBase, alignment);
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
  // These totals feed only the failure message; the free total is held at UINT32_MAX at most.
  const auto count_gap = [&](std::uint64_t gap) {
    free_bytes = std::min<std::uint64_t>(free_bytes + gap, UINT32_MAX);
    largest = std::max(largest, gap);
  };
  // The two lists walked as their merge, in the order one sort of both
  // would give.
  std::size_t r = 0, m = 0;
  while (r < reserved.size() || m < more.size()) {
    WideRange range;
    // For equal ranges the one from `more` is taken first, which is the same order one sort of
    // both lists would give.
    if (m == more.size() || (r < reserved.size() && reserved[r] < WideRange{more[m].first, more[m].second})) {
      range = reserved[r++];
    } else {
      range = {more[m].first, more[m].second};
      ++m;
    }
    // This skips ranges wholly below the cursor, including overlapping ranges already passed, and
    // ranges at or past the end of tile memory.
    if (range.end <= cursor || range.start >= memory_end) continue;
    count_gap(range.start > cursor ? range.start - cursor : 0);
    const std::uint64_t candidate_end = cursor + required_size;
    if (candidate_end > UINT32_MAX) return vrk_base::failure("data region address overflow");
    if (candidate_end <= range.start) return static_cast<std::uint32_t>(cursor);
    cursor = align_up<std::uint64_t>(std::max(cursor, range.end), alignment);
  }
  // The space after the last reserved range, up to the end of tile memory, is the final candidate.
  count_gap(memory_end > cursor ? memory_end - cursor : 0);
  if (cursor + required_size <= memory_end) return static_cast<std::uint32_t>(cursor);
  return vrk_base::failure(
      fmt::format("no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
                  "{}-byte largest gap",
                  required_size, tile, free_bytes, largest));
}

}  // namespace packaging_detail

// Builds the tile's reserved list and searches it with no second list.
Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                                std::uint32_t runtime_end, std::uint32_t required_size,
                                                std::uint32_t alignment,
                                                std::span<const AddressRange> additional_reserved) {
  if (required_size == 0 || !std::has_single_bit(alignment))
    return vrk_base::failure("data region size must be nonzero and alignment must be a power of two");
  const std::vector<WideRange> reserved =
      packaging_detail::data_region_reserved(allocation_ranges, runtime_end, additional_reserved);
  return packaging_detail::data_region_base_in(reserved, {}, tile, required_size, alignment);
}

}  // namespace vrk_runtime
