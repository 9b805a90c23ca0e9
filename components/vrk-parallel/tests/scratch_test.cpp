#include "vrk_parallel/scratch.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vrk_parallel/parallel.hpp"
#include "vrk_testing/threads.hpp"

namespace {

// Scratch types that count how many instances were made, one type per test:
// a thread's instances are kept per type. Each test leases on threads of its
// own, which start with none.
template <int Test>
struct Counted {
  static inline std::atomic<int> made = 0;
  explicit Counted(int first = 0) : values{first} { ++made; }
  std::vector<int> values;
};

TEST(Scratch, LeasesOneAtATimeReuseOneInstanceAsTheLastLeft) {
  using Buffer = Counted<0>;
  std::thread([] {
    const Buffer* first = nullptr;
    for (int i = 1; i <= 100; ++i) {
      vrk_parallel::Scratch<Buffer> buffer(-1);
      if (first == nullptr) first = &*buffer;
      EXPECT_EQ(&*buffer, first);
      // Handed over as the previous lease left it: the constructor's
      // argument made the first instance only.
      EXPECT_EQ(buffer->values.back(), i == 1 ? -1 : i - 1);
      buffer->values.push_back(i);
    }
  }).join();
  EXPECT_EQ(Buffer::made, 1);
}

TEST(Scratch, ANestedLeaseOnOneThreadGetsAnotherInstance) {
  using Buffer = Counted<1>;
  std::thread([] {
    vrk_parallel::Scratch<Buffer> outer(1);
    const Buffer* inner_first = nullptr;
    for (int round = 0; round < 3; ++round) {
      vrk_parallel::Scratch<Buffer> inner(2);
      if (inner_first == nullptr) inner_first = &*inner;
      EXPECT_NE(&*inner, &*outer);
      EXPECT_EQ(&*inner, inner_first);
      {
        vrk_parallel::Scratch<Buffer> innermost(3);
        EXPECT_NE(&*innermost, &*outer);
        EXPECT_NE(&*innermost, &*inner);
        innermost->values.assign(1'000, 3);
      }
      inner->values.assign(1'000, 2);
    }
    // The nested leases never touched the outer one's instance.
    EXPECT_EQ(outer->values, std::vector<int>{1});
  }).join();
  // One instance per depth, made once each.
  EXPECT_EQ(Buffer::made, 3);
}

TEST(Scratch, ThreadsHoldInstancesOfTheirOwn) {
  using Buffer = Counted<2>;
  constexpr std::size_t kThreads = 4;
  std::vector<const Buffer*> leased(kThreads);
  // Every thread holds its lease until all have leased: an instance freed
  // by a thread that ended cannot pass for another thread's.
  std::latch all_leased(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      vrk_parallel::Scratch<Buffer> buffer;
      leased[t] = &*buffer;
      all_leased.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<const Buffer*>(leased.begin(), leased.end()).size(), kThreads);
  EXPECT_EQ(Buffer::made, static_cast<int>(kThreads));
}

// Leases end in the reverse order they began; one that ends early, with a
// later one still held, would let the next lease share that later one's
// instance. A debug build stops there.
TEST(ScratchDeathTest, ALeaseEndedBeforeALaterOneStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  using Buffer = Counted<3>;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::optional<vrk_parallel::Scratch<Buffer>> first;
        first.emplace();
        const vrk_parallel::Scratch<Buffer> second;
        first.reset();
        // Without the check, this lease would share the second's instance.
        const vrk_parallel::Scratch<Buffer> third;
      },
      "a Scratch lease ended before one taken after it on its thread");
#endif
}

// A task fills its scratch, waits for a nested loop whose tasks use scratch
// of the same type, then reads its own back: a thread that runs other tasks
// while it waits (an outer task among them, on one thread as on many) must
// not hand them the waiting task's instance.
TEST(Scratch, AWaitingTaskKeepsItsContentsWhateverItsThreadRunsMeanwhile) {
  const std::size_t thread_counts[] = {1, std::max<std::size_t>(4, std::thread::hardware_concurrency())};
  for (const std::size_t threads : thread_counts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const vrk_parallel::WorkerLimit limit(threads);
    vrk_testing::report_threads(threads, vrk_parallel::available_threads());
    std::atomic<std::size_t> clobbered = 0;
    vrk_parallel::for_each(0, 64, [&](std::size_t i) {
      vrk_parallel::Scratch<std::vector<std::size_t>> mine;
      mine->assign(256, i);
      vrk_parallel::for_each(0, 64, [&](std::size_t j) {
        vrk_parallel::Scratch<std::vector<std::size_t>> theirs;
        theirs->assign(256, 1'000 + j);
      });
      if (std::ranges::any_of(*mine, [i](std::size_t value) { return value != i; })) ++clobbered;
    });
    EXPECT_EQ(clobbered, 0U);
  }
}

}  // namespace
