#pragma once

// The patch-embedding stage of the encoder road: the image patches, the
// patch projection and the position bias staged as host tensors around the
// planned patch GEMM, the bias-and-position add appended as a compute phase
// of its own, and the product re-sharded into the row shards that the first
// encoder layer reads. Every failure of the stage is returned to the caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace ulmar {

// The window of tile memory that the patch GEMM and its neighbours use.
inline constexpr std::uint32_t kPatchDataBase = vrk_compiler::kOrdinaryHighBase;
inline constexpr std::uint32_t kPatchDataLimit = vrk_base::kTileMemoryLimit;

// The value of patch `patch` at patch element `inner` (channel-major, then
// row, then column inside the patch) of the image `pixels` (channel, y, x
// row-major); 0 when `inner` is past the patch's num_channels x patch_size^2
// elements. An image smaller than one patch fails with
// "assertion failed: patch_grid > 0"; `patch_value` ends the run with that
// report, `try_patch_value` returns it.
[[nodiscard]] std::expected<float, vrk_base::Error> try_patch_value(std::span<const float> pixels,
                                                                    const vrk_models::SiglipVisionConfig& config,
                                                                    std::uint16_t patch, std::uint16_t inner);
float patch_value(std::span<const float> pixels, const vrk_models::SiglipVisionConfig& config, std::uint16_t patch,
                  std::uint16_t inner);

// Appends, for every GEMM output block, an 8-aligned home for its bias block
// on the block's tile (the lowest free address in 0x88000..0xE8000 up to the
// new phase, identifiers after the largest in the schedule), then one
// compute phase of "add_f16" commands that add each bias block onto its
// output block in place. Returns the bias blocks in output-block order; the
// error is the free-region search's.
vrk_runtime::Result<std::vector<vrk_compiler::BlockPlacement>> append_adjustment_phase(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::BlockPlacement> output);

// The base of the row-sharded copy of the product: the highest end of a
// home at or above 0x88000 on any tile, rounded up to 32, or 0x88000.
std::expected<std::uint32_t, vrk_base::Error> transition_base(const vrk_compiler::Schedule& schedule);

// The shape of the patch product, as the road computes it.
struct PatchEmbeddingShape {
  std::uint16_t sequence_length = 0;  // patches per image
  std::uint16_t rows = 0;             // sequence_length x batch size
  std::size_t patch_elements = 0;     // num_channels x patch_size^2
  std::uint16_t inner = 0;            // patch_elements rounded up to 64
  std::uint16_t columns = 0;          // hidden_size
};

struct PatchEmbedding {
  // "patches" per invocation; "patch_weight" and "position_bias" resident.
  vrk_runtime::siglip::HostTensorSet host;
  // The embedded rows, input of the first encoder layer.
  std::vector<vrk_compiler::rowwise::RowShardPlacement> row_shards;
};

// The stage on `plan` (the planned patch GEMM, whose schedule it extends):
// stages the three host tensors, keeps the weights and biases resident,
// appends the add phase, re-shards the product and ends the lifetimes of the
// patches and of the block-layout product. The first failure is the error;
// what was appended before it stays.
std::expected<PatchEmbedding, vrk_base::Error> patch_embedding_stage(vrk_compiler::BlockedGemmPlan& plan,
                                                                     const vrk_models::SiglipWeights& model,
                                                                     const vrk_models::TensorArchive& reference,
                                                                     const PatchEmbeddingShape& shape);

}  // namespace ulmar
