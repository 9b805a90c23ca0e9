#pragma once

// A tile's steps read once into flat lists: what exchange planning, template
// planning and code generation take from each step, with each command's
// operands side by side and its kernel as a small index. The passes read
// these lists instead of the program's steps and commands, and the program
// is walked once per tile. The exchange rows are copied side by side: the
// lowering's store holds a tile's rows far apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::static_codegen {

// The first word of the compiler's idle row; a plan that begins with any
// other word (or is empty) is active.
inline constexpr std::uint32_t kIdlePlanWord = 0x40C00000;

class TileSteps {
 public:
  enum class Kind : std::uint8_t { Exchange, Compute, IdleCompute };

  TileSteps() = default;
  // Reads `program`, which must outlive the lists (commands are referred
  // to).
  explicit TileSteps(const vrk_compiler::LoweredTileProgram& program) { assign(program); }

  // Reads `program` anew, keeping the lists' room.
  void assign(const vrk_compiler::LoweredTileProgram& program) { assign(program, {}); }
  // The same, except that the steps inside `skipped` are not read: they
  // read as idle compute steps of phase 0 and count in no exchange or
  // command list. For a reader that passes over them, such as code
  // generation of template instances, whose bodies come from their plans.
  void assign(const vrk_compiler::LoweredTileProgram& program, std::span<const IndexRange> skipped);

  std::uint16_t tile() const noexcept { return tile_; }
  std::size_t size() const noexcept { return kinds_.size(); }
  Kind kind(std::size_t s) const noexcept { return kinds_[s]; }
  bool exchange(std::size_t s) const noexcept { return kinds_[s] == Kind::Exchange; }
  // A compute step that carries a command.
  bool command(std::size_t s) const noexcept { return kinds_[s] == Kind::Compute && refs_[s] != kNone; }

  // The phase of every step, as `step_phase` gives it.
  std::span<const std::size_t> phases() const noexcept { return phases_; }
  std::size_t phase(std::size_t s) const noexcept { return phases_[s]; }

  // Exchange steps, in step order: the count, the running number of step
  // `s`, a copy of its row as lowered (empty without one), valid until the
  // lists are read anew, and whether it is active.
  std::size_t exchange_count() const noexcept { return rows_.size(); }
  std::size_t exchange_index(std::size_t s) const noexcept { return refs_[s]; }
  std::span<const std::uint32_t> row(std::size_t s) const noexcept { return exchange_row(refs_[s]); }
  std::span<const std::uint32_t> exchange_row(std::size_t exchange) const noexcept {
    return std::span<const std::uint32_t>(rows_[exchange].words, rows_[exchange].size);
  }
  bool active(std::size_t s) const noexcept { return active_exchange(refs_[s]); }
  bool active_exchange(std::size_t exchange) const noexcept { return rows_[exchange].active; }
  std::size_t exchange_phase(std::size_t exchange) const noexcept { return rows_[exchange].phase; }

  // Compute steps with a command: the command, its kernel (an index into
  // `kernels`, equal indices for equal operation names), and its operands:
  // the output address, the input addresses, then the argument words.
  const vrk_compiler::LoweredComputeCommand& lowered_command(std::size_t s) const noexcept {
    return *commands_[refs_[s]].command;
  }
  std::uint16_t kernel(std::size_t s) const noexcept { return commands_[refs_[s]].kernel; }
  std::string_view operation(std::size_t s) const noexcept { return kernels_[commands_[refs_[s]].kernel]; }
  std::span<const std::uint32_t> operands(std::size_t s) const noexcept {
    const Command& c = commands_[refs_[s]];
    return std::span<const std::uint32_t>(operands_).subspan(c.operands, std::size_t{1} + c.inputs + c.arguments);
  }
  std::size_t input_count(std::size_t s) const noexcept { return commands_[refs_[s]].inputs; }
  std::size_t argument_count(std::size_t s) const noexcept { return commands_[refs_[s]].arguments; }

  // The distinct operation names of the commands, in order of first use.
  std::span<const std::string_view> kernels() const noexcept { return kernels_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  struct Row {
    std::size_t phase = 0;
    const std::uint32_t* words = nullptr;  // in `row_words_`
    std::size_t size = 0;
    bool active = true;  // empty, or not the idle plan
  };
  struct Command {
    const vrk_compiler::LoweredComputeCommand* command = nullptr;
    std::uint32_t operands = 0;  // first operand in `operands_`
    std::uint32_t inputs = 0;
    std::uint32_t arguments = 0;
    std::uint16_t kernel = 0;
  };

  std::uint16_t kernel_of(std::string_view operation);

  std::uint16_t tile_ = 0;
  std::vector<Kind> kinds_;
  std::vector<std::uint8_t> read_;
  std::vector<std::size_t> phases_;
  std::vector<std::uint32_t> refs_;  // per step: its exchange or command, kNone for none
  std::vector<Row> rows_;
  std::vector<std::uint32_t> row_words_;                             // the rows, one after another
  std::vector<const vrk_compiler::LoweredExchangeStep*> exchanges_;  // the records of `rows_`, while reading
  std::vector<Command> commands_;
  std::vector<std::uint32_t> operands_;
  std::vector<std::string_view> kernels_;
  std::size_t last_kernel_ = 0;
  // Specialization keys met lately with their kernels, by key address.
  struct KnownKey {
    const vrk_compiler::SpecializationKey* key = nullptr;
    std::uint16_t kernel = 0;
  };
  std::array<KnownKey, 256> known_keys_{};
};

}  // namespace vrk_runtime::static_codegen
