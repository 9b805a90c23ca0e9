// Splits a finished schedule into one program per tile: exchange steps from
// the lowered exchange phases, compute steps with resolved SRAM addresses, and
// an idle step wherever a tile has no command in a compute phase.
//
// The commands are first filed by tile; then the tiles build their programs
// on oneTBB's workers, each into its own slot, so that the result never
// depends on scheduling.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "exchange_stages.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/instructions.hpp"

namespace vrk_compiler {

namespace {

// What a tile without a program of its own runs in an exchange epoch.
ExchangeRow make_inactive_row() {
  return std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{vrk_exchange::sans(0), 0x41800001, vrk_exchange::kReturnWord, 0, 0, 0, 0, 0, 0});
}

// The commands of every compute phase filed by tile. Commands are numbered in
// schedule order (phase by phase, each phase's commands in order); a tile's
// numbers ascend, and phase p's commands are numbered from `phase_start[p]`
// up to `phase_start[p + 1]`.
struct CommandsByTile {
  std::vector<std::uint32_t> phase_start;
  std::vector<std::size_t> tile_start;  // tile t's numbers are numbers[tile_start[t] .. tile_start[t + 1])
  std::vector<std::uint32_t> numbers;
  // The first command, in schedule order, whose tile has no program.
  std::optional<std::uint32_t> first_stray;
  std::uint16_t stray_tile = 0;

  std::span<const std::uint32_t> tile(std::size_t t) const {
    return std::span(numbers).subspan(tile_start[t], tile_start[t + 1] - tile_start[t]);
  }
};

CommandsByTile file_commands(std::span<const Phase> phases, std::uint16_t tile_count) {
  CommandsByTile filed;
  filed.phase_start.reserve(phases.size() + 1);
  filed.tile_start.assign(std::size_t{tile_count} + 1, 0);
  std::size_t total = 0;
  for (const Phase& phase : phases) {
    VRK_ASSERT(total <= std::numeric_limits<std::uint32_t>::max());
    filed.phase_start.push_back(static_cast<std::uint32_t>(total));
    const ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile < tile_count) {
        ++filed.tile_start[command.tile + 1];
      } else if (!filed.first_stray) {
        filed.first_stray = static_cast<std::uint32_t>(total);
        filed.stray_tile = command.tile;
      }
      ++total;
    }
  }
  VRK_ASSERT(total <= std::numeric_limits<std::uint32_t>::max());
  filed.phase_start.push_back(static_cast<std::uint32_t>(total));
  for (std::size_t t = 0; t < tile_count; ++t) filed.tile_start[t + 1] += filed.tile_start[t];
  vrk_base::reserve_with_huge_pages(filed.numbers, filed.tile_start[tile_count]);
  filed.numbers.resize(filed.tile_start[tile_count]);
  std::vector<std::size_t> fill(filed.tile_start.begin(), filed.tile_start.end() - 1);
  std::uint32_t number = 0;
  for (const Phase& phase : phases) {
    const ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile < tile_count) filed.numbers[fill[command.tile]++] = number;
      ++number;
    }
  }
  return filed;
}

CompileResult<std::unique_ptr<LoweredComputeCommand>> lower_command(const KernelCommand& command, std::size_t phase,
                                                                    const ComputePhase& compute,
                                                                    const AllocationIndex& index) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t output_address, index.home_address(command.output, command.tile));
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (TensorId input : command.inputs) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address, index.compute_input_address(input, command.tile, phase));
    input_addresses.push_back(address);
  }
  // Built in place from copies of the command's fields, each allocated once
  // at its final size.
  return std::unique_ptr<LoweredComputeCommand>(new LoweredComputeCommand{
      .op = compute.op,
      .phase = phase,
      .output = command.output,
      .inputs = std::vector<TensorId>(command.inputs.begin(), command.inputs.end()),
      .output_address = output_address,
      .input_addresses = std::move(input_addresses),
      .arguments = std::vector<std::uint32_t>(command.arguments.begin(), command.arguments.end()),
      .specialization = command.specialization,
      .metadata = command.metadata,
  });
}

// A failed command and its number in schedule order.
struct CommandFailure {
  std::uint32_t number = 0;
  CompileError error;
};

// Builds the programs of tiles [first, last), phase by phase. Stops after the
// first phase in which a command of these tiles fails and returns the failure
// of the lowest number in it: no command of these tiles that comes earlier in
// schedule order can fail.
std::optional<CommandFailure> build_programs(std::span<LoweredTileProgram> programs, std::size_t first,
                                             std::size_t last, const Schedule& schedule,
                                             std::span<LoweredExchangePhase* const> exchange_of,
                                             const CommandsByTile& filed, const AllocationIndex& index,
                                             const ExchangeRow& inactive_row, std::size_t steps_per_tile) {
  // Copies of the inactive row count their owners in a control block of this
  // range's own, which keeps the shared one alive: the same row, without
  // every worker contending for one reference count.
  const ExchangeRow inactive(std::make_shared<ExchangeRow>(inactive_row), inactive_row.get());
  std::vector<std::size_t> next(last - first, 0);  // each tile's position in its filed commands
  for (std::size_t t = first; t < last; ++t) {
    programs[t].tile = static_cast<std::uint16_t>(t);
    programs[t].steps.reserve(steps_per_tile);
  }

  std::optional<CommandFailure> failure;
  for (std::size_t p = 0; p < schedule.phases.size() && !failure; ++p) {
    if (const ComputePhase* compute = schedule.phases[p].compute()) {
      const std::uint32_t phase_end = filed.phase_start[p + 1];
      for (std::size_t t = first; t < last; ++t) {
        const std::span<const std::uint32_t> numbers = filed.tile(t);
        std::size_t& at = next[t - first];
        const std::size_t begin = at;
        for (; at < numbers.size() && numbers[at] < phase_end; ++at) {
          const std::uint32_t number = numbers[at];
          const KernelCommand& command = compute->commands[number - filed.phase_start[p]];
          auto lowered = lower_command(command, p, *compute, index);
          if (!lowered) {
            if (!failure || number < failure->number) failure = CommandFailure{number, std::move(lowered.error())};
            continue;
          }
          programs[t].steps.emplace_back(LoweredTileStep::Compute{std::move(*lowered)});
        }
        if (at == begin) programs[t].steps.emplace_back(LoweredTileStep::IdleCompute{compute->op, p});
      }
      continue;
    }
    LoweredExchangePhase& record = *exchange_of[p];
    for (std::size_t e = 0; e < record.epochs.size(); ++e) {
      auto& tile_rows = record.epochs[e].tile_rows;
      auto row = tile_rows.lower_bound(static_cast<std::uint16_t>(first));
      for (std::size_t t = first; t < last; ++t) {
        ExchangeRow step_row = inactive;
        if (row != tile_rows.end() && row->first == t) {
          // The record is ours and dropped afterwards: its words move into the
          // step. Each range touches only its own tiles' entries.
          step_row = std::make_shared<const std::vector<std::uint32_t>>(std::move(row->second));
          ++row;
        }
        programs[t].steps.emplace_back(LoweredTileStep::Exchange{record.phase, e, std::move(step_row)});
      }
    }
  }
  return failure;
}

}  // namespace

CompileResult<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const vrk_exchange::Topology& topology) const {
  const AllocationIndex allocation_index(allocations);
  VRK_ASSIGN_OR_RETURN(std::vector<LoweredExchangePhase> exchanges,
                       detail::lower_exchange_phases(*this, topology, allocation_index, false));
  std::vector<LoweredExchangePhase*> exchange_of(phases.size(), nullptr);
  for (LoweredExchangePhase& record : exchanges) exchange_of[record.phase] = &record;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (phases[p].is_exchange() && exchange_of[p] == nullptr) {
      return graph_error(fmt::format("missing lowered exchange phase {}", p));
    }
  }

  const CommandsByTile filed = file_commands(phases, tile_count);
  // Every tile gets a step per epoch and at least one per compute phase.
  std::size_t steps_per_tile = 0;
  for (const LoweredExchangePhase& record : exchanges) steps_per_tile += record.epochs.size();
  for (const Phase& phase : phases) steps_per_tile += phase.is_compute() ? 1 : 0;

  const ExchangeRow inactive_row = make_inactive_row();
  std::vector<LoweredTileProgram> programs(tile_count);
  // Each range of tiles reports its failure at the slot of its first tile.
  std::vector<std::optional<CommandFailure>> failures(tile_count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tile_count, 8), [&](const tbb::blocked_range<std::size_t>& range) {
    failures[range.begin()] = build_programs(programs, range.begin(), range.end(), *this, exchange_of, filed,
                                             allocation_index, inactive_row, steps_per_tile);
  });

  // The first failing command in schedule order decides.
  std::optional<CommandFailure> failure;
  for (std::optional<CommandFailure>& range_failure : failures) {
    if (range_failure && (!failure || range_failure->number < failure->number)) failure = std::move(range_failure);
  }
  if (filed.first_stray && (!failure || *filed.first_stray < failure->number)) {
    return graph_error(fmt::format("compute command tile {} exceeds tile count {}", filed.stray_tile, tile_count));
  }
  if (failure) return std::unexpected(std::move(failure->error));

  VRK_INFO("vrk_compiler", "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

void release_tile_programs(std::vector<LoweredTileProgram>& programs) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, programs.size(), 8),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t t = range.begin(); t != range.end(); ++t) {
                        const std::vector<LoweredTileStep> released = std::move(programs[t].steps);
                      }
                    });
  programs.clear();
  programs.shrink_to_fit();
}

}  // namespace vrk_compiler
