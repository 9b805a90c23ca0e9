#pragma once

// How the executable ends a run on failure. Every failure goes through
// `vrk_base::fatal`: standard error holds exactly "Error: {message}" (plus a
// "Caused by:" line per wrapped error) and the status is 101. The
// executable's own named conditions print as "assertion failed: {condition}"
// without a source location, so the report reads the same in every build.
//
// Only `ulmar::main` and the plain forms of the few readers and steps that
// end the run by contract use the ending forms; every other function returns
// its failure with the returning counterparts below, which make the same
// errors, so a report reads the same whichever way it reached `main`.

#include <concepts>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vrk_base/checked.hpp"
#include "vrk_base/error.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"

namespace ulmar {

// Ends the run with `error`'s report.
[[noreturn]] void fail(const vrk_base::Error& error);

// From here on an exception that nothing catches, on any thread, ends the
// run as every failure does instead of aborting it: "Error: out of memory"
// with the exception's text as its cause for std::bad_alloc, "Error:
// uncaught exception" (with the text of a std::exception) for any other.
void end_uncaught_exceptions_as_failures();

// The error "assertion failed: {condition}".
vrk_base::Error assertion_error(std::string_view condition);

// Ends the run with "assertion failed: {condition}".
[[noreturn]] void assertion_failed(std::string_view condition);

// Nothing when `holds`, else the error "assertion failed: {condition}".
inline std::expected<void, vrk_base::Error> check_or_error(bool holds, std::string_view condition) {
  if (!holds) return std::unexpected(assertion_error(condition));
  return {};
}

// Ends the run with "assertion failed: {condition}" unless `holds`.
inline void check(bool holds, std::string_view condition) {
  if (!holds) assertion_failed(condition);
}

// The value of a fallible call; its error (converted to the general error,
// which keeps a component error's display and causes) ends the run.
template <class T, class E>
T value_or_exit(std::expected<T, E>&& result) {
  if (!result) fail(vrk_base::Error(std::move(result).error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// "{name}={value}: accepts {accepted}": the cause line that names the
// setting behind a refusal whose own text cannot name it.
std::string setting_cause(std::string_view name, std::string_view value, std::string_view accepted);

// `error` with `cause` as its last cause line, when there is one.
vrk_base::Error with_cause(vrk_base::Error error, const std::optional<std::string>& cause);

// As value_or_exit; a failure's report ends with `cause` when there is one.
template <class T, class E>
T value_or_exit(std::expected<T, E>&& result, const std::optional<std::string>& cause) {
  if (!result) {
    fail(with_cause(vrk_base::Error(std::move(result).error()), cause));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The result of a checked computation (vrk_base/checked.hpp); an overflow
// is the error "arithmetic overflow: {quantity}".
vrk_base::Error overflow_error(std::string_view quantity);
template <class T>
std::expected<T, vrk_base::Error> overflow_or_error(std::optional<T> value, std::string_view quantity) {
  if (!value) return std::unexpected(overflow_error(quantity));
  return *value;
}

// As overflow_or_error; an overflow ends the run.
[[noreturn]] void arithmetic_overflow(std::string_view quantity);
template <class T>
T or_overflow(std::optional<T> value, std::string_view quantity) {
  if (!value) arithmetic_overflow(quantity);
  return *value;
}

// `value` in the type `To`; a value that does not fit ends the run with
// "out of range integral type conversion attempted" (the returning form is
// vrk_base::narrow_or_error).
template <std::integral To, std::integral From>
To narrow_or_exit(From value) {
  const auto narrowed = vrk_base::narrow<To>(value);
  if (!narrowed) fail(vrk_base::Error(vrk_base::kNarrowingFailure));
  return *narrowed;
}

// `values[index]`; an index past the end is the error
// "index out of bounds: the len is {} but the index is {}".
vrk_base::Error index_error(std::size_t length, std::size_t index);
template <class T>
std::expected<T, vrk_base::Error> checked_at_or_error(std::span<const T> values, std::size_t index) {
  if (index >= values.size()) return std::unexpected(index_error(values.size(), index));
  return values[index];
}

// As checked_at_or_error; an index past the end ends the run.
[[noreturn]] void index_out_of_bounds(std::size_t length, std::size_t index);
template <class T>
const T& checked_at(std::span<const T> values, std::size_t index) {
  if (index >= values.size()) index_out_of_bounds(values.size(), index);
  return values[index];
}

}  // namespace ulmar
