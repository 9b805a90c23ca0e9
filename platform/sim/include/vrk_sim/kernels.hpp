#pragma once

// Host models of the device kernels that compiled schedules call: each
// computes what its device kernel must compute, from only what the device
// kernel receives - its operation name, the compile-time defines of its
// object, its output address, its input addresses (in command order,
// duplicates included) and its argument words - against one tile's memory.
// The schedule interpreter runs them per command; the simulated card runs the
// same models with the defines read from each object's build flags.
//
// Numerics (see platform/sim/README.md): FP16 results are rounded to nearest
// even at every store; sums and statistics are taken in single precision.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "vrk_base/error.hpp"

namespace vrk_sim {

template <class T>
using SimResult = std::expected<T, vrk_base::Error>;

// The preprocessor defines of a device object, by name ("GEMM_SMALL_ROWS" ->
// "24"). Values are texts as on the compiler's command line.
using KernelDefines = std::map<std::string, std::string, std::less<>>;

// The "-DNAME=VALUE" flags among `flags` as defines ("-DNAME" alone is "1");
// other flags are ignored.
KernelDefines defines_from_flags(std::span<const std::string> flags);

// What a kernel reads through: one of its inputs (by position in the
// command's input list) or its output.
struct Operand {
  static constexpr std::size_t kOutput = static_cast<std::size_t>(-1);
  std::size_t index = kOutput;

  static constexpr Operand input(std::size_t i) noexcept { return Operand{i}; }
  static constexpr Operand output() noexcept { return Operand{kOutput}; }
  constexpr bool is_output() const noexcept { return index == kOutput; }
  friend constexpr bool operator==(Operand, Operand) = default;
};

// One tile's memory as a kernel call sees it. Every access names the operand
// it goes through, so that a checking memory can tell whose bytes a kernel
// touches; a plain memory may ignore it. An access outside the tile fails.
class KernelMemory {
 public:
  virtual ~KernelMemory() = default;
  virtual SimResult<void> read(Operand operand, std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual SimResult<void> write(Operand operand, std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
};

// Everything one device kernel call receives.
struct KernelCall {
  std::string_view operation;  // the command's operation name, without the "vrk_stack_" prefix
  const KernelDefines& defines;
  std::uint32_t output_address = 0;
  std::span<const std::uint32_t> input_addresses;
  std::span<const std::uint32_t> arguments;
};

// Runs the model of `call.operation` on `memory`. Fails, naming the
// operation, for an unknown operation, a missing or malformed define, too few
// inputs or argument words, argument fields the kernel cannot take, or a
// memory access that fails; a failed call may have written part of its
// output.
SimResult<void> run_kernel(const KernelCall& call, KernelMemory& memory);

}  // namespace vrk_sim
