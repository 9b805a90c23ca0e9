// Every allocation's byte range grouped by tile, built by fixed blocks of
// allocations on oneTBB's workers, each tile's then sorted and merged.

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "package_stages.hpp"
#include "support.hpp"
#include "vrk_runtime/tile_memory.hpp"

namespace vrk_runtime::packaging_detail {

namespace {

// Allocations per block: fixed, so what each block writes never depends on
// the workers.
constexpr std::size_t kRangeBlock = 1 << 16;
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

}  // namespace

Result<std::vector<std::vector<AddressRange>>> allocation_ranges_by_tile(
    std::span<const vrk_compiler::Allocation> allocations, std::size_t tile_count) {
  const std::size_t blocks = (allocations.size() + kRangeBlock - 1) / kRangeBlock;
  const auto block_range = [&](std::size_t block) {
    return std::pair{block * kRangeBlock, std::min(allocations.size(), (block + 1) * kRangeBlock)};
  };
  // Per block: its first failing allocation, then its count of each tile,
  // which becomes where its run of each tile's list starts.
  std::vector<std::size_t> failures(blocks, kNoFailure);
  std::vector<std::vector<std::size_t>> runs(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    std::vector<std::size_t>& counts = runs[block];
    counts.assign(tile_count, 0);
    const auto [first, last] = block_range(block);
    for (std::size_t i = first; i < last; ++i) {
      const vrk_compiler::Allocation& allocation = allocations[i];
      if (allocation.tile >= tile_count || !allocation_range(allocation)) {
        failures[block] = i;
        return;
      }
      ++counts[allocation.tile];
    }
  });
  for (const std::size_t failure : failures) {
    if (failure == kNoFailure) continue;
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
  tbb::parallel_for(std::size_t{0}, tile_count, [&](std::size_t t) { ranges[t].resize(totals[t]); });
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
    std::vector<std::size_t>& cursor = runs[block];
    const auto [first, last] = block_range(block);
    for (std::size_t i = first; i < last; ++i) {
      const vrk_compiler::Allocation& allocation = allocations[i];
      ranges[allocation.tile][cursor[allocation.tile]++] = {allocation.address, allocation.address + allocation.size};
    }
  });
  tbb::parallel_for(std::size_t{0}, tile_count, [&](std::size_t t) { ranges[t] = sort_and_merge(std::move(ranges[t])); });
  return ranges;
}

}  // namespace vrk_runtime::packaging_detail
