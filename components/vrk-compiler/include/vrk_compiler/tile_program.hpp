#pragma once

// The lowered form of a schedule: one program per tile, each a list of
// exchange, compute and idle steps. A full-size lowering has tens of
// thousands of steps per tile, so a program keeps its steps in one array and
// everything they refer to in a few arrays of its own (the commands, their
// input tensors, and their addresses and arguments); the exchange rows of a
// lowering are kept once, in a word store its programs share. Steps and
// commands are views into those arrays: reading a program walks a few flat
// blocks, and freeing it frees a handful.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler {

// An exchange row: one tile's complete exchange program for one epoch, as a
// view of words that its program (or the store its program shares) holds.
// Rows never change after lowering; every idle tile of a lowering views the
// one inactive row.
using ExchangeRow = std::span<const std::uint32_t>;

// A kernel command with every SRAM address resolved for its tile. The lists
// are views into the arrays of the program that holds the command.
struct LoweredComputeCommand {
  OpId op{};
  std::size_t phase = 0;
  TensorId output{};
  std::span<const TensorId> inputs{};
  std::uint32_t output_address = 0;
  std::span<const std::uint32_t> input_addresses{};
  std::span<const std::uint32_t> arguments{};
  SpecializationKey specialization{};
  CommandMetadata metadata{};

  // Commands compare by the values of their lists.
  friend bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b);
};

struct LoweredExchangeStep {
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  ExchangeRow row{};

  // Rows compare by their words.
  friend bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b);
};

// The command lives in its program's command array.
struct LoweredComputeStep {
  const LoweredComputeCommand* command = nullptr;

  friend bool operator==(const LoweredComputeStep& a, const LoweredComputeStep& b) {
    return a.command == b.command || (a.command && b.command && *a.command == *b.command);
  }
};

struct LoweredIdleComputeStep {
  OpId op{};
  std::uint32_t phase = 0;

  friend bool operator==(const LoweredIdleComputeStep&, const LoweredIdleComputeStep&) = default;
};

// One step of a tile's program: `Exchange`, `Compute` or `IdleCompute`; 32
// bytes, with no allocation of its own.
struct LoweredTileStep : std::variant<LoweredExchangeStep, LoweredComputeStep, LoweredIdleComputeStep> {
  using Exchange = LoweredExchangeStep;
  using Compute = LoweredComputeStep;
  using IdleCompute = LoweredIdleComputeStep;
  using std::variant<LoweredExchangeStep, LoweredComputeStep, LoweredIdleComputeStep>::variant;

  const Exchange* exchange() const noexcept { return std::get_if<Exchange>(this); }
  const Compute* compute() const noexcept { return std::get_if<Compute>(this); }
  const IdleCompute* idle_compute() const noexcept { return std::get_if<IdleCompute>(this); }
};

// A program's steps in phase order, read-only: steps are added through their
// program, which owns what they refer to.
class LoweredSteps {
 public:
  using value_type = LoweredTileStep;
  using const_iterator = std::vector<LoweredTileStep>::const_iterator;
  using iterator = const_iterator;

  std::size_t size() const noexcept { return steps_.size(); }
  bool empty() const noexcept { return steps_.empty(); }
  const LoweredTileStep& operator[](std::size_t s) const noexcept { return steps_[s]; }
  const LoweredTileStep& at(std::size_t s) const { return steps_.at(s); }
  const LoweredTileStep& front() const noexcept { return steps_.front(); }
  const LoweredTileStep& back() const noexcept { return steps_.back(); }
  const LoweredTileStep* data() const noexcept { return steps_.data(); }
  const_iterator begin() const noexcept { return steps_.begin(); }
  const_iterator end() const noexcept { return steps_.end(); }
  operator std::span<const LoweredTileStep>() const noexcept { return steps_; }

  friend bool operator==(const LoweredSteps&, const LoweredSteps&) = default;

 private:
  friend class LoweredTileProgram;
  std::vector<LoweredTileStep> steps_;
};

// Element counts of a program's arrays, for `LoweredTileProgram::reserve`.
struct LoweredProgramSizes {
  std::size_t steps = 0;
  std::size_t commands = 0;
  std::size_t inputs = 0;  // input tensors of all commands
  std::size_t words = 0;   // input addresses and arguments of all commands, and words of rows added by value
};

// One tile's steps in phase order; a program's position in the lowered list is
// its tile. Programs compare by tile and step values. Adding steps within the
// reserved sizes moves nothing; beyond them, the views into the arrays that
// grew are moved along.
class LoweredTileProgram {
 public:
  std::uint16_t tile = 0;
  LoweredSteps steps{};

  LoweredTileProgram() = default;
  explicit LoweredTileProgram(std::uint16_t tile_id) : tile(tile_id) {}
  LoweredTileProgram(const LoweredTileProgram& other);
  LoweredTileProgram& operator=(const LoweredTileProgram& other);
  LoweredTileProgram(LoweredTileProgram&&) noexcept = default;
  LoweredTileProgram& operator=(LoweredTileProgram&&) noexcept = default;

  void reserve(const LoweredProgramSizes& sizes);

  // Shares `rows`, the word store of a lowering: rows added by
  // `add_shared_exchange` are views into it.
  void share_rows(std::shared_ptr<const std::vector<std::uint32_t>> rows) { shared_rows_ = std::move(rows); }
  // An exchange step viewing `row`, which lies in the shared store.
  void add_shared_exchange(std::uint32_t phase, std::uint32_t epoch, ExchangeRow row);
  // An exchange step with a copy of `row`'s words.
  void add_exchange(std::uint32_t phase, std::uint32_t epoch, std::span<const std::uint32_t> row);
  // A compute step with a copy of `command` and of its lists; returns the copy.
  const LoweredComputeCommand& add_compute(const LoweredComputeCommand& command);
  // A compute step with the fields of `command` moved in and copies of the
  // given lists.
  const LoweredComputeCommand& add_compute(LoweredComputeCommand&& command, std::span<const TensorId> inputs,
                                           std::span<const std::uint32_t> input_addresses,
                                           std::span<const std::uint32_t> arguments);
  // A compute step that carries no command.
  void add_compute_without_command() { steps.steps_.emplace_back(LoweredComputeStep{}); }
  void add_idle_compute(OpId op, std::uint32_t phase) {
    steps.steps_.emplace_back(LoweredIdleComputeStep{op, phase});
  }
  // A step with copies of what it refers to.
  void push_back(const LoweredTileStep& step);

  friend bool operator==(const LoweredTileProgram& a, const LoweredTileProgram& b) {
    return a.tile == b.tile && a.steps == b.steps;
  }

 private:
  void make_room(std::size_t commands, std::size_t inputs, std::size_t words);

  std::vector<LoweredComputeCommand> commands_;
  std::vector<TensorId> inputs_;
  std::vector<std::uint32_t> words_;
  std::shared_ptr<const std::vector<std::uint32_t>> shared_rows_;
};

// Frees lowered programs on oneTBB's workers, a range of tiles each, and
// leaves `programs` empty.
void release_tile_programs(std::vector<LoweredTileProgram>& programs);

}  // namespace vrk_compiler
