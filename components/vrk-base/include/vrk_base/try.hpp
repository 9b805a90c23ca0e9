#pragma once

// Passing errors up: the one way a fallible call hands a failure to its
// caller.
//
//   VRK_TRY(check(x));                          // std::expected<void, E> or any std::expected
//   VRK_ASSIGN_OR_RETURN(auto value, read(x));  // declares (or assigns) the value
//   VRK_ASSIGN_OR_RETURN(auto value, read(x), wrap);  // returns wrap(error) on failure
//
// The optional last argument is a context transform: a callable taking the
// error (as an rvalue) and returning the error to pass up, e.g. one that
// wraps a lower layer's error in this component's. Without it the error is
// passed up unchanged; the enclosing function's error type must be
// constructible from it (std::expected's converting constructor decides).
// The expression is evaluated exactly once.

#include <expected>
#include <type_traits>
#include <utility>

namespace vrk_base::detail {

struct PassErrorUnchanged {
  template <class E>
  constexpr std::remove_cvref_t<E> operator()(E&& error) const {
    return std::forward<E>(error);
  }
};

constexpr PassErrorUnchanged error_transform() noexcept { return {}; }
template <class F>
constexpr F&& error_transform(F&& transform) noexcept {
  return std::forward<F>(transform);
}

}  // namespace vrk_base::detail

#define VRK_TRY_CONCAT_INNER_(a, b) a##b
#define VRK_TRY_CONCAT_(a, b) VRK_TRY_CONCAT_INNER_(a, b)
#define VRK_TRY_TEMP_ VRK_TRY_CONCAT_(vrk_try_result_, __LINE__)

// Returns the error of `expr` (transformed, when a transform is given) from
// the enclosing function; otherwise does nothing. A statement.
#define VRK_TRY(expr, ...)                                                                          \
  if (auto&& VRK_TRY_TEMP_ = (expr); !VRK_TRY_TEMP_)                                               \
    return ::std::unexpected(::vrk_base::detail::error_transform(__VA_ARGS__)(                    \
        ::std::move(VRK_TRY_TEMP_).error()));                                                       \
  else                                                                                              \
    static_cast<void>(0)

// `lhs = *expr` on success (lhs may be a declaration such as `auto x`),
// otherwise returns the error as VRK_TRY does. It expands to several
// statements: never the lone body of an `if` or a loop.
#define VRK_ASSIGN_OR_RETURN(lhs, expr, ...) VRK_ASSIGN_OR_RETURN_IMPL_(VRK_TRY_TEMP_, lhs, expr, __VA_ARGS__)
#define VRK_ASSIGN_OR_RETURN_IMPL_(temp, lhs, expr, ...)                                           \
  auto temp = (expr);                                                                               \
  if (!temp)                                                                                        \
    return ::std::unexpected(                                                                       \
        ::vrk_base::detail::error_transform(__VA_ARGS__)(::std::move(temp).error()));               \
  lhs = ::std::move(*temp)
