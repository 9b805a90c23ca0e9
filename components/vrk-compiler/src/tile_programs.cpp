// Splits a finished schedule into one program per tile: exchange steps from
// the lowered exchange phases, compute steps with resolved SRAM addresses, and
// an idle step wherever a tile has no command in a compute phase.

#include <memory>
#include <unordered_map>

#include <fmt/format.h>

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

void append_exchange_steps(std::vector<LoweredTileProgram>& programs, LoweredExchangePhase& record,
                           const ExchangeRow& inactive_row) {
  for (std::size_t e = 0; e < record.epochs.size(); ++e) {
    auto& tile_rows = record.epochs[e].tile_rows;
    auto row = tile_rows.begin();
    for (LoweredTileProgram& program : programs) {
      while (row != tile_rows.end() && row->first < program.tile) ++row;
      ExchangeRow step_row = inactive_row;
      if (row != tile_rows.end() && row->first == program.tile) {
        // The record is ours and dropped afterwards: its words move into the step.
        step_row = std::make_shared<const std::vector<std::uint32_t>>(std::move(row->second));
      }
      program.steps.emplace_back(LoweredTileStep::Exchange{record.phase, e, std::move(step_row)});
    }
  }
}

CompileResult<void> append_compute_steps(std::vector<LoweredTileProgram>& programs, std::size_t phase,
                                         const ComputePhase& compute, const AllocationIndex& index) {
  std::vector<bool> marked(programs.size(), false);
  for (const KernelCommand& command : compute.commands) {
    if (command.tile >= programs.size()) {
      return graph_error(
          fmt::format("compute command tile {} exceeds tile count {}", command.tile, programs.size()));
    }
    marked[command.tile] = true;
    auto lowered = std::make_unique<LoweredComputeCommand>();
    lowered->op = compute.op;
    lowered->phase = phase;
    lowered->output = command.output;
    VRK_ASSIGN_OR_RETURN(lowered->output_address, index.home_address(command.output, command.tile));
    lowered->inputs.assign(command.inputs.begin(), command.inputs.end());
    lowered->input_addresses.reserve(command.inputs.size());
    for (TensorId input : command.inputs) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t address, index.compute_input_address(input, command.tile, phase));
      lowered->input_addresses.push_back(address);
    }
    lowered->arguments.assign(command.arguments.begin(), command.arguments.end());
    lowered->specialization = command.specialization;
    lowered->metadata = command.metadata;
    programs[command.tile].steps.emplace_back(LoweredTileStep::Compute{std::move(lowered)});
  }
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    if (!marked[tile]) programs[tile].steps.emplace_back(LoweredTileStep::IdleCompute{compute.op, phase});
  }
  return {};
}

}  // namespace

CompileResult<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const vrk_exchange::Topology& topology) const {
  const AllocationIndex allocation_index(allocations);
  VRK_ASSIGN_OR_RETURN(std::vector<LoweredExchangePhase> exchanges,
                       lower_exchanges_with_index(topology, allocation_index));
  std::unordered_map<std::size_t, LoweredExchangePhase*> exchange_by_phase;
  exchange_by_phase.reserve(exchanges.size());
  for (LoweredExchangePhase& record : exchanges) exchange_by_phase[record.phase] = &record;

  const ExchangeRow inactive_row = make_inactive_row();
  // Every tile gets a step per epoch and at least one per compute phase.
  std::size_t steps_per_tile = 0;
  for (const LoweredExchangePhase& record : exchanges) steps_per_tile += record.epochs.size();
  for (const Phase& phase : phases) steps_per_tile += phase.is_compute() ? 1 : 0;
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(steps_per_tile);
  }

  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const ComputePhase* compute = phases[p].compute()) {
      VRK_TRY(append_compute_steps(programs, p, *compute, allocation_index));
      continue;
    }
    auto record = exchange_by_phase.find(p);
    if (record == exchange_by_phase.end()) return graph_error(fmt::format("missing lowered exchange phase {}", p));
    append_exchange_steps(programs, *record->second, inactive_row);
  }

  VRK_INFO("vrk_compiler", "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace vrk_compiler
