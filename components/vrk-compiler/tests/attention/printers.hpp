/*
 * Gives gtest PrintTo overloads for compile errors, kernel commands and allocations, so a failed
 * EXPECT_EQ prints their fields; being in vrk_compiler, argument-dependent lookup finds them.
 */
#pragma once

// Readable gtest failures for the compiler values the attention tests compare.

#include <ostream>
#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

inline void PrintTo(const CompileError& e, std::ostream* os) { *os << e.debug(); }

// Reads every specialization field through the pointer, so each printed command must carry one;
// tensors print as their numeric value.
inline void PrintTo(const KernelCommand& c, std::ostream* os) {
  *os << fmt::format(
      "tile {} output {} inputs [{}] arguments [{}] {} shape [{}] workers {} role {} alignment {} "
      "metadata {{{}}}",
      c.tile, c.output.value, fmt::join(c.inputs | std::views::transform([](TensorId t) { return t.value; }), ", "),
      fmt::join(c.arguments, ", "), c.specialization->operation.view(), fmt::join(c.specialization->shape, ", "),
      c.specialization->worker_count, c.specialization->role.view(), c.specialization->alignment,
      fmt::join(c.metadata, ", "));
}

// Prints the address in hex, then the size and the live range as from..until.
inline void PrintTo(const Allocation& a, std::ostream* os) {
  *os << fmt::format("tensor {} tile {} 0x{:x}+{} @{}..{} {}", a.tensor.value, a.tile, a.address, a.size, a.live_from,
                     a.live_until, a.kind.debug());
}

}  // namespace vrk_compiler
