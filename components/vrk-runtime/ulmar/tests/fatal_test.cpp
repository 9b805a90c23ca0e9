#include "ulmar/fatal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using testing::exact_stderr;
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

// The errors passed up to `main` read as the reports of the helpers that end
// the run on the spot.
TEST(ReturnedErrors, ReadAsTheReportsOfTheHelpersThatEndTheRun) {
  struct Row {
    const char* name;
    std::function<void()> end;
    std::function<vrk_base::Error()> returned;
  };
  const Row rows[] = {
      {"a named condition", [] { check(false, "rows > 0"); }, [] { return check_or_error(false, "rows > 0").error(); }},
      {"an overflow", [] { or_overflow(std::optional<int>{}, "host input size"); },
       [] { return overflow_or_error(std::optional<int>{}, "host input size").error(); }},
      {"a narrowing", [] { narrow_or_exit<std::uint8_t>(256); },
       [] { return vrk_base::narrow_or_error<std::uint8_t>(256).error(); }},
      {"a cause line",
       [] {
         value_or_exit(std::expected<int, vrk_base::Error>(std::unexpected(vrk_base::Error("refused", {"first"}))),
                       std::optional<std::string>("second"));
       },
       [] { return with_cause(vrk_base::Error("refused", {"first"}), "second"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(row.end(), ExitedWithCode(101), exact_stderr(row.returned().report()));
  }
  EXPECT_EQ(check_or_error(false, "rows > 0").error().report(), "Error: assertion failed: rows > 0\n");
  EXPECT_EQ(overflow_or_error(std::optional<int>{}, "transfers").error().report(),
            "Error: arithmetic overflow: transfers\n");
  EXPECT_TRUE(check_or_error(true, "rows > 0").has_value());
  EXPECT_EQ(overflow_or_error(std::optional<int>(5), "transfers"), 5);
  EXPECT_EQ(with_cause(vrk_base::Error("refused", {"first"}), std::nullopt).report(),
            "Error: refused\nCaused by: first\n");
}

}  // namespace
}  // namespace ulmar
