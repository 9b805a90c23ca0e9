#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vrk_exchange/error.hpp"

namespace vrk_compiler {

// What an arena held when an allocation found no room in it, as the search
// saw the tile: the bytes taken and the largest free gap.
struct ArenaUse {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t largest_gap = 0;

  friend bool operator==(const ArenaUse&, const ArenaUse&) = default;
};

// The figures of an SRAM allocation that no arena could hold: what the
// bytes were for ("tensor 7"), the tile, the size and each arena in the
// order tried. The error's message does not print them; a caller adds them
// to its report where they help.
struct SramShortfall {
  std::string subject;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::vector<ArenaUse> arenas;

  friend bool operator==(const SramShortfall&, const SramShortfall&) = default;
};

// The error of every fallible operation of the compiler.
class CompileError {
 public:
  enum class Kind : std::uint8_t { Graph, Memory, Exchange };

  static CompileError graph(std::string text) { return CompileError(Kind::Graph, std::move(text)); }
  static CompileError memory(std::string text) { return CompileError(Kind::Memory, std::move(text)); }
  // `Memory` with the figures of the allocation that failed.
  static CompileError memory(std::string text, SramShortfall shortfall) {
    CompileError error(Kind::Memory, std::move(text));
    error.shortfall_ = std::move(shortfall);
    return error;
  }
  // An exchange failure converts without loss wherever it is propagated.
  CompileError(vrk_exchange::ExchangeError error) : kind_(Kind::Exchange), payload_(std::move(error)) {}

  Kind kind() const noexcept { return kind_; }
  // The text payload of `Graph` and `Memory` (empty for `Exchange`).
  const std::string& text() const;
  // The wrapped error of `Exchange`, nullptr otherwise.
  const vrk_exchange::ExchangeError* exchange_error() const noexcept {
    return std::get_if<vrk_exchange::ExchangeError>(&payload_);
  }

  // The figures of a failed arena allocation that named its subject, or
  // nullopt.
  const std::optional<SramShortfall>& shortfall() const noexcept { return shortfall_; }

  // "invalid graph: {}", "SRAM allocation failed: {}", "exchange lowering failed: {}"
  std::string message() const;
  // `Graph("...")`, `Memory("...")`, `Exchange(<exchange debug form>)`
  std::string debug() const;
  // Display texts of the wrapped errors, nearest first (only `Exchange` has one).
  std::vector<std::string> source_chain() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, vrk_exchange::ExchangeError> payload_;
  std::optional<SramShortfall> shortfall_;
};

template <class T>
using CompileResult = std::expected<T, CompileError>;

// Shorthands for the failure branch of a `CompileResult`.
inline std::unexpected<CompileError> graph_error(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}
inline std::unexpected<CompileError> memory_error(std::string text) {
  return std::unexpected(CompileError::memory(std::move(text)));
}

}  // namespace vrk_compiler
