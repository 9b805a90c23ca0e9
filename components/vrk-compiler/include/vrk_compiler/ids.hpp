#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace vrk_compiler {

// The end of an open lifetime: an allocation whose `live_until` is this value
// lasts to the end of the program however many phases are appended later.
inline constexpr std::size_t kOpenLifetime = std::numeric_limits<std::size_t>::max();

// Identifier of a tensor in a schedule.
struct TensorId {
  std::size_t value = 0;

  constexpr TensorId() = default;
  constexpr explicit TensorId(std::size_t v) : value(v) {}

  friend constexpr bool operator==(TensorId, TensorId) = default;
  friend constexpr auto operator<=>(TensorId, TensorId) = default;

  // "TensorId(5)"
  std::string debug() const;
};

// Identifier of the operation of a compute phase (equal to the phase's index).
struct OpId {
  std::size_t value = 0;

  constexpr OpId() = default;
  constexpr explicit OpId(std::size_t v) : value(v) {}

  friend constexpr bool operator==(OpId, OpId) = default;
  friend constexpr auto operator<=>(OpId, OpId) = default;

  // "OpId(5)"
  std::string debug() const;
};

}  // namespace vrk_compiler

// Ids hash as their number.
template <>
struct std::hash<vrk_compiler::TensorId> {
  std::size_t operator()(vrk_compiler::TensorId id) const noexcept { return id.value; }
};
template <>
struct std::hash<vrk_compiler::OpId> {
  std::size_t operator()(vrk_compiler::OpId id) const noexcept { return id.value; }
};
