#pragma once

// One SigLIP encoder layer, h = x + OutProj(Attention(LN1(x))) and
// y = h + FC2(GeLU(FC1(LN2(h)))), for a whole batch of images, appended to
// the run's schedule by the compiler's GEMM, row-wise and attention
// operations, with the layer's weights, biases and LayerNorm parameters added
// to the resident host data.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_runtime/index_range.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"
#include "vrk_runtime/siglip/precision.hpp"

namespace vrk_runtime::siglip {

// The SRAM window of every GEMM, LayerNorm, attention and plain re-layout of
// an encoder layer: the ordinary high region of a VRK21 tile.
inline constexpr std::uint32_t kEncoderDataBase = vrk_compiler::kOrdinaryHighBase;
inline constexpr std::uint32_t kEncoderDataLimit = vrk_base::kTileMemoryLimit;

// A named run of phases of the schedule, for the profile.
struct SiglipProfileStage {
  std::string name{};  // "encoder_layer_07.attention"
  IndexRange phases{};

  friend bool operator==(const SiglipProfileStage&, const SiglipProfileStage&) = default;
};

struct SiglipEncoderLayer {
  // y: row shards of `row_block_dimension` rows with every column; open.
  std::vector<vrk_compiler::rowwise::RowShardPlacement> output{};
  // The second LayerNorm's output and the GeLU blocks, read back in the
  // diagnostic mode (open only with `retain_diagnostics`).
  std::vector<vrk_compiler::rowwise::RowShardPlacement> norm2{};
  std::vector<vrk_compiler::BlockPlacement> mlp_gelu{};
  vrk_compiler::attention::FlashAttentionPlan attention{};
  // "{prefix}.norm1_qkv", ".attention", ".attention_output", ".norm2_mlp_up",
  // ".mlp_down": contiguous, together every phase the call appended.
  std::vector<SiglipProfileStage> profile_stages{};

  friend bool operator==(const SiglipEncoderLayer&, const SiglipEncoderLayer&) = default;
};

// "encoder_layer_{:02}": encoder_layer_03, encoder_layer_100.
std::string encoder_layer_prefix(std::uint64_t layer);

// Appends encoder layer `layer` on `input` (row shards of
// `row_block_dimension` rows of `rows` = `batch_size` x sequence length rows
// and `columns` columns), with every GEMM on `tile_count` tiles, weights and
// biases in the `resident` arenas of `memory` and intermediate tensors in its
// `transient` arenas. The GEMMs choose their tiles from the memory alone.
// `tuning` forces block sizes (0 leaves them to the planners);
// `retain_diagnostics` keeps `norm2` and `mlp_gelu` alive to the end of the
// program. Each intermediate tensor is closed right after its last reader;
// the input is closed inside the layer. On failure the schedule and `host`
// keep what was appended before the failing step.
Result<SiglipEncoderLayer> append_siglip_encoder_layer_batched_with_precision(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::uint16_t batch_size, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    const vrk_compiler::MemoryPolicy& memory, SiglipEncoderPrecision precision, SiglipEncoderTuning tuning,
    bool retain_profile_metadata, bool retain_diagnostics, HostTensorSet& host);

// As append_siglip_encoder_layer_batched_with_precision, with the four
// GEMMs choosing, keeping or replaying their tiles as the caller set
// `rotations` (ResidentRotationRecord), in the order Q/K/V, attention output,
// MLP up, MLP down: layers that are to share code hand one record from layer
// to layer. The 8-bit weight scales take the magnitudes of the weights in
// `known_magnitudes` from there.
Result<SiglipEncoderLayer> append_siglip_encoder_layer_batched_with_rotations(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::uint16_t batch_size, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    const vrk_compiler::MemoryPolicy& memory, vrk_compiler::ResidentRotationRecord& rotations,
    SiglipEncoderPrecision precision, SiglipEncoderTuning tuning, bool retain_profile_metadata, bool retain_diagnostics,
    HostTensorSet& host, const blocked_data::KnownMagnitudes* known_magnitudes = nullptr);

// The homes that are still open (live to the end of the program) after a
// layer appended from allocation `allocation_start` on, on `input`, and that
// it should have closed: every open home of its input, and every open home
// it appended other than those of `layer.output`, of `layer.norm2` and
// `layer.mlp_gelu` when it retained them (`retain_diagnostics`), and of its
// weights, biases and LayerNorm parameters (live from phase 0). Each is a
// tensor whose lifetime a stage forgot to end, and whose memory no later
// layer could reuse. In allocation order.
std::vector<vrk_compiler::Allocation> unended_layer_homes(
    const vrk_compiler::Schedule& schedule, std::size_t allocation_start,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> input, const SiglipEncoderLayer& layer,
    bool retain_diagnostics);

}  // namespace vrk_runtime::siglip
