/*
 * Helpers shared by the row-sharded tests: gtest printers for the compared records, builders for
 * schedules, shards and the three allocation kinds, and readers that pick a phase of a given kind
 * or the tail of the allocation list. Builders pass their arguments in the records' brace order.
 */
#pragma once

// Small builders and readers shared by the row-sharded operation tests.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

// Readable failure output for the records the tests compare.
namespace vrk_compiler {
// gtest finds PrintTo overloads by argument-dependent lookup, so each one sits in its type's
// namespace. Without them a failed comparison prints raw bytes.
inline void PrintTo(TensorId id, std::ostream* os) { *os << "T" << id.value; }
// Lifetimes print half-open as [from, until), with kOpenLifetime shown as "open".
inline void PrintTo(const Allocation& a, std::ostream* os) {
  *os << "{tensor " << a.tensor.value << ", tile " << a.tile << ", 0x" << std::hex << a.address << std::dec << "+"
      << a.size << ", [" << a.live_from << ", "
      << (a.live_until == kOpenLifetime ? std::string("open") : std::to_string(a.live_until)) << "), "
      << a.kind.debug() << "}";
}
inline void PrintTo(const Transfer& t, std::ostream* os) {
  *os << "{" << t.source_tile << " -> " << t.destination_tile << ", tensor " << t.tensor.value << ", " << t.bytes
      << " bytes}";
}
namespace rowwise {
inline void PrintTo(const RowShardPlacement& p, std::ostream* os) {
  *os << "{tile " << p.tile << ", rows " << p.row_start << "+" << p.rows << ", columns " << p.columns << ", tensor "
      << p.tensor.value << ", 0x" << std::hex << p.address << std::dec << "}";
}
}  // namespace rowwise
}  // namespace vrk_compiler

namespace vrk_compiler::rowwise::testing {

inline Schedule empty_schedule(std::uint16_t tile_count) {
  Schedule s;
  s.tile_count = tile_count;
  return s;
}

// The display text of a failure, "ok" on success.
template <class T>
std::string message_of(const CompileResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A phase of the other kind records a non-fatal failure and yields a static empty phase. The
// test's later checks then fail instead of reading through a null pointer.
inline const ComputePhase& compute_at(const Schedule& s, std::size_t index) {
  const ComputePhase* phase = s.phases.at(index).compute();
  if (phase == nullptr) ADD_FAILURE() << "phase " << index << " is not a compute phase";
  static const ComputePhase kNone{};
  return phase != nullptr ? *phase : kNone;
}

inline const ExchangePhase& exchange_at(const Schedule& s, std::size_t index) {
  const ExchangePhase* phase = s.phases.at(index).exchange();
  if (phase == nullptr) ADD_FAILURE() << "phase " << index << " is not an exchange phase";
  static const ExchangePhase kNone{};
  return phase != nullptr ? *phase : kNone;
}

// The argument order is tile, row_start, rows, columns, tensor, address, the same as
// RowShardPlacement's brace order.
inline RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                               std::uint16_t columns, std::size_t tensor, std::uint32_t address) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId(tensor), address};
}

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::size_t from = 0, std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, AllocationKind::home()};
}

inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                          std::size_t phase) {
  // A staging record lives for exactly its phase, [phase, phase + 1).
  return Allocation{TensorId(tensor), tile, address, size, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

inline Allocation alias(std::size_t tensor, std::size_t source, std::uint16_t tile, std::uint32_t address,
                        std::uint32_t size, std::size_t from, std::size_t until) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, AllocationKind::home_alias(TensorId(source))};
}

// Copies the allocations from index first on. This lets a test compare only what a call appended
// after the records it built.
inline std::vector<Allocation> allocations_from(const Schedule& s, std::size_t first) {
  return std::vector<Allocation>(s.allocations.begin() + static_cast<std::ptrdiff_t>(first), s.allocations.end());
}

}  // namespace vrk_compiler::rowwise::testing
