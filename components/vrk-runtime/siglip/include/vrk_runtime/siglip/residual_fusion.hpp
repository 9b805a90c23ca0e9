#pragma once

// Moves the terminal residual add of one encoder layer into the first
// LayerNorm of the next: the add phase pair is taken off the end of the
// schedule, and each command of the next layer's first LayerNorm adds the
// remembered tensor before normalising.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::siglip {

// The tensors of a removed residual add, one pair per command in command
// order: (the shard the add wrote in place, the shard it added into it).
struct DeferredResidualAdd {
  std::vector<std::pair<vrk_compiler::TensorId, vrk_compiler::TensorId>> sources{};

  friend bool operator==(const DeferredResidualAdd&, const DeferredResidualAdd&) = default;
};

// Takes the terminal add (an exchange phase without transfers, then a compute
// phase of "add_f16" commands) off the end of the schedule. None, with the
// schedule unchanged, when the schedule does not end in such an add; an
// add command of another shape fails and also leaves the schedule unchanged.
// Allocations are never touched.
Result<std::optional<DeferredResidualAdd>> defer_terminal_residual_add(vrk_compiler::Schedule& schedule);

// Rewrites the first compute phase at or after `phase_start` whose commands
// are all "layer_norm_affine_f16" into fused add-and-LayerNorm commands that
// take the deferred source as their second input. The command count is
// checked before anything changes; a command without a deferred source, or
// whose source is not live on its tile at that phase, fails with the commands
// before it already rewritten. `deferred` is consumed either way.
Result<void> fuse_deferred_residual_into_layer_norm(vrk_compiler::Schedule& schedule, std::size_t phase_start,
                                                    DeferredResidualAdd deferred);

}  // namespace vrk_runtime::siglip
