// Best-fit packing of host objects into a tile's free gaps, largest object
// first, for data anywhere free and for code in the executable regions.

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "support.hpp"
#include "vrk_package/application.hpp"

namespace vrk_runtime {

using packaging_detail::WideRange;

namespace packaging_detail {

// Sorts by start, then end, and joins ranges that overlap or touch, so [0x10, 0x20) and [0x20,
// 0x30) become [0x10, 0x30). An empty list stays empty.
std::vector<AddressRange> sort_and_merge(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> merged;
  for (const AddressRange& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, range.second);
    else
      merged.push_back(range);
  }
  return merged;
}

// Returns both lists together in sorted order, without merging. A sorted allocation list is merged
// linearly with the sorted own ranges; an unsorted one is appended and the whole list sorted.
std::vector<WideRange> with_allocation_ranges(std::vector<WideRange> ranges,
                                              std::span<const AddressRange> allocation_ranges) {
  if (!std::ranges::is_sorted(allocation_ranges)) {
    append_ranges(ranges, allocation_ranges);
    std::sort(ranges.begin(), ranges.end());
    return ranges;
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<WideRange> merged;
  merged.reserve(ranges.size() + allocation_ranges.size());
  auto own = ranges.begin();
  for (const auto& [start, end] : allocation_ranges) {
    const WideRange allocation{start, end};
    // An own range goes first only when strictly less, so an equal pair puts the allocation first,
    // as a full sort of both would.
    for (; own != ranges.end() && *own < allocation; ++own) merged.push_back(*own);
    merged.push_back(allocation);
  }
  merged.insert(merged.end(), own, ranges.end());
  return merged;
}

}  // namespace packaging_detail

// Best fit, largest object first: each object takes the gap where, aligned to
// `kGapObjectAlignment`, it leaves the fewest bytes, and ties go to the earliest gap. A 0xF0-byte
// object with aligned gaps [0x100, 0x400) and [0x800, 0x900) leaves 0x210 and 0x10, so it goes to
// 0x800. The gaps need not be sorted.
Result<PackedObjects> pack_objects_in_gaps(std::uint16_t tile, std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps, std::string_view description) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(objects.size());
  for (const auto& [start, end] : objects) {
    // A range that ends before it starts has no size.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t size,
                         vrk_base::narrow_or_error<std::uint32_t>(std::int64_t{end} - std::int64_t{start}));
    sizes.push_back(size);
  }
  std::vector<std::size_t> order(objects.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so objects of equal size keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

  PackedObjects packed;
  for (const std::size_t index : order) {
    const std::uint64_t size = sizes[index];
    std::optional<std::size_t> chosen;
    std::uint64_t chosen_address = 0;
    std::uint64_t chosen_leftover = 0;
    for (std::size_t g = 0; g < gaps.size(); ++g) {
      const std::uint64_t address = align_up<std::uint64_t>(gaps[g].first, kGapObjectAlignment);
      const std::uint64_t end = address + size;
      if (end > UINT32_MAX || end > gaps[g].second) continue;
      const std::uint64_t leftover = gaps[g].second - end;
      if (!chosen || leftover < chosen_leftover) {
        chosen = g;
        chosen_address = address;
        chosen_leftover = leftover;
      }
    }
    if (!chosen) {
      // Measured on the gaps as earlier objects left them, not on the free space at the start.
      std::uint64_t free_bytes = 0;
      std::uint64_t largest = 0;
      for (const auto& [start, end] : gaps) {
        const std::uint64_t length = end > start ? end - start : 0;
        free_bytes += length;
        largest = std::max(largest, length);
      }
      return vrk_base::failure(
          fmt::format("no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, {}-byte largest gap",
                      size, description, tile, free_bytes, largest));
    }
    const auto address = static_cast<std::uint32_t>(chosen_address);
    const auto end = static_cast<std::uint32_t>(chosen_address + size);
    // The alignment padding in front of the object is not offered again.
    gaps[*chosen].first = end;
    // Keyed by the object's original start; a later object with the same start replaces the
    // earlier entry.
    packed.relocations.insert_or_assign(objects[index].first, address);
    packed.occupied.emplace_back(address, end);
  }
  // Objects placed next to each other in one gap join into a single occupied range.
  packed.occupied = packaging_detail::sort_and_merge(std::move(packed.occupied));
  return packed;
}

// Builds the tile's free data gaps, each starting on a `kGapObjectAlignment` boundary, between the
// head, exchange window, runtime range, optional interleaved range, extra ranges and allocations.
// It then best-fit packs the objects into those gaps.
Result<PackedObjects> pack_data_objects_for_tile(std::span<const AddressRange> allocation_ranges,
                                                 std::uint16_t tile, std::uint32_t runtime_end,
                                                 std::span<const AddressRange> objects, bool allow_interleaved,
                                                 std::span<const AddressRange> additional_reserved) {
  std::vector<WideRange> reserved{{vrk_package::kTileMemoryBase, kReservedHeadEnd},
                                  {kExchangeWindowBase, kExchangeWindowLimit},
                                  {kExchangePlanBase, runtime_end}};
  if (!allow_interleaved) reserved.push_back({kInterleavedBase, kInterleavedLimit});
  packaging_detail::append_ranges(reserved, additional_reserved);
  reserved = packaging_detail::with_allocation_ranges(std::move(reserved), allocation_ranges);

  std::vector<AddressRange> gaps;
  std::uint64_t cursor = vrk_package::kTileMemoryBase;
  for (const WideRange& range : reserved) {
    if (range.end <= cursor || range.start >= vrk_package::kTileMemoryEnd) continue;
    const std::uint64_t gap_start = align_up<std::uint64_t>(cursor, kGapObjectAlignment);
    if (gap_start < range.start)
      gaps.emplace_back(static_cast<std::uint32_t>(gap_start), static_cast<std::uint32_t>(range.start));
    // The cursor only moves forward, so a range lying inside one already passed leaves no false
    // gap.
    cursor = std::max(cursor, range.end);
  }
  const std::uint64_t last = align_up<std::uint64_t>(cursor, kGapObjectAlignment);
  if (last < vrk_package::kTileMemoryEnd)
    gaps.emplace_back(static_cast<std::uint32_t>(last), vrk_package::kTileMemoryEnd);
  return pack_objects_in_gaps(tile, objects, std::move(gaps), "static data");
}

// Packs code objects into the free executable regions plus `additional_available`, which are
// offered as they are. Besides the exact occupied ranges, it returns those ranges widened to whole
// granules and merged, so two objects in one granule give one element.
Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available) {
  std::vector<AddressRange> gaps = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  gaps.insert(gaps.end(), additional_available.begin(), additional_available.end());
  VRK_ASSIGN_OR_RETURN(PackedObjects packed, pack_objects_in_gaps(tile, objects, std::move(gaps), "static executable"));

  std::vector<AddressRange> elements;
  elements.reserve(packed.occupied.size());
  for (const auto& [start, end] : packed.occupied) {
    // Clamped only for a range in the top granule of the address space.
    const std::uint64_t wide_end = align_up<std::uint64_t>(end, kExecutableGranule);
    elements.emplace_back(align_down(start, kExecutableGranule),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(wide_end, UINT32_MAX)));
  }
  return PackedExecutableObjects{std::move(packed.relocations), std::move(packed.occupied),
                                 packaging_detail::sort_and_merge(std::move(elements))};
}

}  // namespace vrk_runtime
