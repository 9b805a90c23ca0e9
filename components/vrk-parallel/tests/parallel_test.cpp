/*
 * Checks that the loops, reductions, sorts and index checks of vrk_parallel give the same outcome
 * on one thread as on many. Most tests run their body once for each entry of kThreadCounts under a
 * WorkerLimit and report the thread count actually available. They then compare the results either
 * against fixed expected values or between the two runs. Background work is tested in both arena
 * kinds, including the destructor's wait on one thread. The remaining tests cover how limits nest,
 * counting regions per thread and gathering PerThread values.
 */
#include "vrk_parallel/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <numeric>
#include <optional>
#include <ranges>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vrk_testing/threads.hpp"

namespace {

// One thread, then as many as the machine has (at least four, so that a
// small machine still splits the work). Where the process may use one
// processor only, the second count gets one thread too, which the tests
// report.
const std::size_t kThreadCounts[] = {1, std::max<std::size_t>(4, std::thread::hardware_concurrency())};

TEST(Parallel, FirstFailingIndexIsTheLowestWhateverTheThreads) {
  constexpr std::size_t kCount = 100'000;
  struct Case {
    std::string name;
    std::set<std::size_t> failing;
    std::size_t expected;
  };
  // Case "first" also fails at 99'999, so the range that finds 99'999 must not win over index 0;
  // "several far apart" lists its indices out of order, and 31'415 is the lowest.
  const Case cases[] = {
      {"none", {}, kCount},
      {"first", {0, 5, 99'999}, 0},
      {"last", {99'999}, 99'999},
      {"several far apart", {77'777, 31'415, 62'000}, 31'415},
  };
  for (const std::size_t threads : kThreadCounts) {
    // The limit lives for one pass only, so the next thread count is not capped by it.
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " on " + std::to_string(threads) + " threads");
      EXPECT_EQ(vrk_parallel::first_failing_index(kCount, [&](std::size_t i) { return c.failing.contains(i); }),
                c.expected);
    }
  }
  // A count of zero has no index to try, so the result is the count itself even though every index
  // would fail.
  EXPECT_EQ(vrk_parallel::first_failing_index(0, [](std::size_t) { return true; }), 0U);
}

TEST(Parallel, ScanBlocksKeepsEachBlockUpToItsFirstFailure) {
  // 10 blocks of 1000; blocks 3 and 7 fail at 3500 and 7100.
  const vrk_parallel::Blocks blocks{.count = 9'500, .block = 1'000};
  // (9'500 + 999) / 1000 gives 10 blocks, and the last one is cut short at the count to [9'000,
  // 9'500).
  ASSERT_EQ(blocks.size(), 10U);
  EXPECT_EQ(blocks[9].begin(), 9'000U);
  EXPECT_EQ(blocks[9].end(), 9'500U);
  // 3'500 / 1000 = 3, the block that fails first.
  EXPECT_EQ(blocks.of(3'500), 3U);
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    // Only the task scanning block b writes scanned[b], so plain counters do not race.
    std::vector<std::size_t> scanned(blocks.size(), 0);
    const std::size_t first = vrk_parallel::scan_blocks(blocks, [&](std::size_t b, vrk_parallel::Range range) {
      for (const std::size_t i : range.indices()) {
        if (i == 3'500 || i == 7'100) return std::optional<std::size_t>(i);
        ++scanned[b];
      }
      return std::optional<std::size_t>();
    });
    EXPECT_EQ(first, 3'500U);
    // Block 3 stops after 500 indices (3'000 to 3'499) and block 7 after 100. Every other block is
    // scanned in full, even those past the first failure at 3'500, and the last block holds only
    // 500.
    EXPECT_EQ(scanned, (std::vector<std::size_t>{1000, 1000, 1000, 500, 1000, 1000, 1000, 100, 1000, 500}));
    EXPECT_EQ(vrk_parallel::scan_blocks(blocks, [](std::size_t, vrk_parallel::Range) { return std::nullopt; }), 9'500U);
  }
}

TEST(Parallel, IndexedResultsAreInOrderOrTheLowestError) {
  for (const std::size_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    using Produced = std::expected<std::uint64_t, std::string>;
    const auto squares = vrk_parallel::indexed_results<std::uint64_t>(
        10'000, [](std::size_t i) -> Produced { return std::uint64_t{i} * i; });
    ASSERT_TRUE(squares.has_value());
    ASSERT_EQ(squares->size(), 10'000U);
    // 9'999 squared is 99'980'001, computed in uint64_t.
    EXPECT_EQ((*squares)[9'999], 99'980'001U);
    const auto failed = vrk_parallel::indexed_results<std::uint64_t>(10'000, [](std::size_t i) -> Produced {
      // Items 2'999, 5'999 and 8'999 fail; only the error of the lowest is returned, whichever one
      // finished first.
      if (i % 3'000 == 2'999) return std::unexpected("item " + std::to_string(i));
      return i;
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "item 2999");
    // A scratch is never shared by two ranges running at once: each one's
    // count grows by one per item it takes.
    struct Count {
      std::size_t items = 0;
    };
    const auto counted = vrk_parallel::indexed_results_with<std::size_t, Count>(
        10'000, [](std::size_t, Count& scratch) -> std::expected<std::size_t, std::string> { return ++scratch.items; });
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ((*counted)[0], 1U);
    // Each range covers adjacent indices with a fresh Count, so a result is either 1 (a new range)
    // or one more than the item before it.
    for (std::size_t i = 1; i < counted->size(); ++i)
      ASSERT_TRUE((*counted)[i] == 1 || (*counted)[i] == (*counted)[i - 1] + 1)
          << "item " << i << " counted " << (*counted)[i] << " after " << (*counted)[i - 1];
  }
}

TEST(Parallel, ReductionsLoopsAndSortsDoNotDependOnTheThreads) {
  std::vector<std::uint64_t> sums;
  std::vector<std::vector<std::uint32_t>> sorted;
  for (const std::size_t threads : kThreadCounts) {
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    std::vector<std::uint32_t> values(50'000);
    vrk_parallel::for_each(0, values.size(),
                           [&](std::size_t i) { values[i] = static_cast<std::uint32_t>(i * 7919 % 50'021); });
    // Exact chunks of 64 each flip the lowest bit of their own indices; each index is touched
    // once.
    vrk_parallel::for_each_range(0, values.size(), {.grain = 64, .exact = true}, [&](vrk_parallel::Range range) {
      for (const std::size_t i : range.indices()) values[i] ^= 1;
    });
    // Integer addition ignores grouping, so the two sums must match however the ranges were
    // joined.
    sums.push_back(vrk_parallel::reduce(
        0, values.size(), std::uint64_t{0},
        [&](vrk_parallel::Range range, std::uint64_t sum) {
          for (const std::size_t i : range.indices()) sum += values[i];
          return sum;
        },
        std::plus<>{}));
    vrk_parallel::sort(values.begin(), values.end(), std::greater<>{});
    sorted.push_back(values);
  }
  EXPECT_EQ(sums[0], sums[1]);
  EXPECT_EQ(sorted[0], sorted[1]);
  EXPECT_TRUE(std::ranges::is_sorted(sorted[0], std::greater<>{}));
}

TEST(Parallel, BackgroundWorkFinishesOnOneThreadAndItsExceptionsPropagate) {
  for (const std::size_t threads : kThreadCounts) {
    for (const auto arena : {vrk_parallel::Background::Arena::shared, vrk_parallel::Background::Arena::own}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const vrk_parallel::WorkerLimit limit(threads);
      vrk_testing::report_threads(threads, vrk_parallel::available_threads());
      std::atomic<int> done = 0;
      {
        vrk_parallel::Background background(arena);
        // The counter is atomic because the eight tasks may run on several workers at once.
        for (int i = 0; i < 8; ++i) background.run([&] { ++done; });
        background.wait();
        EXPECT_EQ(done.load(), 8);
        // Waited for by the destructor, which a one-thread run must not hang in.
        background.run([&] { ++done; });
      }
      EXPECT_EQ(done.load(), 9);
      vrk_parallel::Background failing(arena);
      failing.run([] { throw std::runtime_error("staging failed"); });
      EXPECT_THROW(
          {
            try {
              // The exception thrown inside the task comes back out of wait on the calling thread
              // with its message; the rethrow lets EXPECT_THROW check its type.
              failing.wait();
            } catch (const std::runtime_error& error) {
              EXPECT_STREQ(error.what(), "staging failed");
              throw;
            }
          },
          std::runtime_error);
    }
  }
}

// A limit gives the work as many threads as asked, where the process has
// that many, and the smallest live limit holds; the count of available
// threads is the one the caller's waits can rely on.
TEST(Parallel, WorkerLimitGivesTheThreadsAsked) {
  const std::size_t unlimited = vrk_parallel::available_threads();
  ASSERT_GE(unlimited, 1U);
  // The unlimited count is at least one and never above the processors the machine reports.
  EXPECT_LE(unlimited, std::max(1U, std::thread::hardware_concurrency()));
  for (const std::size_t asked : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(asked) + " threads asked");
    const vrk_parallel::WorkerLimit limit(asked);
    // Here the count is min(asked, unlimited): asking for 3 threads in a process allowed 2
    // processors gives 2.
    EXPECT_EQ(vrk_parallel::available_threads(), std::min(asked, unlimited));
    {
      // A wider limit nested inside does not raise the count, because the smaller outer limit
      // still holds.
      const vrk_parallel::WorkerLimit wider(asked + 4);
      EXPECT_EQ(vrk_parallel::available_threads(), std::min(asked, unlimited));
    }
  }
  // With every limit gone, the count returns to its unlimited value.
  EXPECT_EQ(vrk_parallel::available_threads(), unlimited);
}

TEST(Parallel, RegionsAreCountedOnTheThreadThatStartsThem) {
  const std::size_t before = vrk_parallel::regions_started();
  std::vector<int> slots(1'000);
  vrk_parallel::for_each(0, slots.size(), [&](std::size_t i) { slots[i] = 1; });
  EXPECT_EQ(vrk_parallel::first_failing_index(slots.size(), [&](std::size_t i) { return slots[i] != 1; }),
            slots.size());
  // for_each and first_failing_index each count one region; the reduce inside first_failing_index
  // is that same region.
  EXPECT_EQ(vrk_parallel::regions_started(), before + 2);
  // A region started on another thread is counted on that thread, which leaves this thread's count
  // unchanged.
  std::thread([] { vrk_parallel::for_each(0, 10, [](std::size_t) {}); }).join();
  EXPECT_EQ(vrk_parallel::regions_started(), before + 2);
}

TEST(Parallel, PerThreadValuesGatherEveryItem) {
  for (const std::size_t threads : kThreadCounts) {
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    vrk_parallel::PerThread<std::vector<std::size_t>> seen;
    // Each thread appends to its own vector, so no lock is needed; the order of items depends on
    // scheduling.
    vrk_parallel::for_each(0, 5'000, [&](std::size_t i) { seen.local().push_back(i); });
    std::vector<std::size_t> all;
    for (const std::vector<std::size_t>& part : seen) all.insert(all.end(), part.begin(), part.end());
    // Sorting removes that order, so the check is only that each index from 0 to 4'999 appears
    // exactly once.
    std::ranges::sort(all);
    std::vector<std::size_t> expected(5'000);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
  }
}

}  // namespace
