#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler {

// An exchange row: one tile's complete exchange program for one epoch. Rows
// are shared between steps (every idle tile shares one inactive row) and never
// change after lowering.
using ExchangeRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// A kernel command with every SRAM address resolved for its tile.
struct LoweredComputeCommand {
  OpId op{};
  std::size_t phase = 0;
  TensorId output{};
  std::vector<TensorId> inputs{};
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses{};
  std::vector<std::uint32_t> arguments{};
  SpecializationKey specialization{};
  CommandMetadata metadata{};

  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

struct LoweredExchangeStep {
  std::size_t phase = 0;
  std::size_t epoch = 0;
  ExchangeRow row{};

  // Rows compare by their words.
  friend bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b) {
    return a.phase == b.phase && a.epoch == b.epoch &&
           (a.row == b.row || (a.row && b.row && *a.row == *b.row));
  }
};

// Kept behind a pointer so that the many exchange and idle steps stay small.
struct LoweredComputeStep {
  std::unique_ptr<LoweredComputeCommand> command{};

  friend bool operator==(const LoweredComputeStep& a, const LoweredComputeStep& b) {
    return a.command == b.command || (a.command && b.command && *a.command == *b.command);
  }
};

struct LoweredIdleComputeStep {
  OpId op{};
  std::size_t phase = 0;

  friend bool operator==(const LoweredIdleComputeStep&, const LoweredIdleComputeStep&) = default;
};

// One step of a tile's program: `Exchange`, `Compute` or `IdleCompute`.
struct LoweredTileStep : std::variant<LoweredExchangeStep, LoweredComputeStep, LoweredIdleComputeStep> {
  using Exchange = LoweredExchangeStep;
  using Compute = LoweredComputeStep;
  using IdleCompute = LoweredIdleComputeStep;
  using std::variant<LoweredExchangeStep, LoweredComputeStep, LoweredIdleComputeStep>::variant;

  const Exchange* exchange() const noexcept { return std::get_if<Exchange>(this); }
  const Compute* compute() const noexcept { return std::get_if<Compute>(this); }
  const IdleCompute* idle_compute() const noexcept { return std::get_if<IdleCompute>(this); }
};

// One tile's steps in phase order; a program's position in the lowered list is
// its tile.
struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps{};

  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

// Frees lowered programs on oneTBB's workers, a range of tiles each, and
// leaves `programs` empty. A full-size lowering holds millions of small
// objects, which one thread takes seconds to free.
void release_tile_programs(std::vector<LoweredTileProgram>& programs);

}  // namespace vrk_compiler
