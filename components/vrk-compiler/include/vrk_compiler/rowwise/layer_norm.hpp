#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;     // a multiple of 8, below data_limit; only checked
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;  // the epsilon's IEEE 754 single-precision bits

  friend bool operator==(const AppendAffineLayerNormConfig&, const AppendAffineLayerNormConfig&) = default;
};

// Whether the LayerNorm kernel can take `epsilon`: finite, and times 2^30
// rounded (half away from zero) in 1..0xFFFFF, that is from 2^-31 up to just
// below 0xFFFFF.8 x 2^-30 (about 4.66e-10 to 9.77e-4).
bool layer_norm_epsilon_fits(float epsilon);

struct AppendedAffineLayerNorm {
  // The scale row (row_start 0), then the bias row (row_start 1): one row of
  // the input's columns each, on one tile, the bias right behind the scale.
  // Resident homes for the host to fill.
  std::vector<RowShardPlacement> affine{};
  // One normalised shard per input shard, in input order, each an open home.
  std::vector<RowShardPlacement> output{};

  friend bool operator==(const AppendedAffineLayerNorm&, const AppendedAffineLayerNorm&) = default;
};

// Appends an affine LayerNorm of every row of `input`: the parameter rows are
// placed once (resident arenas, on the input tile with the least resident
// data) and staged to the other input tiles in an exchange phase; the compute
// phase after it holds one "layer_norm_affine_f16" command per input shard,
// in input order, with inputs [shard, scale row]. Outputs go to the transient
// arenas. The epsilon, times 2^30 and rounded, must lie in 1..0xFFFFF.
CompileResult<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, AppendAffineLayerNormConfig config,
    const MemoryPolicy& memory);

// As the plain form, normalising residual + right: each residual shard needs
// a shard of `right` on its tile with its row_start, rows and columns. Each
// "add_layer_norm_affine_f16" command has inputs [residual shard, right
// shard, scale row], adds the right shard into the residual shard in place
// and normalises that sum into its output.
CompileResult<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    AppendAffineLayerNormConfig config, const MemoryPolicy& memory);

// The common body: the fused form when `residual_right` is given (its
// matching is the caller's to check).
CompileResult<AppendedAffineLayerNorm> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> residual_right, AppendAffineLayerNormConfig config,
    const MemoryPolicy& memory);

}  // namespace vrk_compiler::rowwise
