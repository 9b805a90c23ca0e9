#pragma once

// The two heads after the last encoder layer: the post LayerNorm of the
// hidden state and the attention-pooling (MAP) head, in which a learned probe
// attends over the normalised hidden state and the result passes through an
// output projection, a LayerNorm and an MLP with a residual connection.

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace vrk_runtime::siglip {

// The query rows of the MAP head: the probe repeated.
inline constexpr std::uint16_t kMapQueryRows = 12;

// The MAP head's attention: the twelve query rows, one query block, attend
// over one image's `rows` hidden rows of width `hidden` split into `heads`;
// the planner picks the key blocks.
vrk_compiler::attention::FlashAttentionConfig map_head_attention_config(std::uint16_t rows, std::uint16_t hidden,
                                                                        std::uint16_t heads, std::uint16_t tile_count,
                                                                        std::uint32_t data_base,
                                                                        std::uint32_t data_limit);

struct SiglipMapHead {
  // Twelve rows of width H, each the pooled vector.
  std::vector<vrk_compiler::rowwise::RowShardPlacement> output{};
  // Kept for the program-wide consolidation of attention kernel variants.
  vrk_compiler::attention::FlashAttentionPlan attention{};

  friend bool operator==(const SiglipMapHead&, const SiglipMapHead&) = default;
};

// Normalises `input` with "vision_model.post_layernorm" in the window spanned
// by the transient arenas of `memory` (its scale and bias resident, bound as
// "post_layernorm.affine") and closes `input`. A policy that fails its
// validation appends nothing. On a later failure the schedule and `host`
// keep what was appended.
Result<std::vector<vrk_compiler::rowwise::RowShardPlacement>> append_siglip_post_layer_norm_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host);

// The same with one arena [data_base, data_limit) for everything.
Result<std::vector<vrk_compiler::rowwise::RowShardPlacement>> append_siglip_post_layer_norm(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, std::uint32_t data_base, std::uint32_t data_limit, HostTensorSet& host);

// Pools one image's hidden state (`rows` rows, the sequence length, in row
// shards of `row_block_dimension` rows) into twelve equal rows. The probe is a
// per-invocation input ("map.probe"); the weights and biases are resident.
// The GEMMs, LayerNorm and gathers use [data_base, data_limit); attention
// working data and GeLU blocks go to the transient arenas. `input` is closed
// once the keys and values are gathered. On failure the schedule and `host`
// keep what was appended.
Result<SiglipMapHead> append_siglip_map_head_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, std::uint16_t rows, std::uint16_t row_block_dimension,
    std::uint16_t tile_count, std::uint32_t data_base, std::uint32_t data_limit,
    const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host);

// The same with one arena [data_base, data_limit) for everything.
Result<SiglipMapHead> append_siglip_map_head(vrk_compiler::Schedule& schedule,
                                             std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
                                             const vrk_models::SiglipWeights& model, std::uint16_t rows,
                                             std::uint16_t row_block_dimension, std::uint16_t tile_count,
                                             std::uint32_t data_base, std::uint32_t data_limit, HostTensorSet& host);

}  // namespace vrk_runtime::siglip
