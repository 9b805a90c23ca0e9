// Terminal residual deferral and its fusion into the next affine LayerNorm.

#include "vrk_runtime/siglip/residual_fusion.hpp"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::ComputePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::Phase;
using vrk_compiler::Schedule;
using vrk_compiler::SpecializationKey;
using vrk_compiler::TensorId;
using vrk_compiler::TensorTile;
using vrk_compiler::TensorTileHash;

constexpr std::string_view kAddOperation = "add_f16";
constexpr std::string_view kLayerNormOperation = "layer_norm_affine_f16";

bool is_layer_norm_only(const Phase& phase) {
  const ComputePhase* compute = phase.compute();
  if (compute == nullptr || compute->commands.empty()) return false;
  for (const KernelCommand& command : compute->commands)
    if (command.specialization->operation != kLayerNormOperation) return false;
  return true;
}

// The (tensor, tile) pairs of the deferred sources that have an allocation
// live at `phase`: the sources' allocations through the schedule's tensor
// index instead of one pass over the allocations per command.
std::unordered_set<TensorTile, TensorTileHash> live_sources(const Schedule& schedule, const DeferredResidualAdd& deferred,
                                                            std::size_t phase) {
  std::vector<TensorId> sources;
  sources.reserve(deferred.sources.size());
  for (const auto& pair : deferred.sources) sources.push_back(pair.second);
  std::unordered_set<TensorTile, TensorTileHash> live;
  for (std::size_t index : vrk_compiler::allocations_of_tensors(schedule, sources)) {
    const auto& allocation = schedule.allocations[index];
    if (allocation.live_from <= phase && phase < allocation.live_until)
      live.insert(TensorTile{allocation.tensor, allocation.tile});
  }
  return live;
}

}  // namespace

Result<std::optional<DeferredResidualAdd>> defer_terminal_residual_add(Schedule& schedule) {
  auto& phases = schedule.phases;
  if (phases.empty()) return std::nullopt;
  const ComputePhase* add = phases.back().compute();
  if (add == nullptr || add->commands.empty()) return std::nullopt;
  for (const KernelCommand& command : add->commands)
    if (command.specialization->operation != kAddOperation) return std::nullopt;
  // With a single phase this compares the add phase with itself, which is no
  // exchange phase: there is nothing before it to take away.
  const Phase& before = phases[phases.size() < 2 ? 0 : phases.size() - 2];
  const auto* exchange = before.exchange();
  if (exchange == nullptr || !exchange->transfers.empty()) return std::nullopt;

  DeferredResidualAdd deferred;
  deferred.sources.reserve(add->commands.size());
  for (const KernelCommand& command : add->commands) {
    if (command.inputs.size() != 2 || command.output != command.inputs[0])
      return vrk_base::failure("terminal residual add has an incompatible command ABI");
    deferred.sources.emplace_back(command.output, command.inputs[1]);
  }
  // The residual's homes were closed after the add and stay so: the fused
  // LayerNorm takes the add phase's index, inside those lifetimes.
  phases.erase(phases.end() - 2, phases.end());
  return deferred;
}

Result<void> fuse_deferred_residual_into_layer_norm(Schedule& schedule, std::size_t phase_start,
                                                    DeferredResidualAdd deferred) {
  std::size_t index = phase_start;
  while (index < schedule.phases.size() && !is_layer_norm_only(schedule.phases[index])) ++index;
  if (index >= schedule.phases.size())
    return vrk_base::failure("deferred residual add has no following affine LayerNorm");
  auto& commands = schedule.phases[index].compute()->commands;
  if (commands.size() != deferred.sources.size())
    return vrk_base::failure("deferred residual add and LayerNorm shard counts differ");

  const auto live = live_sources(schedule, deferred, index);
  for (KernelCommand& command : commands) {
    const std::pair<TensorId, TensorId>* pair = nullptr;
    if (!command.inputs.empty()) {
      for (const auto& candidate : deferred.sources) {
        if (candidate.first == command.inputs.front()) {
          pair = &candidate;
          break;
        }
      }
    }
    if (pair == nullptr) return vrk_base::failure("deferred residual add has no source for a LayerNorm shard");
    if (!live.contains(TensorTile{pair->second, command.tile}))
      return vrk_base::failure("deferred residual source is not colocated with LayerNorm");
    command.inputs.insert(command.inputs.begin() + 1, pair->second);
    SpecializationKey key = command.specialization;
    key.operation = "add_layer_norm_affine_f16";
    key.role = "add-and-normalize";
    command.specialization = key;
    command.metadata["label"] = "fused residual add and LayerNorm";
  }
  return {};
}

}  // namespace vrk_runtime::siglip
