#pragma once

// Staging of the parameters that the encoder's builders share: the
// row-sharded LayerNorm scale-and-bias tensor and the blocked GEMM weights
// (half precision or 8-bit block-scaled, with the block scales written into
// the GEMM's commands). Each adds one resident binding to the host set and
// returns at the first error without undoing earlier steps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"
#include "vrk_runtime/siglip/result.hpp"

namespace vrk_runtime::siglip {

// Stages the affine tensor of `columns` columns (row 0 the scale `weight`,
// row 1 the `bias`) on the LayerNorm's parameter shards, which may cover row
// 0, row 1 or both, and keeps the shards' tensors resident (they were
// appended at or after `allocation_start`).
SiglipResult<void> push_named_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                                std::string_view name, std::uint16_t columns,
                                                std::span<const vrk_compiler::rowwise::RowShardPlacement> placements,
                                                std::span<const float> weight, std::span<const float> bias,
                                                std::size_t allocation_start);

// The same for LayerNorm `norm` ("layer_norm1" or "layer_norm2") of encoder
// layer `layer`, read from the model and named "encoder_layer_{:02}.{}.affine".
SiglipResult<void> push_layer_norm_affine(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                          const vrk_models::SiglipWeights& model, std::uint64_t layer,
                                          std::string_view norm, std::uint16_t columns,
                                          std::span<const vrk_compiler::rowwise::RowShardPlacement> placements,
                                          std::size_t allocation_start);

}  // namespace vrk_runtime::siglip
