#pragma once

// Rounding addresses and sizes to an alignment: the one copy every
// component uses.

#include <concepts>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include "vrk_base/checked.hpp"
#include "vrk_base/error.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_base {

// The value's type decides the width (a 64-bit cursor cannot wrap where a
// 32-bit address would fail).

// `value` rounded up to a multiple of `alignment`; std::nullopt when the
// alignment is 0 or the result does not fit T. Callers turn a failure into
// their own "... overflow" error.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, std::type_identity_t<T> alignment) noexcept {
  if (alignment == 0) return std::nullopt;
  const T remainder = value % alignment;
  if (remainder == 0) return value;
  return checked_add(value, static_cast<T>(alignment - remainder));
}

// `checked_align_up` for a fallible caller: a result that does not fit T
// fails with the caller's `overflow` text.
template <std::unsigned_integral T>
std::expected<T, Error> align_up_or_error(T value, std::type_identity_t<T> alignment, std::string_view overflow) {
  if (const std::optional<T> aligned = checked_align_up(value, alignment)) return *aligned;
  return failure(std::string(overflow));
}

// `value` rounded up to a multiple of `alignment` (not 0). Asserts (status
// 101) when the result does not fit T: no tile-memory cursor comes near that.
template <std::unsigned_integral T>
constexpr T align_up(T value, std::type_identity_t<T> alignment) {
  const std::optional<T> aligned = checked_align_up(value, alignment);
  VRK_ASSERT_MSG(aligned.has_value(), "aligned value passes the top of its type");
  return *aligned;
}

// `value` rounded down to a multiple of a power-of-two `alignment`.
template <std::unsigned_integral T>
constexpr T align_down(T value, std::type_identity_t<T> alignment) {
  VRK_ASSERT_MSG(alignment != 0 && (alignment & (alignment - 1)) == 0, "alignment is a power of two");
  return value & ~(alignment - 1);
}

}  // namespace vrk_base
