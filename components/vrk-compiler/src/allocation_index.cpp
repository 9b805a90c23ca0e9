// The (tensor, tile) index over a schedule's allocations: counting sorts of
// the list by runs of tensor numbers on oneTBB's workers, then each run
// sorted by tile; the index is the same whatever the split.

#include "vrk_compiler/allocation_index.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

namespace {

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

// Chunks of the allocation list that one worker files: enough to keep the
// workers busy, few enough that each is a long sequential read.
constexpr std::size_t kIndexChunkAllocations = 65536;
constexpr std::size_t kMaxIndexChunks = 64;

// Runs `body(chunk, first, last)` over the chunks of [0, count) in parallel.
template <class Body>
void for_each_index_chunk(std::size_t count, std::size_t chunks, Body&& body) {
  vrk_parallel::for_each_range(0, chunks, {.grain = 1}, [&](vrk_parallel::Range range) {
    for (std::size_t c = range.begin(); c != range.end(); ++c) body(c, count * c / chunks, count * (c + 1) / chunks);
  });
}

IndexedAllocation indexed(const Allocation& allocation, std::uint32_t index) {
  IndexedAllocation filed{.index = index,
                          .address = allocation.address,
                          .tile = allocation.tile,
                          .filled_by_ = 0,
                          .live_from_ = 0,
                          .live_until_ = 0};
  if (!allocation.kind.is_exchange_staging()) return filed;
  constexpr std::size_t kKeptBelow = 0x7FFF;  // numbers in 15 bits
  const std::size_t phase = allocation.kind.phase();
  const bool open = allocation.live_until == kOpenLifetime;
  filed.filled_by_ = IndexedAllocation::kStaging;
  if (phase < kKeptBelow && allocation.live_from < kKeptBelow && (open || allocation.live_until < kKeptBelow)) {
    filed.filled_by_ |= static_cast<std::uint16_t>(phase);
    filed.live_from_ = static_cast<std::uint16_t>(IndexedAllocation::kKept | allocation.live_from);
    filed.live_until_ = open ? IndexedAllocation::kOpenEnd : static_cast<std::uint16_t>(allocation.live_until);
  }
  return filed;
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  const std::size_t count = allocations.size();
  VRK_ASSERT(count < UINT32_MAX);
  const std::size_t chunks = std::clamp<std::size_t>(count / kIndexChunkAllocations, 1, kMaxIndexChunks);

  // A run of tensor numbers for each allocation or so: one number a run where
  // the numbers are dense, which keeps the directory no longer than the list.
  std::vector<std::uint32_t> chunk_highest(chunks, 0);
  for_each_index_chunk(count, chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) chunk_highest[c] = std::max(chunk_highest[c], allocations[i].tensor.value);
  });
  const std::uint32_t highest = count == 0 ? 0 : *std::ranges::max_element(chunk_highest);
  while ((std::size_t{highest} >> shift_) > 2 * count + 64) ++shift_;
  const std::size_t runs = count == 0 ? 0 : (std::size_t{highest} >> shift_) + 1;

  // Filed in two steps, neither of which races. First by bands of runs, a
  // counting sort over chunks of the list in which each chunk's allocations
  // of a band come after those of the chunks before it, so that every band
  // holds its allocations in index order. Then each band, small enough to
  // stay in cache, by run (keeping that order) and within a run by tile.
  constexpr unsigned kBandShift = 8;
  const std::size_t bands = (runs + (std::size_t{1} << kBandShift) - 1) >> kBandShift;
  const auto run_of = [&](const Allocation& allocation) { return std::size_t{allocation.tensor.value >> shift_}; };
  // `at[c * bands + b]` counts chunk c's allocations in band b, then becomes
  // where the next of them is filed.
  std::vector<std::uint32_t> at(chunks * bands, 0);
  for_each_index_chunk(count, chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
    std::uint32_t* counts = at.data() + c * bands;
    for (std::size_t i = first; i < last; ++i) ++counts[run_of(allocations[i]) >> kBandShift];
  });
  std::vector<std::uint32_t> band_start(bands + 1, 0);
  std::uint32_t placed = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    band_start[b] = placed;
    for (std::size_t c = 0; c < chunks; ++c) placed += std::exchange(at[c * bands + b], placed);
  }
  band_start[bands] = placed;
  filed_ = std::make_unique_for_overwrite<IndexedAllocation[]>(count);
  vrk_base::advise_huge_pages(filed_.get(), count * sizeof(IndexedAllocation));
  // The run of each filed allocation within its band, while filing.
  static_assert(kBandShift <= 8, "a run's place in its band fits in a byte");
  const auto filed_run = std::make_unique_for_overwrite<std::uint8_t[]>(count);
  vrk_base::advise_huge_pages(filed_run.get(), count);
  for_each_index_chunk(count, chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
    std::uint32_t* next_place = at.data() + c * bands;
    for (std::size_t i = first; i < last; ++i) {
      const std::size_t run = run_of(allocations[i]);
      const std::uint32_t place = next_place[run >> kBandShift]++;
      filed_[place] = indexed(allocations[i], static_cast<std::uint32_t>(i));
      filed_run[place] = static_cast<std::uint8_t>(run & ((std::size_t{1} << kBandShift) - 1));
    }
  });

  vrk_base::reserve_with_huge_pages(run_start_, runs + 1);
  run_start_.assign(runs + 1, 0);
  run_start_[runs] = static_cast<std::uint32_t>(count);
  // A run of one tensor number needs no tensor compared; others read it from the list.
  const auto filing_order = [&](const IndexedAllocation& a, const IndexedAllocation& b) {
    if (shift_ != 0) {
      const TensorId x = allocations[a.index].tensor;
      const TensorId y = allocations[b.index].tensor;
      if (x != y) return x < y;
    }
    return a.tile != b.tile ? a.tile < b.tile : a.index < b.index;
  };
  vrk_parallel::for_each_range(0, bands, [&](vrk_parallel::Range range) {
    std::vector<IndexedAllocation> band;
    std::vector<std::uint32_t> next_place;
    for (std::size_t b = range.begin(); b != range.end(); ++b) {
      const std::size_t first_run = b << kBandShift;
      const std::size_t last_run = std::min(runs, first_run + (std::size_t{1} << kBandShift));
      const std::uint32_t begin = band_start[b];
      const std::uint32_t end = band_start[b + 1];
      next_place.assign(last_run - first_run, 0);
      for (std::uint32_t k = begin; k < end; ++k) ++next_place[filed_run[k]];
      std::uint32_t run_place = begin;
      for (std::size_t r = first_run; r < last_run; ++r) {
        run_start_[r] = run_place;
        run_place += std::exchange(next_place[r - first_run], run_place);
      }
      band.assign(filed_.get() + begin, filed_.get() + end);
      for (std::uint32_t k = begin; k < end; ++k) filed_[next_place[filed_run[k]]++] = band[k - begin];
      for (std::size_t r = first_run; r < last_run; ++r) {
        const std::uint32_t run_end = r + 1 < last_run ? run_start_[r + 1] : end;
        std::sort(filed_.get() + run_start_[r], filed_.get() + run_end, filing_order);
      }
    }
  });
}

std::span<const IndexedAllocation> AllocationIndex::filed(TensorId tensor) const noexcept {
  const std::size_t run = tensor.value >> shift_;
  if (run + 1 >= run_start_.size()) return {};
  const std::span<const IndexedAllocation> all(filed_.get() + run_start_[run], filed_.get() + run_start_[run + 1]);
  if (shift_ == 0) return all;
  const auto [first, last] = std::ranges::equal_range(
      all, tensor, {}, [&](const IndexedAllocation& filed) { return allocations_[filed.index].tensor; });
  return {first, last};
}

std::span<const IndexedAllocation> AllocationIndex::filed(TensorId tensor, std::uint16_t tile) const noexcept {
  const std::span<const IndexedAllocation> all = filed(tensor);
  // Most tensors lie on a few tiles: a scan beats a search there.
  const IndexedAllocation* first = all.data();
  const IndexedAllocation* const end = all.data() + all.size();
  if (all.size() > 16) {
    first += std::ranges::lower_bound(all, tile, {}, &IndexedAllocation::tile) - all.begin();
  } else {
    while (first != end && first->tile < tile) ++first;
  }
  const IndexedAllocation* last = first;
  while (last != end && last->tile == tile) ++last;
  return {first, last};
}

CompileResult<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const IndexedAllocation& allocation : filed(tensor, tile)) {
    if (!allocation.staging()) return allocation.address;
  }
  return missing_home(tensor, tile);
}

CompileResult<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                    std::size_t compute_phase) const {
  // One walk: the first home is remembered on the way.
  const IndexedAllocation* home = nullptr;
  for (const IndexedAllocation& allocation : filed(tensor, tile)) {
    if (allocation.staging()) {
      const auto [live_from, live_until] = lifetime(allocation);
      if (live_from < compute_phase && compute_phase <= live_until) return allocation.address;
    } else if (home == nullptr) {
      home = &allocation;
    }
  }
  if (home != nullptr) return home->address;
  return missing_home(tensor, tile);
}

}  // namespace vrk_compiler
