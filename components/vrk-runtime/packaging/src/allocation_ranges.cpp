// Every allocation's byte range grouped by tile, built by fixed blocks of
// allocations on oneTBB's workers, each tile's then sorted and merged.

#include <algorithm>
#include <bit>

#include "package_stages.hpp"
#include "support.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/address_ranges.hpp"

namespace vrk_runtime::packaging_detail {

namespace {

// Allocations per block: fixed, so what each block writes never depends on
// the workers.
constexpr std::size_t kRangeBlock = 1 << 16;

// Below this many ranges a tile's list is sorted as it is.
constexpr std::size_t kDistinctRangesFrom = 64;
constexpr std::uint64_t kNoRange = ~std::uint64_t{0};

// A tile's ranges as `sort_and_merge` gives them. Its thousands of
// allocations reuse a few hundred ranges, and a range met again changes
// nothing in the merge: the distinct ones are found first, in an
// open-addressing table of (start, end) keys that `table` keeps from one
// tile to the next, and only they are sorted. The one key that the table
// uses for a free slot, [0xFFFFFFFF, 0xFFFFFFFF), is kept apart.
std::vector<AddressRange> distinct_sorted_and_merged(std::vector<AddressRange> ranges,
                                                     std::vector<std::uint64_t>& table) {
  if (ranges.size() < kDistinctRangesFrom) return sort_and_merge(std::move(ranges));
  const int bits = std::bit_width(ranges.size() * 2 - 1);
  table.assign(std::size_t{1} << bits, kNoRange);
  const std::size_t mask = table.size() - 1;
  std::vector<std::uint64_t> keys;
  bool free_slot_key = false;
  for (const auto& [start, end] : ranges) {
    const std::uint64_t key = std::uint64_t{start} << 32 | end;
    if (key == kNoRange) {
      free_slot_key = true;
      continue;
    }
    // Fibonacci hashing: the top bits of the product.
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits));
    while (table[slot] != kNoRange && table[slot] != key) slot = (slot + 1) & mask;
    if (table[slot] == kNoRange) {
      table[slot] = key;
      keys.push_back(key);
    }
  }
  if (free_slot_key) keys.push_back(kNoRange);
  std::ranges::sort(keys);
  ranges.clear();
  for (const std::uint64_t key : keys) {
    const AddressRange range{static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)};
    if (!ranges.empty() && range.first <= ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, range.second);
    else
      ranges.push_back(range);
  }
  ranges.shrink_to_fit();
  return ranges;
}

}  // namespace

Result<std::vector<std::vector<AddressRange>>> allocation_ranges_by_tile(
    std::span<const vrk_compiler::Allocation> allocations, std::size_t tile_count) {
  const vrk_parallel::Blocks blocks{.count = allocations.size(), .block = kRangeBlock};
  // Per block: its count of each tile, which becomes where its run of each
  // tile's list starts.
  std::vector<std::vector<std::size_t>> runs(blocks.size());
  const std::size_t failure = vrk_parallel::scan_blocks(
      blocks, [&](std::size_t block, vrk_parallel::Range range) -> std::optional<std::size_t> {
        std::vector<std::size_t>& counts = runs[block];
        counts.assign(tile_count, 0);
        for (const std::size_t i : range.indices()) {
          const vrk_compiler::Allocation& allocation = allocations[i];
          if (allocation.tile >= tile_count || !allocation_range(allocation)) return i;
          ++counts[allocation.tile];
        }
        return std::nullopt;
      });
  if (failure < allocations.size()) {
    if (allocations[failure].tile >= tile_count)
      return std::unexpected(vrk_base::Error("allocation tile exceeds schedule tile count"));
    return std::unexpected(allocation_range(allocations[failure]).error());
  }

  std::vector<std::size_t> totals(tile_count, 0);
  for (std::vector<std::size_t>& counts : runs)
    for (std::size_t t = 0; t < tile_count; ++t) {
      const std::size_t count = counts[t];
      counts[t] = totals[t];
      totals[t] += count;
    }
  std::vector<std::vector<AddressRange>> ranges(tile_count);
  vrk_parallel::for_each(0, tile_count, [&](std::size_t t) { ranges[t].resize(totals[t]); });
  vrk_parallel::for_each(0, blocks.size(), [&](std::size_t block) {
    std::vector<std::size_t>& cursor = runs[block];
    for (const std::size_t i : blocks[block].indices()) {
      const vrk_compiler::Allocation& allocation = allocations[i];
      ranges[allocation.tile][cursor[allocation.tile]++] = {allocation.address, allocation.address + allocation.size};
    }
  });
  vrk_parallel::for_each_range(0, tile_count, [&](vrk_parallel::Range tiles) {
    std::vector<std::uint64_t> table;
    for (std::size_t t = tiles.begin(); t != tiles.end(); ++t)
      ranges[t] = distinct_sorted_and_merged(std::move(ranges[t]), table);
  });
  return ranges;
}

}  // namespace vrk_runtime::packaging_detail
