// One walk over a lowered tile program that copies what code generation
// reads of each step into flat lists. Steps are read in batches, each in two
// stages: the command and row objects of the batch (requested from memory
// while the previous batch was read), then the blocks they point to
// (addresses, arguments, rows; requested in the first stage). Loads of
// one stage do not wait on each other, so many are in flight at once.

#include "vrk_runtime/codegen/tile_steps.hpp"

#include <algorithm>
#include <array>

#include "vrk_base/fatal.hpp"
#include "vrk_runtime/codegen/exchange_plans.hpp"

namespace vrk_runtime::static_codegen {

namespace {

using vrk_compiler::LoweredComputeCommand;
using vrk_compiler::LoweredTileStep;

// Steps per batch: enough loads in flight to cover a fetch from memory,
// few enough that what the first stage asks for is still near in the second.
constexpr std::size_t kBatch = 32;

// The lines of a command up to the end of its operation name's key.
void prefetch_command_object(const LoweredComputeCommand* command) noexcept {
  const auto* start = reinterpret_cast<const char*>(command);
  const auto* end = reinterpret_cast<const char*>(&command->specialization.operation + 1);
  for (const char* line = start; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

void prefetch_object(const LoweredTileStep& step) noexcept {
  if (const auto* compute = step.compute()) {
    if (compute->command) prefetch_command_object(compute->command);
  } else if (const auto* exchange = step.exchange()) {
    __builtin_prefetch(exchange->row.data());
  }
}

void prefetch_words(std::span<const std::uint32_t> words) noexcept {
  if (words.empty()) return;
  const auto* start = reinterpret_cast<const char*>(words.data());
  const auto* end = start + words.size_bytes();
  for (const char* line = start; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

// What the first stage reads of a step's object.
struct StepObject {
  std::span<const std::uint32_t> row{};      // an exchange's words
  std::span<const std::uint32_t> inputs{};   // a command's input addresses
  std::span<const std::uint32_t> arguments{};
  std::string_view operation{};
  std::uint32_t output = 0;
};

}  // namespace

std::uint16_t TileSteps::kernel_of(std::string_view operation) {
  // A tile calls few distinct kernels, and neighbouring commands often the
  // same one; constant names are one text, so comparing places settles most.
  const auto same = [operation](std::string_view known) {
    return (known.data() == operation.data() && known.size() == operation.size()) || known == operation;
  };
  if (last_kernel_ < kernels_.size() && same(kernels_[last_kernel_]))
    return static_cast<std::uint16_t>(last_kernel_);
  const auto found = std::ranges::find_if(kernels_, same);
  last_kernel_ = static_cast<std::size_t>(found - kernels_.begin());
  if (found == kernels_.end()) {
    VRK_ASSERT_MSG(kernels_.size() < 0xFFFF, "a tile calls fewer than 65535 distinct kernels");
    kernels_.push_back(operation);
  }
  return static_cast<std::uint16_t>(last_kernel_);
}

void TileSteps::assign(const vrk_compiler::LoweredTileProgram& program, std::span<const IndexRange> kinds_only) {
  const std::span<const LoweredTileStep> steps = program.steps;
  const std::size_t n = steps.size();
  tile_ = program.tile;
  kinds_.resize(n);
  phases_.resize(n);
  refs_.resize(n);
  rows_.clear();
  commands_.clear();
  operands_.clear();
  kernels_.clear();
  last_kernel_ = 0;

  // Whether each step is read in full.
  read_.assign(n, 1);
  for (const IndexRange& range : kinds_only)
    std::fill(read_.begin() + static_cast<std::ptrdiff_t>(std::min(range.start, n)),
              read_.begin() + static_cast<std::ptrdiff_t>(std::min(range.end, n)), 0);
  const auto prefetch_read = [&](std::size_t s) {
    if (read_[s]) prefetch_object(steps[s]);
  };

  std::array<StepObject, kBatch> objects;
  for (std::size_t s = 0; s < std::min(n, kBatch); ++s) prefetch_read(s);
  for (std::size_t first = 0; first < n; first += kBatch) {
    const std::size_t last = std::min(n, first + kBatch);
    for (std::size_t s = last; s < std::min(n, last + kBatch); ++s) prefetch_read(s);

    // The objects: kinds, phases and where their blocks lie.
    for (std::size_t s = first; s < last; ++s) {
      const LoweredTileStep& step = steps[s];
      StepObject& object = objects[s - first];
      if (!read_[s]) {
        kinds_[s] = step.exchange() ? Kind::Exchange : step.idle_compute() ? Kind::IdleCompute : Kind::Compute;
        phases_[s] = 0;
        continue;
      }
      if (const auto* exchange = step.exchange()) {
        kinds_[s] = Kind::Exchange;
        phases_[s] = exchange->phase;
        object.row = exchange->row;
        prefetch_words(object.row);
      } else if (const auto* idle = step.idle_compute()) {
        kinds_[s] = Kind::IdleCompute;
        phases_[s] = idle->phase;
      } else {
        const LoweredComputeCommand* command = step.compute()->command;
        kinds_[s] = Kind::Compute;
        phases_[s] = command ? command->phase : 0;
        if (!command) continue;
        object.inputs = command->input_addresses;
        object.arguments = command->arguments;
        object.operation = command->specialization.operation.view();
        object.output = command->output_address;
        prefetch_words(object.inputs);
        prefetch_words(object.arguments);
        __builtin_prefetch(object.operation.data());
      }
    }

    // The rows' first words, and the commands' operands copied side by side.
    for (std::size_t s = first; s < last; ++s) {
      const StepObject& object = objects[s - first];
      refs_[s] = kNone;
      if (!read_[s]) continue;
      if (kinds_[s] == Kind::Exchange) {
        VRK_ASSERT_MSG(rows_.size() < kNone, "a tile has fewer than 2^32 - 1 exchange steps");
        refs_[s] = static_cast<std::uint32_t>(rows_.size());
        Row& row = rows_.emplace_back();
        row.phase = phases_[s];
        row.active = object.row.empty() || object.row.front() != kIdlePlanWord;
        row.words = object.row.data();
        row.size = object.row.size();
      } else if (kinds_[s] == Kind::Compute && steps[s].compute()->command) {
        VRK_ASSERT_MSG(commands_.size() < kNone && operands_.size() < kNone,
                       "a tile has fewer than 2^32 - 1 commands and operands");
        VRK_ASSERT_MSG(object.inputs.size() < kNone && object.arguments.size() < kNone,
                       "a command has fewer than 2^32 - 1 inputs and arguments");
        refs_[s] = static_cast<std::uint32_t>(commands_.size());
        Command& entry = commands_.emplace_back();
        entry.command = steps[s].compute()->command;
        entry.operands = static_cast<std::uint32_t>(operands_.size());
        entry.inputs = static_cast<std::uint32_t>(object.inputs.size());
        entry.arguments = static_cast<std::uint32_t>(object.arguments.size());
        entry.kernel = kernel_of(object.operation);
        operands_.push_back(object.output);
        operands_.insert(operands_.end(), object.inputs.begin(), object.inputs.end());
        operands_.insert(operands_.end(), object.arguments.begin(), object.arguments.end());
      }
    }
  }
}

}  // namespace vrk_runtime::static_codegen
