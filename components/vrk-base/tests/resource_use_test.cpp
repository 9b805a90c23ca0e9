#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "vrk_base/resource_use.hpp"

namespace {

TEST(ResourceUse, ProcessCpuTimeCountsOtherThreadsInRealUnits) {
  using namespace std::chrono_literals;
  const auto wall_start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds before = vrk_base::process_cpu_time();
  const std::chrono::nanoseconds waiting_before = vrk_base::thread_cpu_time();
  // Work on another thread while this one waits, so that only a total over
  // every thread sees it.
  std::chrono::nanoseconds worked{};
  std::thread([&worked] {
    volatile std::uint64_t sink = 0;
    const std::chrono::nanoseconds start = vrk_base::thread_cpu_time();
    while (vrk_base::thread_cpu_time() - start < 100ms) sink = sink + 1;
    worked = vrk_base::thread_cpu_time() - start;
  }).join();
  const std::chrono::nanoseconds used = vrk_base::process_cpu_time() - before;
  // The waiting thread's own clock sees little of it.
  EXPECT_LT(vrk_base::thread_cpu_time() - waiting_before, 50ms);
  EXPECT_GE(worked, 100ms);
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  EXPECT_GE(used, 90ms);
  // Two threads at the most were running: a unit off by a factor shows here.
  EXPECT_LE(used, 2 * wall + 50ms);
  EXPECT_GE(vrk_base::process_cpu_seconds(), 0.09);
}

TEST(ResourceUse, PeakResidentBytesIsInBytes) {
  constexpr std::size_t kTouched = std::size_t{64} << 20;
  const std::vector<char> touched(kTouched, 1);  // every page written
  const volatile char* keep = touched.data();
  EXPECT_EQ(keep[kTouched - 1], 1);
  const std::uint64_t peak = vrk_base::peak_resident_bytes();
  EXPECT_GE(peak, kTouched);
  const auto physical =
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(peak, physical);
}

}  // namespace
