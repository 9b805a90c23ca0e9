#pragma once

// What the packaging stages share: the allocation ranges by tile and the
// per-tile parallel loops.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"

namespace vrk_runtime::packaging_detail {

// Every allocation's [address, end) on its tile, each tile's sorted and
// merged (`sort_and_merge`): the placers only ask which bytes some
// allocation holds, and a tile's thousands of allocations reuse a few
// hundred ranges. An empty range stays where no other range reaches, where
// it still divides a gap as it would among all the ranges. The first
// allocation (in schedule order) off the tiles or past 32 bits fails the
// call: "allocation tile exceeds schedule tile count" or "allocation
// address overflow".
Result<std::vector<std::vector<AddressRange>>> allocation_ranges_by_tile(
    std::span<const vrk_compiler::Allocation> allocations, std::size_t tile_count);

// `produce(i, scratch)` for every i below `count` on oneTBB's workers, each
// writing only its own slot, with one `Scratch` per chunk of indices a worker
// takes: buffers that one index leaves behind for the next to refill, so a
// stage does not allocate and fault in fresh memory per tile. Two running
// calls never share a `Scratch`. The values in index order, or the error of
// the lowest failing index, so the outcome never depends on scheduling.
template <class T, class Scratch, class Produce>
Result<std::vector<T>> parallel_indexed_with(std::size_t count, Produce&& produce) {
  // Results live in the vector, not in a local moved from: g++ 12 misreads
  // the destruction of a moved-from local `std::expected` as freeing a
  // non-heap object.
  std::vector<std::optional<Result<T>>> results(count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    Scratch scratch{};
    for (std::size_t i = range.begin(); i != range.end(); ++i) results[i].emplace(produce(i, scratch));
  });
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<T>& result = *results[i];
    if (!result) return std::unexpected(std::move(result.error()));
    out.push_back(std::move(*result));
  }
  return out;
}

// The same without scratch.
template <class T, class Produce>
Result<std::vector<T>> parallel_indexed(std::size_t count, Produce&& produce) {
  struct NoScratch {};
  return parallel_indexed_with<T, NoScratch>(count, [&](std::size_t i, NoScratch&) { return produce(i); });
}

// The lowest index below `count` for which `fails(i)` holds, `count` when
// none does, tried on oneTBB's workers: a check of many independent items
// reports the first failure in order whatever the threads. No index above
// one already found is tried.
template <class Fails>
std::size_t first_failing_index(std::size_t count, const Fails& fails) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, count), count,
      [&](const tbb::blocked_range<std::size_t>& range, std::size_t found) {
        for (std::size_t i = range.begin(); i != range.end() && i < found; ++i)
          if (fails(i)) return i;
        return found;
      },
      [](std::size_t left, std::size_t right) { return std::min(left, right); });
}

// Destroys every element of `items` on oneTBB's workers, a range of indices
// each, and leaves `items` empty: a full-size packaging's per-tile lists hold
// millions of small objects, which one thread takes seconds to free.
template <class T>
void release_indexed(std::vector<T>& items) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 8), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const T released = std::move(items[i]);
    }
  });
  items = {};
}

}  // namespace vrk_runtime::packaging_detail
