#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_compiler {

// The end of an open lifetime: an allocation whose `live_until` is this value
// lasts to the end of the program however many phases are appended later.
inline constexpr std::size_t kOpenLifetime = std::numeric_limits<std::size_t>::max();

// The largest number a TensorId holds.
inline constexpr std::size_t kLargestTensorNumber = std::numeric_limits<std::uint32_t>::max();

// Identifier of a tensor in a schedule. Thirty-two bits: a full-size schedule
// numbers a few million tensors, and the id sits in every command, transfer
// and allocation.
struct TensorId {
  std::uint32_t value = 0;

  constexpr TensorId() = default;
  // From any integer (counts and indexes are mostly std::size_t): a number
  // that does not fit ends the process rather than naming another tensor.
  template <std::integral T>
  constexpr explicit TensorId(T v) : value(checked_number(v)) {}

  friend constexpr bool operator==(TensorId, TensorId) = default;
  friend constexpr auto operator<=>(TensorId, TensorId) = default;

  // "TensorId(5)"
  std::string debug() const;

 private:
  template <std::integral T>
  static constexpr std::uint32_t checked_number(T v) {
    const std::optional<std::uint32_t> number = vrk_base::narrow<std::uint32_t>(v);
    if (!number) vrk_base::assertion_failed("number fits 32 bits", __FILE__, __LINE__, "tensor number over 32 bits");
    return *number;
  }
};
static_assert(sizeof(TensorId) == 4);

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
