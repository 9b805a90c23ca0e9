#pragma once

// The full-size SigLIP encoder schedule for the benchmarks: a model directory
// made by `tools/siglip_fixture.py DIR --shape so400m --no-reference`, a
// synthetic 729 x 1152 hidden state as the host input, every layer appended
// in the executable's loop (fuse the pending residual add, defer unless
// last), the post LayerNorm and the MAP head, the attention kernel variants
// consolidated and the allocations validated.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vrk_compiler/schedule.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_runtime/index_range.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace vrk_runtime::siglip::bench {

// The environment variable naming the full-size model directory; benchmarks
// that need the model skip when it is unset.
inline constexpr const char* kFullSizeModelVariable = "VRK_BENCH_SIGLIP_MODEL";

std::optional<std::filesystem::path> full_size_model_directory();

struct FullSizeOptions {
  std::uint64_t layer_count = 0;  // 0: every layer of the model
  bool heads = true;              // the post LayerNorm and the MAP head, only with every layer
  // The executable's default encoder policy when absent.
  std::optional<vrk_compiler::MemoryPolicy> memory{};
};

struct FullSizeEncoder {
  vrk_compiler::Schedule schedule{};
  HostTensorSet host{};
  std::uint16_t row_block_dimension = 0;
  // Per layer, its phases after the deferral of its terminal add; the ranges
  // follow one another from phase 0.
  std::vector<IndexRange> layer_phases{};
  std::vector<SiglipProfileStage> profile_stages{};
  std::size_t deferred_boundaries = 0;
  std::optional<AttentionKernelVariant> attention_variant{};  // with the heads
  // The attention plans whose kernels the device objects build: the last
  // layer's, then the MAP head's.
  std::vector<vrk_compiler::attention::FlashAttentionPlan> attention_plans{};
  // The output: the MAP head's twelve pooled rows with the heads, else the
  // last layer's `output_rows` rows.
  std::vector<vrk_compiler::rowwise::RowShardPlacement> output{};
  std::uint16_t output_rows = 0;
  std::vector<double> layer_seconds{};  // wall time of each layer's append, fuse and defer
  std::vector<double> layer_cpu_seconds{};  // the same in processor time of the building thread
  double heads_seconds = 0;
  double finish_seconds = 0;  // consolidation and validation
  double finish_cpu_seconds = 0;
};

// Builds the schedule on the card's 1472 tiles with the executable's encoder
// memory policy, default precision (8-bit weights expanded on the tiles) and
// default tuning, and the patch GEMM's row block for 729 x 640 x 1152.
Result<FullSizeEncoder> build_full_size_encoder(const vrk_models::SiglipWeights& model, FullSizeOptions options = {});

}  // namespace vrk_runtime::siglip::bench
