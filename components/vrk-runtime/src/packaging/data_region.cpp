// First fit for static data at any power-of-two alignment anywhere in tile
// memory; template data is placed with it.

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "support.hpp"
#include "vrk_package/application.hpp"

namespace vrk_runtime {

using packaging_detail::WideRange;

// Walks the reserved ranges in order with a cursor kept aligned, returning the cursor once
// required_size bytes end at or before the next range's start; otherwise the cursor moves past the
// range end and is aligned again. Example: alignment 16, cursor 0x100, 16 bytes needed, next range
// 0x108..0x200: 0x110 > 0x108, so the cursor becomes 0x200.
Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                                std::uint32_t runtime_end, std::uint32_t required_size,
                                                std::uint32_t alignment,
                                                std::span<const AddressRange> additional_reserved) {
  // has_single_bit(0) is false, so an alignment of 0 fails here as well.
  if (required_size == 0 || !std::has_single_bit(alignment))
    return packaging_detail::fail("data region size must be nonzero and alignment must be a power of two");
  constexpr std::uint64_t memory_end = vrk_package::kTileMemoryEnd;

  // The interleaved range is open to data here, and nothing is widened.
  std::vector<WideRange> reserved{{vrk_package::kTileMemoryBase, kReservedHeadEnd},
                                  {kExchangeWindowBase, kExchangeWindowLimit},
                                  {kExchangePlanBase, runtime_end}};
  packaging_detail::append_ranges(reserved, additional_reserved);
  reserved = packaging_detail::with_allocation_ranges(std::move(reserved), allocation_ranges);

  std::uint64_t cursor = align_up<std::uint64_t>(vrk_package::kTileMemoryBase, alignment);
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
  // Both tallies feed only the failure message; free_bytes saturates at UINT32_MAX.
  const auto count_gap = [&](std::uint64_t gap) {
    free_bytes = std::min<std::uint64_t>(free_bytes + gap, UINT32_MAX);
    largest = std::max(largest, gap);
  };
  for (const WideRange& range : reserved) {
    // Ranges wholly below the cursor, or starting at or past memory_end, cannot limit placement.
    if (range.end <= cursor || range.start >= memory_end) continue;
    count_gap(range.start > cursor ? range.start - cursor : 0);
    const std::uint64_t candidate_end = cursor + required_size;
    // Addresses are returned as 32 bits, so a candidate ending past UINT32_MAX fails even if
    // memory_end is larger.
    if (candidate_end > UINT32_MAX) return packaging_detail::fail("data region address overflow");
    if (candidate_end <= range.start) return static_cast<std::uint32_t>(cursor);
    cursor = align_up<std::uint64_t>(std::max(cursor, range.end), alignment);
  }
  // The space from the cursor to memory_end is the last candidate gap.
  count_gap(memory_end > cursor ? memory_end - cursor : 0);
  if (cursor + required_size <= memory_end) return static_cast<std::uint32_t>(cursor);
  return packaging_detail::fail(
      fmt::format("no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
                  "{}-byte largest gap",
                  required_size, tile, free_bytes, largest));
}

}  // namespace vrk_runtime
