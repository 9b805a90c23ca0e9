#include "ulmar/fatal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "support.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using ::testing::ExitedWithCode;

// Calls `escape` where nothing can catch what it throws, as outside main.
void uncaught(const std::function<void()>& escape) noexcept { escape(); }

// An exception that nothing catches, on the main thread or any other, ends
// the run with the report and status of every failure, not an abort.
TEST(UncaughtException, EndsTheRunAsEveryFailureDoes) {
  struct Row {
    const char* name;
    std::function<void()> escape;
    std::string report;
  };
  const Row rows[] = {
      {"out of memory on another thread", [] { std::thread([] { throw std::bad_alloc(); }).join(); },
       "out of memory\nCaused by: std::bad_alloc"},
      {"a standard exception", [] { throw std::length_error("vector::reserve"); },
       "uncaught exception\nCaused by: vector::reserve"},
      {"anything else", [] { throw 7; }, "uncaught exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          end_uncaught_exceptions_as_failures();
          uncaught(row.escape);
        },
        ExitedWithCode(101), error_report(row.report));
  }
}

}  // namespace
}  // namespace ulmar
