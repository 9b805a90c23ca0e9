#pragma once

// The stages of one encoder layer and what they hand to each other. Each
// stage appends a contiguous run of phases; the layer's top function calls
// them in order and turns their first phases into the profile stages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"
#include "vrk_runtime/siglip/precision.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip::encoder {

using vrk_compiler::BlockPlacement;
using vrk_compiler::rowwise::RowShardPlacement;

inline constexpr std::string_view kLogTarget = "vrk_runtime::siglip";
// The inner block of a GEMM whose tuning leaves it open, and the output block
// assumed while a row block is chosen before the output block is known.
inline constexpr std::uint16_t kDefaultBlockColumns = 64;
// The declared width of the attention-output and MLP-down bias bindings,
// whatever their blocks' width (the shape enters the build digest).
inline constexpr std::uint16_t kFixedBiasBindingColumns = 64;

// Weights stored in the device's own 8-bit format.
inline bool is_native_f8(vrk_compiler::GemmDataType type) {
  return type.kind() == vrk_compiler::GemmDataType::Kind::F8F143;
}

// The call's arguments and the values derived from them once at entry.
struct Layer {
  vrk_compiler::Schedule& schedule;
  std::span<const RowShardPlacement> input;
  const vrk_models::SiglipWeights& model;
  std::uint64_t layer = 0;
  std::uint16_t batch_size = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  const vrk_compiler::MemoryPolicy& memory;
  vrk_compiler::ResidentRotationRecord& rotations;
  SiglipEncoderPrecision precision{};
  SiglipEncoderTuning tuning{};
  bool retain_profile_metadata = false;
  bool retain_diagnostics = false;
  HostTensorSet& host;
  const blocked_data::KnownMagnitudes* known_magnitudes = nullptr;
  // Where the linears leave the block scales of weights whose bytes the host
  // set does not keep; set before the layer is handed back.
  DeferredWeightScales& deferred_scales;

  std::uint16_t sequence_length = 0;
  std::uint16_t tuned_gemm_rows = 0;   // gemm_row_block_rows, else row_block_dimension
  std::uint16_t tuned_gemm_inner = 0;  // row_gemm_inner_block_columns, else 64
  bool automatic_row_blocks = false;   // the flag, and no forced row block
  std::uint32_t epsilon_bits = 0;
  std::string prefix{};

  // The inner block of a linear whose own override is `requested`.
  std::uint16_t projection_inner(std::uint16_t requested) const {
    return requested != 0 ? requested : tuned_gemm_inner;
  }
  // The requested output block of a linear whose own override is `requested`
  // (0 still leaves the choice to the blocking).
  std::uint16_t projection_output(std::uint16_t requested) const {
    return requested != 0 ? requested : tuning.gemm_output_block_columns;
  }
  vrk_compiler::BlockedGemmConfig gemm(std::uint16_t inner_dimension, std::uint16_t output_columns,
                                       std::uint16_t output_block, std::uint16_t inner_block,
                                       std::uint16_t row_block, vrk_compiler::GemmDataType data_type) const;
  std::string binding(std::string_view suffix) const;
  // A tensor of this layer; a failed read is the call's error.
  Result<std::vector<float>> tensor(std::string_view suffix) const;
  // A weight of this layer read in place from the model's mapping.
  Result<vrk_models::F32View> weight(std::string_view suffix) const;
  // "planning SigLIP encoder stage" with its `stage`.
  void log_stage(std::string_view stage) const;
};

// One of the four linears: what the shared procedure needs besides the layer.
struct Linear {
  std::variant<std::span<const RowShardPlacement>, std::span<const BlockPlacement>> left;
  vrk_compiler::BlockedGemmConfig config{};
  std::size_t phase_start = 0;  // the first phase whose 8-bit weight scales belong to this GEMM
  std::string weight_binding{};
  blocked_data::ColumnFunction weight_columns;  // output column n's stored inner values
  bool close_left = true;
  std::string bias_binding{};
  std::uint16_t bias_binding_columns = 0;
  // Read after the GEMM and its weight are appended.
  blocked_data::FunctionRef<Result<std::vector<float>>()> read_bias;
  blocked_data::FunctionRef<float(std::span<const float>, std::uint16_t)> bias_value;
};

struct AppendedLinear {
  std::vector<BlockPlacement> output{};  // the GEMM's C16 output blocks, bias added
};

// The GEMM, its resident weight, the left operand's end, the bias add and the
// resident bias, in that order.
Result<AppendedLinear> append_linear(const Layer& layer, const Linear& linear);

struct QkvStage {
  std::array<std::vector<RowShardPlacement>, 3> shards{};  // Q, K, V, one shard height
};
struct AttentionStage {
  std::size_t first_phase = 0;
  vrk_compiler::attention::FlashAttentionPlan plan{};
  std::vector<RowShardPlacement> shards{};
};
struct ProjectionStage {
  std::size_t first_phase = 0;
  std::vector<RowShardPlacement> projected{};  // row_block_dimension rows per shard
};
struct MlpUpStage {
  std::size_t first_phase = 0;
  std::vector<RowShardPlacement> norm2{};
  std::vector<BlockPlacement> gelu{};
  std::vector<RowShardPlacement> residual{};  // h, in the projected shards
  std::uint16_t intermediate_columns = 0;
  vrk_models::F32View down_weight{};
  vrk_compiler::GemmDataType down_data_type = vrk_compiler::GemmDataType::F16();
  std::uint16_t down_row_block = 0;
  std::uint16_t down_inner_block = 0;
};
struct MlpDownStage {
  std::size_t first_phase = 0;
  std::vector<RowShardPlacement> output{};
};

Result<QkvStage> append_norm1_qkv(const Layer& layer);
Result<AttentionStage> append_attention(const Layer& layer, const QkvStage& qkv);
Result<ProjectionStage> append_attention_output(const Layer& layer, const AttentionStage& attention);
Result<MlpUpStage> append_norm2_mlp_up(const Layer& layer, const ProjectionStage& projection);
Result<MlpDownStage> append_mlp_down(const Layer& layer, const MlpUpStage& mlp_up);

}  // namespace vrk_runtime::siglip::encoder
