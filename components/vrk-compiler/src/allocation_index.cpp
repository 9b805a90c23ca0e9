// The (tensor, tile) index over a schedule's allocations: the allocations are
// filed by tile in index order (a counting sort over chunks of the list), then
// each tile gets its own hash table of chains. Both stages run on oneTBB's
// workers and give the same index whatever the split.

#include "vrk_compiler/allocation_index.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"

namespace vrk_compiler {

namespace {

using Link = std::uint32_t;
constexpr Link kNoLink = AllocationCandidates::kNoLink;

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

// Fibonacci hashing: the product's top half, scaled to the table's length.
std::size_t home_slot(TensorId tensor, std::size_t length) noexcept {
  const std::uint64_t mixed = (std::uint64_t{tensor.value} * 0x9E3779B97F4A7C15ull) >> 32;
  return static_cast<std::size_t>((mixed * length) >> 32);
}

// Chunks of the allocation list that one worker counts and files: enough to
// keep the workers busy, few enough that their per-tile counts stay small.
constexpr std::size_t kIndexChunkAllocations = 65536;
constexpr std::size_t kMaxIndexChunks = 64;

// Runs `body(chunk, first, last)` over the chunks of [0, count) in parallel.
template <class Body>
void for_each_index_chunk(std::size_t count, std::size_t chunks, Body&& body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t c = range.begin(); c != range.end(); ++c) body(c, count * c / chunks, count * (c + 1) / chunks);
  });
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  const std::size_t count = allocations.size();
  VRK_ASSERT(count < kNoLink);
  // The arrays take tens of megabytes for a full-size schedule: fresh memory
  // in huge pages faults far less.
  vrk_base::reserve_with_huge_pages(next_, count);
  next_.assign(count, kNoLink);
  const std::size_t chunks = std::clamp<std::size_t>(count / kIndexChunkAllocations, 1, kMaxIndexChunks);

  // The tiles that hold allocations: 0 up to the highest.
  std::vector<std::uint16_t> chunk_highest(chunks, 0);
  for_each_index_chunk(count, chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) chunk_highest[c] = std::max(chunk_highest[c], allocations[i].tile);
  });
  const std::size_t tiles = count == 0 ? 0 : std::size_t{*std::ranges::max_element(chunk_highest)} + 1;

  // Counting sort by tile. `at[c * tiles + t]` counts chunk c's allocations on
  // tile t, then becomes where the next of them is filed: tile by tile, and
  // within a tile chunk by chunk, so every tile's list ascends.
  std::vector<Link> at(chunks * tiles, 0);
  for_each_index_chunk(count, chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
    Link* counts = at.data() + c * tiles;
    for (std::size_t i = first; i < last; ++i) ++counts[allocations[i].tile];
  });
  std::vector<std::size_t> filed_start(tiles + 1, 0);
  Link filed = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    filed_start[t] = filed;
    for (std::size_t c = 0; c < chunks; ++c) filed += std::exchange(at[c * tiles + t], filed);
  }
  filed_start[tiles] = filed;
  std::vector<Link> by_tile;
  vrk_base::reserve_with_huge_pages(by_tile, count);
  by_tile.resize(count);
  for_each_index_chunk(count, chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
    Link* next_position = at.data() + c * tiles;
    for (std::size_t i = first; i < last; ++i) by_tile[next_position[allocations[i].tile]++] = static_cast<Link>(i);
  });

  // Per tile a table twice as long as its allocations, filled from its last
  // allocation to its first so that each chain ends at its lowest index and
  // ascends.
  table_start_.assign(tiles + 1, 0);
  for (std::size_t t = 0; t < tiles; ++t) table_start_[t + 1] = table_start_[t] + 2 * (filed_start[t + 1] - filed_start[t]);
  // Table lengths stay below 2^32, which slot_of's scaling needs.
  VRK_ASSERT(table_start_[tiles] <= UINT32_MAX);
  vrk_base::reserve_with_huge_pages(slots_, table_start_[tiles]);
  slots_.resize(table_start_[tiles]);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tiles), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t t = range.begin(); t != range.end(); ++t) {
      for (std::size_t k = filed_start[t + 1]; k-- > filed_start[t];) {
        const Link i = by_tile[k];
        Slot& slot = slots_[slot_of(allocations[i].tensor, static_cast<std::uint16_t>(t))];
        next_[i] = slot.first;
        slot = Slot{i, allocations[i].tensor.value};
      }
    }
  });
}

std::size_t AllocationIndex::slot_of(TensorId tensor, std::uint16_t tile) const noexcept {
  const std::size_t base = table_start_[tile];
  const std::size_t length = table_start_[tile + 1] - base;
  for (std::size_t slot = home_slot(tensor, length);; slot = slot + 1 == length ? 0 : slot + 1) {
    const Slot& held = slots_[base + slot];
    if (held.first == kNoLink || held.tensor == tensor.value) return base + slot;
  }
}

std::size_t AllocationIndex::probe_start(TensorId tensor, std::uint16_t tile) const noexcept {
  if (std::size_t{tile} + 1 >= table_start_.size() || table_start_[tile] == table_start_[tile + 1]) {
    return kNoAllocation;
  }
  return table_start_[tile] + home_slot(tensor, table_start_[tile + 1] - table_start_[tile]);
}

void AllocationIndex::prefetch_slot(TensorId tensor, std::uint16_t tile) const noexcept {
  if (const std::size_t slot = probe_start(tensor, tile); slot != kNoAllocation) __builtin_prefetch(&slots_[slot]);
}

void AllocationIndex::prefetch_first(TensorId tensor, std::uint16_t tile) const noexcept {
  // The probe's first slot mostly holds the pair's own chain; where it holds
  // another's, the fetch is only wasted.
  if (const std::size_t slot = probe_start(tensor, tile); slot != kNoAllocation && slots_[slot].first != kNoLink) {
    __builtin_prefetch(&allocations_[slots_[slot].first]);
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  if (std::size_t{tile} + 1 >= table_start_.size() || table_start_[tile] == table_start_[tile + 1]) {
    return AllocationCandidates(allocations_, next_, kNoLink);
  }
  return AllocationCandidates(allocations_, next_, slots_[slot_of(tensor, tile)].first);
}

CompileResult<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return allocation.address;
  }
  return missing_home(tensor, tile);
}

CompileResult<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                    std::size_t compute_phase) const {
  // One walk: the first home is remembered on the way.
  const Allocation* home = nullptr;
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging()) {
      if (allocation.live_from < compute_phase && compute_phase <= allocation.live_until) return allocation.address;
    } else if (home == nullptr) {
      home = &allocation;
    }
  }
  if (home != nullptr) return home->address;
  return missing_home(tensor, tile);
}

}  // namespace vrk_compiler
