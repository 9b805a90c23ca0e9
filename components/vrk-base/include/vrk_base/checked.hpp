#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <utility>

#include "vrk_base/error.hpp"

namespace vrk_base {

// Checked integer arithmetic: std::nullopt on overflow, never a wrapped or
// saturated value. Callers turn a failure into their own "... overflow" error.
template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Range-checked integer conversion.
template <std::integral To, std::integral From>
constexpr std::optional<To> narrow(From value) noexcept {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// The executable's generic text for a failed narrowing.
inline constexpr const char* kNarrowingFailure = "out of range integral type conversion attempted";

// `narrow` for a fallible caller: a value that does not fit fails with
// kNarrowingFailure.
template <std::integral To, std::integral From>
constexpr std::expected<To, Error> narrow_or_error(From value) {
  if (const std::optional<To> narrowed = narrow<To>(value)) return *narrowed;
  return failure(kNarrowingFailure);
}

}  // namespace vrk_base
