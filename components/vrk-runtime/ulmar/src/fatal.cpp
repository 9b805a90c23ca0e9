#include "ulmar/fatal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace ulmar {

void fail(const vrk_base::Error& error) { vrk_base::fatal(error); }

vrk_base::Error assertion_error(std::string_view condition) {
  return vrk_base::Error("assertion failed: " + std::string(condition));
}

void assertion_failed(std::string_view condition) { fail(assertion_error(condition)); }

vrk_base::Error with_cause(vrk_base::Error error, const std::optional<std::string>& cause) {
  if (!cause) return error;
  return error.with_cause_after(*cause);
}

std::string setting_cause(std::string_view name, std::string_view value, std::string_view accepted) {
  return fmt::format("{}={}: accepts {}", name, value, accepted);
}

vrk_base::Error overflow_error(std::string_view quantity) {
  return vrk_base::Error("arithmetic overflow: " + std::string(quantity));
}

void arithmetic_overflow(std::string_view quantity) { fail(overflow_error(quantity)); }

vrk_base::Error index_error(std::size_t length, std::size_t index) {
  return vrk_base::Error(fmt::format("index out of bounds: the len is {} but the index is {}", length, index));
}

void index_out_of_bounds(std::size_t length, std::size_t index) { fail(index_error(length, index)); }

namespace {

// The report of the exception std::terminate was called for: out of memory
// for an allocation that failed, the exception's own text otherwise.
vrk_base::Error uncaught_exception_error() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return vrk_base::Error("terminated without an exception");
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc& error) {
    return vrk_base::Error("out of memory", {error.what()});
  } catch (const std::exception& error) {
    return vrk_base::Error("uncaught exception", {error.what()});
  } catch (...) {
  }
  return vrk_base::Error("uncaught exception");
}

[[noreturn]] void end_by_uncaught_exception() {
  // The report itself needs memory: should building it throw, or a second
  // thread end up here, a fixed line ends the run.
  static std::atomic<bool> ending{false};
  if (!ending.exchange(true)) {
    try {
      vrk_base::fatal(uncaught_exception_error());
    } catch (...) {
    }
  }
  static constexpr char kReport[] = "Error: uncaught exception\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kReport, sizeof kReport - 1);
  std::_Exit(101);
}

}  // namespace

void end_uncaught_exceptions_as_failures() { std::set_terminate(end_by_uncaught_exception); }

}  // namespace ulmar
