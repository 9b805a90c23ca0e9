// Stages 2 and 3 of an encoder layer: multi-head attention over the Q/K/V
// row shards gathered back into row shards, and the output projection
// re-sharded to the layer's row-shard height.

#include <fmt/format.h>

#include <utility>

#include "compile_context.hpp"
#include "encoder_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/attention/config.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip::encoder {

using vrk_compiler::GemmDataType;
using vrk_compiler::rowwise::tensors_of;

// Records the phase count before appending anything, so first_phase marks where this stage begins.
// The flash attention plan is built from the Q, K and V shards (indices 0, 1 and 2). Its phases
// are then specialized from first_phase onward. The inputs' lifetimes are closed, and only after
// that is the output gathered back into A16 row shards in the transient arenas.
Result<AttentionStage> append_attention(const Layer& layer, const QkvStage& qkv) {
  vrk_compiler::Schedule& schedule = layer.schedule;
  layer.log_stage("attention");
  AttentionStage stage;
  stage.first_phase = schedule.phases.size();
  // The configured head count must fit in 16 bits; a value above 65535 fails with the narrowing
  // error instead of being truncated.
  const auto heads = vrk_base::narrow<std::uint16_t>(layer.model.config().num_attention_heads);
  if (!heads) return vrk_base::failure(vrk_base::kNarrowingFailure);
  const vrk_compiler::attention::FlashAttentionConfig config{
      .batch_size = layer.batch_size,
      .query_sequence_length = 0,
      .sequence_length = layer.sequence_length,
      .hidden_size = layer.columns,
      .attention_heads = *heads,
      .query_block_rows = layer.tuning.attention_query_block_rows,
      .key_block_rows = layer.tuning.attention_key_block_rows,
      .tile_count = layer.tile_count,
      .data_base = kEncoderDataBase,
      .data_limit = kEncoderDataLimit,
  };
  VRK_ASSIGN_OR_RETURN(stage.plan, vrk_compiler::attention::append_flash_attention_from_a16_qkv_in_arenas(
                                       schedule, qkv.shards[0], qkv.shards[1], qkv.shards[2], config,
                                       layer.memory.transient));
  // Logging and specializing happen between the two compose calls, so they see only the phases the
  // plan appended, counted from first_phase.
  log_attention_blocking("encoder", stage.plan);
  specialize_attention_phases(schedule, stage.first_phase, stage.plan);
  // The Q/K/V shards are closed here, after the attention phases that read them and before the
  // gather's transient allocations are made.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(qkv.shards)));
  VRK_ASSIGN_OR_RETURN(stage.shards, vrk_compiler::attention::append_flash_attention_to_a16_row_shards_in_arenas(
                                         schedule, stage.plan, layer.memory.transient));
  return stage;
}

// Appends the columns-by-columns output projection over the attention row shards. Its C16 output
// is converted into A16 row shards at the layer's row-shard height, and then the C16 tensors are
// closed.
Result<ProjectionStage> append_attention_output(const Layer& layer, const AttentionStage& attention) {
  vrk_compiler::Schedule& schedule = layer.schedule;
  const std::uint16_t columns = layer.columns;
  layer.log_stage("attention_output");
  VRK_ASSIGN_OR_RETURN(const auto weight, layer.weight("self_attn.out_proj.weight"));
  // The GEMM data type comes from the stored projection weight bytes together with the known
  // magnitudes. Its kind also decides the row block below.
  const GemmDataType data_type =
      layer.precision.attention_output.gemm_data_type_of_stored({{weight.bytes()}}, layer.known_magnitudes);
  const std::uint16_t inner = layer.projection_inner(layer.tuning.attention_output_inner_block_columns);
  // The projection never chooses its row block automatically.
  const std::uint16_t row_block =
      data_type.kind() == GemmDataType::Kind::F8F143 ? layer.row_block_dimension : layer.tuned_gemm_rows;

  ProjectionStage stage;
  stage.first_phase = schedule.phases.size();
  // The output block is chosen for this exact shape and row block, starting from the tuned
  // preference that projection_output yields.
  VRK_ASSIGN_OR_RETURN(
      const std::uint16_t output_block,
      choose_gemm_output_block_columns(layer.rows, row_block, inner, columns, layer.tile_count, data_type,
                                       layer.projection_output(layer.tuning.attention_output_block_columns)));
  const auto weight_columns = [&](std::uint16_t n) { return stored_weight_row(weight, n, columns); };
  const auto read_bias = [&] { return layer.tensor("self_attn.out_proj.bias"); };
  // The bias is one projection's vector, so output column n reads element n directly. The binding
  // width is fixed rather than following output_block.
  const auto bias_value = [](std::span<const float> bias, std::uint16_t n) { return bias[n]; };
  VRK_ASSIGN_OR_RETURN(const auto projection,
                       append_linear(layer, Linear{
                                                .left = std::span<const RowShardPlacement>(attention.shards),
                                                .config = layer.gemm(columns, columns, output_block, inner,
                                                                     row_block, data_type),
                                                .phase_start = stage.first_phase,
                                                .weight_binding = layer.binding("attention_output.weight"),
                                                .weight_columns = weight_columns,
                                                .close_left = true,
                                                .bias_binding = layer.binding("attention_output.bias"),
                                                .bias_binding_columns = kFixedBiasBindingColumns,
                                                .read_bias = read_bias,
                                                .bias_value = bias_value,
                                            }));
  // When the GEMM rows already match the layer's row-shard height, a plain conversion suffices.
  // Otherwise the output is reblocked through the transient arenas. For example, tuned_gemm_rows
  // 128 against a row_block_dimension of 64 takes the reblocked path, and its allocation failures
  // carry the arena figures.
  if (row_block == layer.row_block_dimension) {
    VRK_ASSIGN_OR_RETURN(stage.projected, vrk_compiler::rowwise::append_c16_to_a16_row_shards(
                                              schedule, projection.output,
                                              {.columns = columns,
                                               .data_base = kEncoderDataBase,
                                               .data_limit = kEncoderDataLimit}));
  } else {
    VRK_ASSIGN_OR_RETURN(stage.projected,
                         vrk_compiler::rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                             schedule, projection.output, columns, layer.row_block_dimension, layer.memory.transient),
                         detail::with_allocation_figures);
  }
  // The C16 projection output is closed only after the conversion that reads it has been appended.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(projection.output)));
  return stage;
}

}  // namespace vrk_runtime::siglip::encoder
