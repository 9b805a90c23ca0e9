#pragma once

// Tests that compare one thread with several: on one processor, or under a
// CPU affinity of one, the several come out as one, and the comparison
// proves nothing about threads. The test still runs (the one-thread half
// is worth running), but says so.

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <string>

namespace vrk_testing {

// Under a limit of `asked` threads, where the toolkit has `available`:
// when several were asked and one is all there is, records the property
// "threads_available" (1) and prints a note.
inline void report_threads(std::size_t asked, std::size_t available) {
  if (asked < 2 || available > 1) return;
  ::testing::Test::RecordProperty("threads_available", static_cast<int>(available));
  std::cout << "[   NOTE   ] " << asked << " threads asked, " << available
            << " available: the several-thread half ran on one thread\n";
}

}  // namespace vrk_testing
