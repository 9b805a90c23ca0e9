#pragma once

// Parallel work for every product library: loops, reductions and sorts on
// oneTBB's workers, the checks that report the first failure in index order
// whatever the threads, work left running in the background, and values
// kept per thread and gathered afterwards. Per-thread scratch, safe when a
// waiting thread runs another task, is `Scratch` (`scratch.hpp`). Nothing
// outside this header calls oneTBB; the simulator's sweep keeps its own.
//
// Results never depend on the thread count: a loop writes only its own
// slots, a reduction joins with an operation that ignores grouping, and a
// check reports the lowest failing index. Every call here counts as one
// parallel region started by the calling thread (`regions_started`), which
// is how a timer knows whether a stage used the workers.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_unordered_map.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace vrk_parallel {

// How many parallel regions the calling thread has started through this
// header: a difference across a piece of work tells whether it used the
// workers.
std::size_t regions_started();

namespace detail {
void count_region();
}  // namespace detail

// A run of indices [begin, end) one worker takes.
struct Range {
  std::size_t first;
  std::size_t last;
  std::size_t begin() const { return first; }
  std::size_t end() const { return last; }
  std::size_t size() const { return last - first; }
  auto indices() const { return std::views::iota(first, last); }
};

// How [first, last) is cut into ranges: ranges are split while longer than
// `grain`; `exact` cuts them to `grain` exactly, where each range is a large
// piece of work of its own (oneTBB's simple partitioner) and stealing would
// not even them out.
struct Chunks {
  std::size_t grain = 1;
  bool exact = false;
};

// `body(i)` for every i in [first, last).
template <class Body>
void for_each(std::size_t first, std::size_t last, const Body& body) {
  detail::count_region();
  tbb::parallel_for(first, last, body);
}

// `body(i)` for i = first, first + step, ... below last.
template <class Body>
void for_each_step(std::size_t first, std::size_t last, std::size_t step, const Body& body) {
  detail::count_region();
  tbb::parallel_for(first, last, step, body);
}

// `body(range)` over [first, last) cut into ranges: for a loop whose body
// keeps something (a buffer, a cache) from one index to the next.
template <class Body>
void for_each_range(std::size_t first, std::size_t last, Chunks chunks, const Body& body) {
  detail::count_region();
  const auto run = [&](const tbb::blocked_range<std::size_t>& range) { body(Range{range.begin(), range.end()}); };
  const tbb::blocked_range<std::size_t> all(first, last, chunks.grain);
  if (chunks.exact) {
    tbb::parallel_for(all, run, tbb::simple_partitioner());
  } else {
    tbb::parallel_for(all, run);
  }
}

template <class Body>
void for_each_range(std::size_t first, std::size_t last, const Body& body) {
  for_each_range(first, last, Chunks{}, body);
}

// `accumulate(range, value)` over ranges of [first, last), each starting
// from `identity`, the values joined by `join`, which must not depend on
// how they are grouped (a maximum, a minimum, a sum of integers).
template <class T, class Accumulate, class Join>
T reduce(std::size_t first, std::size_t last, T identity, const Accumulate& accumulate, const Join& join,
         Chunks chunks = {}) {
  detail::count_region();
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(first, last, chunks.grain), std::move(identity),
      [&](const tbb::blocked_range<std::size_t>& range, T value) {
        return accumulate(Range{range.begin(), range.end()}, std::move(value));
      },
      join);
}

// Runs every function given, possibly at once, and returns when all have.
template <class... Work>
void invoke(Work&&... work) {
  detail::count_region();
  tbb::parallel_invoke(std::forward<Work>(work)...);
}

// Sorts [first, last) by `less`; like std::sort, not stable.
template <class Iterator, class Less = std::less<>>
void sort(Iterator first, Iterator last, const Less& less = {}) {
  detail::count_region();
  tbb::parallel_sort(first, last, less);
}

// The lowest index below `count` for which `fails(i, scratch)` holds,
// `count` when none does: a check of many independent items reports the
// first failure in order whatever the threads. No index above one already
// found is tried. One `Scratch` per range of indices a worker takes.
template <class Scratch, class Fails>
std::size_t first_failing_index_with(std::size_t count, const Fails& fails) {
  return reduce(
      0, count, count,
      [&](Range range, std::size_t found) {
        Scratch scratch{};
        for (std::size_t i = range.begin(); i != range.end() && i < found; ++i)
          if (fails(i, scratch)) return i;
        return found;
      },
      [](std::size_t left, std::size_t right) { return std::min(left, right); });
}

// The same without scratch.
template <class Fails>
std::size_t first_failing_index(std::size_t count, const Fails& fails) {
  struct NoScratch {};
  return first_failing_index_with<NoScratch>(count, [&](std::size_t i, NoScratch&) { return fails(i); });
}

// The blocks of `block` indices each that [0, count) is cut into: fixed by
// the count alone, so that what each block writes never depends on the
// workers.
struct Blocks {
  std::size_t count;
  std::size_t block;

  std::size_t size() const { return (count + block - 1) / block; }
  Range operator[](std::size_t b) const { return {b * block, std::min(count, (b + 1) * block)}; }
  // The block that holds index i.
  std::size_t of(std::size_t i) const { return i / block; }
};

// Scans every block of `blocks` on the workers, `scan(b, range)` returning
// the block's first failing index, where it stops, or nullopt: a scan that
// gathers something per block (counts, ranges) into slots the caller keeps
// by block. The lowest failing index of all, `blocks.count` when none fails;
// every block is scanned up to its own first failure.
template <class Scan>
std::size_t scan_blocks(Blocks blocks, const Scan& scan) {
  std::vector<std::size_t> failures(blocks.size(), blocks.count);
  for_each(0, blocks.size(), [&](std::size_t b) {
    if (const std::optional<std::size_t> failure = scan(b, blocks[b])) failures[b] = *failure;
  });
  // The blocks are in index order: the first block that failed holds the
  // lowest failure.
  const auto failed = std::ranges::find_if(failures, [&](std::size_t f) { return f != blocks.count; });
  return failed == failures.end() ? blocks.count : *failed;
}

// `produce(i, scratch)` for every i below `count` on the workers, each
// writing only its own slot, with one `Scratch` per range of indices a
// worker takes: buffers that one index leaves behind for the next to refill,
// so that a stage does not allocate fresh memory per item. Two running calls
// never share a `Scratch`. `produce` returns a `std::expected`: the values
// in index order, or the error of the lowest failing index, so the outcome
// never depends on scheduling.
template <class T, class Scratch, class Produce>
auto indexed_results_with(std::size_t count, Produce&& produce)
    -> std::expected<std::vector<T>, typename std::invoke_result_t<Produce&, std::size_t, Scratch&>::error_type> {
  using Produced = std::invoke_result_t<Produce&, std::size_t, Scratch&>;
  // Results live in the vector, not in a local moved from: g++ 12 misreads
  // the destruction of a moved-from local `std::expected` as freeing a
  // non-heap object.
  std::vector<std::optional<Produced>> results(count);
  for_each_range(0, count, [&](Range range) {
    Scratch scratch{};
    for (std::size_t i = range.begin(); i != range.end(); ++i) results[i].emplace(produce(i, scratch));
  });
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Produced& result = *results[i];
    if (!result) return std::unexpected(std::move(result.error()));
    out.push_back(std::move(*result));
  }
  return out;
}

// The same without scratch.
template <class T, class Produce>
auto indexed_results(std::size_t count, Produce&& produce) {
  struct NoScratch {};
  return indexed_results_with<T, NoScratch>(count, [&](std::size_t i, NoScratch&) { return produce(i); });
}

// Destroys every element of `items` on the workers, a range of indices
// each, and leaves `items` empty: lists of millions of small objects take
// one thread seconds to free.
template <class T>
void release_each(std::vector<T>& items) {
  for_each_range(0, items.size(), Chunks{.grain = 8}, [&](Range range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const T released = std::move(items[i]);
    }
  });
  items = {};
}

// Work handed to the workers while the caller goes on; `wait` returns when
// all of it has run and rethrows the first exception any of it threw. The
// destructor waits too (an exception left unwaited for is dropped: it may
// meet another one unwinding).
//
// `Arena::own` runs the work in an arena of its own, which the calling
// thread enters only to wait: a caller busy with parallel loops of its own
// never picks up that work in passing, and with one thread the waiting
// caller runs it itself (a wait outside that arena would hang).
class Background {
 public:
  enum class Arena { shared, own };

  explicit Background(Arena arena = Arena::shared)
      : arena_(arena == Arena::own ? std::make_unique<tbb::task_arena>() : nullptr) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    try {
      wait();
    } catch (...) {
      // Dropped: see above.
    }
  }

  template <class Work>
  void run(Work&& work) {
    detail::count_region();
    in_arena([&] { group_.run(std::forward<Work>(work)); });
  }

  void wait() {
    in_arena([&] { group_.wait(); });
  }

 private:
  template <class F>
  void in_arena(F&& f) {
    if (arena_) {
      arena_->execute(std::forward<F>(f));
    } else {
      std::forward<F>(f)();
    }
  }

  std::unique_ptr<tbb::task_arena> arena_;
  tbb::task_group group_;
};

// One `T` per thread that asks for it, made from the constructor's
// arguments on first use and kept until the object goes: state that a
// thread carries across the ranges it takes (a cache, an encoder), and
// whose contents can be gathered afterwards in some thread order (only for
// results that do not depend on it). A task stolen by a thread waiting in a
// nested parallel call gets that thread's same `T`: a body that makes
// parallel calls keeps nothing half-done in it across them (or uses
// `Scratch`).
template <class T>
class PerThread {
 public:
  template <class... Args>
  explicit PerThread(const Args&... args) : values_(args...) {}

  T& local() { return values_.local(); }
  auto begin() { return values_.begin(); }
  auto end() { return values_.end(); }

 private:
  tbb::enumerable_thread_specific<T> values_;
};

// While it lives, at most `threads` threads (the caller included) run the
// work of this header, process-wide: how tests show a result does not depend
// on the thread count and benchmarks time a given number of workers. Limits
// nest; the smallest live one holds.
class WorkerLimit {
 public:
  explicit WorkerLimit(std::size_t threads) : control_(tbb::global_control::max_allowed_parallelism, threads) {}

 private:
  tbb::global_control control_;
};

// How many threads (the caller included) can run the work of this header
// at once: the processors the process may use (its CPU affinity, which
// sizes the workers' arenas, not the machine's count), within the smallest
// live `WorkerLimit`. A thread that waits for work handed to the workers
// runs it itself when this is one: what waits for a worker to take work up
// asks this first.
inline std::size_t available_threads() {
  return std::min<std::size_t>(static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1)),
                               tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// A hash map that several threads may search and insert into at once;
// entries are never erased while they do.
template <class Key, class Value, class Hash = std::hash<Key>>
using ConcurrentMap = tbb::concurrent_unordered_map<Key, Value, Hash>;

}  // namespace vrk_parallel
