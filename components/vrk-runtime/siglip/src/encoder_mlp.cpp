// Stages 4 and 5 of an encoder layer: the attention residual added by the
// second LayerNorm, the MLP up projection and its GeLU, the down projection
// re-sharded to the layer's row-shard height and the terminal residual add.
// The two MLP row blocks are chosen together, because the down projection
// reads the GeLU blocks as they are.

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "compile_context.hpp"
#include "encoder_stages.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip::encoder {
namespace {

using vrk_compiler::GemmDataType;
using vrk_compiler::rowwise::tensors_of;

// The row blocks of the up and down GEMMs as one decision; append_norm2_mlp_up takes `up` and,
// when `down` is present, uses it in place of its own down choice.
struct MlpRowBlocks {
  std::uint16_t up = 0;
  std::optional<std::uint16_t> down{};  // fixed together with `up`
};

// Independent row blocks while re-blocking between them fits one exchange
// window, otherwise one row block shared by both GEMMs.
Result<MlpRowBlocks> choose_mlp_row_blocks(const Layer& layer, std::uint16_t intermediate, std::uint16_t up_inner,
                                           std::uint16_t up_output_block, GemmDataType up_type,
                                           GemmDataType down_type) {
  // The up GEMM on its own: inner dimension is the layer width, output columns the padded
  // intermediate width, with the output block already chosen.
  const auto independent_up = vrk_compiler::choose_gemm_row_block_for_shape(
      layer.rows, layer.columns, up_inner, intermediate, up_output_block, layer.tile_count, up_type);
  if (!independent_up) return vrk_base::failure("MLP-up GEMM has no row blocking for its selected output blocks");
  // The down GEMM's inner block is passed as up_output_block, since its left operand is the GeLU
  // of the up GEMM's output blocks; its output block is still unknown, so the default width stands
  // in.
  const auto independent_down = vrk_compiler::choose_gemm_row_block_for_shape(
      layer.rows, intermediate, up_output_block, layer.columns, kDefaultBlockColumns, layer.tile_count, down_type);
  if (!independent_down) return vrk_base::failure("MLP-down GEMM shape has no feasible row blocking");
  // Separate row blocks need a re-blocking of the GeLU blocks from the up row height to the down
  // row height; they are kept only while that staging fits one exchange window.
  if (a16_reblock_fits_staging_window(layer.rows, *independent_up, *independent_down, up_output_block, intermediate,
                                      layer.tile_count))
    return MlpRowBlocks{*independent_up, *independent_down};
  // Arguments run first GEMM then second: up (inner `columns`, inner block up_inner, output
  // `intermediate`), then down (inner `intermediate`, inner block up_output_block, output
  // `columns`).
  const auto shared = choose_shared_gemm_row_block(layer.rows, layer.tile_count, layer.columns, up_inner, intermediate,
                                                   up_output_block, up_type, intermediate, up_output_block,
                                                   layer.columns, kDefaultBlockColumns, down_type);
  if (!shared) return vrk_base::failure("MLP GEMMs have no feasible shared row blocking");
  return MlpRowBlocks{*shared, *shared};
}

}  // namespace

// Appends stage 4 in order: the fused residual add and second LayerNorm, the end of the layer
// input, the norm's affine data, the up linear on the norm output, and the GeLU into A16 blocks.
// It also fixes the down GEMM's row and inner blocks, so append_mlp_down only picks its output
// width. The returned stage carries h, the GeLU blocks, the down weight and its data type.
Result<MlpUpStage> append_norm2_mlp_up(const Layer& layer, const ProjectionStage& projection) {
  vrk_compiler::Schedule& schedule = layer.schedule;
  const std::uint16_t columns = layer.columns;
  layer.log_stage("norm2_mlp");
  MlpUpStage stage;
  // Taken before any phase is appended, so the profile stage starts at the norm.
  stage.first_phase = schedule.phases.size();
  // Allocations from here on are the norm's; push_layer_norm_affine uses this mark to find the
  // affine tensors it must fill.
  const std::size_t norm_allocation_start = schedule.allocations.size();
  // Each command adds the layer input into the projected shard on its tile,
  // which from then on holds h, and normalises h.
  VRK_ASSIGN_OR_RETURN(const auto norm,
                       vrk_compiler::rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
                           schedule, projection.projected, layer.input,
                           {kEncoderDataBase, kEncoderDataLimit, layer.epsilon_bits}, layer.memory),
                       detail::layer_norm_context(layer.epsilon_bits));
  // After the add the projected shards hold h, which append_mlp_down adds back at the end, so
  // their placements travel in the stage.
  stage.residual = projection.projected;
  // The norm's add was the last reader of the layer input, so its tensors can end here.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(layer.input)));
  VRK_TRY(push_layer_norm_affine(schedule, layer.host, layer.model, layer.layer, "layer_norm2", columns, norm.affine,
                                 norm_allocation_start));

  const std::uint64_t intermediate_size = layer.model.config().intermediate_size;
  // A size whose round-up overflows does not fit 16 bits either.
  const auto padded_intermediate = vrk_base::checked_align_up(intermediate_size, std::uint64_t{64});
  const auto intermediate = padded_intermediate ? vrk_base::narrow<std::uint16_t>(*padded_intermediate) : std::nullopt;
  if (!intermediate) return vrk_base::failure(vrk_base::kNarrowingFailure);
  stage.intermediate_columns = *intermediate;
  VRK_ASSIGN_OR_RETURN(const auto up_weight, layer.weight("mlp.fc1.weight"));
  // The GEMM data type follows the precision setting applied to the stored weight bytes and any
  // known magnitudes.
  const GemmDataType up_type =
      layer.precision.mlp_up.gemm_data_type_of_stored({{up_weight.bytes()}}, layer.known_magnitudes);
  // The down weight and its type are read now because the joint row-block choice below needs the
  // down GEMM's type.
  VRK_ASSIGN_OR_RETURN(stage.down_weight, layer.weight("mlp.fc2.weight"));
  stage.down_data_type =
      layer.precision.mlp_down.gemm_data_type_of_stored({{stage.down_weight.bytes()}}, layer.known_magnitudes);
  const std::uint16_t up_inner = layer.projection_inner(layer.tuning.mlp_up_inner_block_columns);

  // Default is the tuned row block; a native 8-bit up GEMM always uses the layer's shard height,
  // and automatic blocking picks one assuming the default output width.
  std::uint16_t up_row_block = layer.tuned_gemm_rows;
  if (is_native_f8(up_type)) {
    up_row_block = layer.row_block_dimension;
  } else if (layer.automatic_row_blocks) {
    const auto chosen = vrk_compiler::choose_gemm_row_block_for(layer.rows, up_inner, *intermediate,
                                                                kDefaultBlockColumns, layer.tile_count, up_type);
    if (!chosen) return vrk_base::failure("MLP-up GEMM shape has no feasible row blocking");
    up_row_block = *chosen;
  }
  // Phases from here on carry this GEMM's 8-bit weight scales; choosing the output block appends
  // no phases, so this is the GEMM's first phase.
  const std::size_t up_phase_start = schedule.phases.size();
  // The output width is chosen with the provisional row block and is not revisited if the joint
  // choice below changes the row block.
  VRK_ASSIGN_OR_RETURN(
      const std::uint16_t up_output_block,
      choose_gemm_output_block_columns(layer.rows, up_row_block, up_inner, *intermediate, layer.tile_count, up_type,
                                       layer.projection_output(layer.tuning.mlp_up_output_block_columns)));
  std::optional<std::uint16_t> planned_down_row_block;
  // Only automatic, non-8-bit up GEMMs take the joint choice; otherwise `planned_down_row_block`
  // stays empty and the down row block is chosen later on its own.
  if (layer.automatic_row_blocks && !is_native_f8(up_type)) {
    VRK_ASSIGN_OR_RETURN(const auto blocks, choose_mlp_row_blocks(layer, *intermediate, up_inner, up_output_block,
                                                                  up_type, stage.down_data_type));
    up_row_block = blocks.up;
    planned_down_row_block = blocks.down;
  }
  VRK_INFO(kLogTarget, "selected SigLIP GEMM blocking", {"operation", "mlp_up"}, {"row_block_rows", up_row_block},
           {"output_block_columns", up_output_block});

  // Columns from intermediate_size on are padding: zero weights, zero bias.
  const auto weight_columns = [&](std::uint16_t n) {
    return n < intermediate_size ? stored_weight_row(up_weight, n, columns) : blocked_data::ColumnValues{};
  };
  const auto read_bias = [&] { return layer.tensor("mlp.fc1.bias"); };
  // Padded output columns get a zero bias, so the padding stays zero through the GeLU.
  const auto bias_value = [&](std::span<const float> bias, std::uint16_t n) {
    return n < intermediate_size ? bias[n] : 0.0F;
  };
  // The norm output is closed after the GEMM unless diagnostics keep it; the up bias binding is
  // declared with the chosen output width.
  VRK_ASSIGN_OR_RETURN(const auto up, append_linear(layer, Linear{
                                                               .left = std::span<const RowShardPlacement>(norm.output),
                                                               .config = layer.gemm(columns, *intermediate,
                                                                                    up_output_block, up_inner,
                                                                                    up_row_block, up_type),
                                                               .phase_start = up_phase_start,
                                                               .weight_binding = layer.binding("mlp_up.weight"),
                                                               .weight_columns = weight_columns,
                                                               .close_left = !layer.retain_diagnostics,
                                                               .bias_binding = layer.binding("mlp_up.bias"),
                                                               .bias_binding_columns = up_output_block,
                                                               .read_bias = read_bias,
                                                               .bias_value = bias_value,
                                                           }));
  // The placements are kept in the stage even when their tensors were closed above; they stay live
  // only with retain_diagnostics.
  stage.norm2 = norm.output;
  // Converts the C16 GEMM output blocks into A16 blocks with GeLU applied, allocated in the
  // transient arena.
  VRK_ASSIGN_OR_RETURN(
      stage.gelu,
      vrk_compiler::rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, up.output, layer.memory.transient),
      detail::with_allocation_figures);
  if (stage.gelu.empty()) return vrk_base::failure("MLP GeLU produced no input blocks");
  // The down GEMM has a single inner block width, so it is read from the first GeLU block and
  // every other block must match it.
  stage.down_inner_block = stage.gelu.front().columns;
  for (const auto& block : stage.gelu)
    if (block.columns != stage.down_inner_block)
      return vrk_base::failure("MLP GeLU blocks have inconsistent column widths");

  // Unlike the other linears, an 8-bit down projection keeps its own choice.
  if (planned_down_row_block) {
    stage.down_row_block = *planned_down_row_block;
  } else if (layer.automatic_row_blocks) {
    // Without a joint plan, the row block is chosen for the actual GeLU inner width.
    const auto chosen = vrk_compiler::choose_gemm_row_block_for_shape(layer.rows, *intermediate, stage.down_inner_block,
                                                                      columns, kDefaultBlockColumns, layer.tile_count,
                                                                      stage.down_data_type);
    if (!chosen) return vrk_base::failure("MLP-down GEMM shape has no feasible row blocking");
    stage.down_row_block = *chosen;
  } else {
    stage.down_row_block = layer.tuned_gemm_rows;
  }
  VRK_INFO(kLogTarget, "selected SigLIP GEMM blocking", {"operation", "mlp_down"},
           {"row_block_rows", stage.down_row_block}, {"inner_block_columns", stage.down_inner_block});
  // The GeLU was the last reader of the up output, so those tensors end here.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(up.output)));
  return stage;
}

// Appends stage 5: the down linear over the GeLU blocks, conversion of its C16 output to row
// shards of the layer's shard height, then the in-place residual add of h. Both the down output
// and the residual end here.
Result<MlpDownStage> append_mlp_down(const Layer& layer, const MlpUpStage& mlp_up) {
  vrk_compiler::Schedule& schedule = layer.schedule;
  const std::uint16_t columns = layer.columns;
  MlpDownStage stage;
  stage.first_phase = schedule.phases.size();
  // The output width is the only blocking choice left; row and inner blocks come fixed from
  // mlp_up.
  VRK_ASSIGN_OR_RETURN(
      const std::uint16_t output_block,
      choose_gemm_output_block_columns(layer.rows, mlp_up.down_row_block, mlp_up.down_inner_block, columns,
                                       layer.tile_count, mlp_up.down_data_type,
                                       layer.projection_output(layer.tuning.mlp_down_output_block_columns)));
  const vrk_models::F32View& weight = mlp_up.down_weight;
  const std::uint64_t intermediate_size = layer.model.config().intermediate_size;
  // Rows from intermediate_size on are padding: zero weights.
  const auto weight_columns = [&](std::uint16_t n) { return stored_weight_row(weight, n, intermediate_size); };
  const auto read_bias = [&] { return layer.tensor("mlp.fc2.bias"); };
  // Output columns are the unpadded layer width, so every n indexes the bias directly.
  const auto bias_value = [](std::span<const float> bias, std::uint16_t n) { return bias[n]; };
  // phase_start is the stage's first phase, because nothing before the GEMM appends phases.
  VRK_ASSIGN_OR_RETURN(const auto down,
                       append_linear(layer, Linear{
                                                .left = std::span<const BlockPlacement>(mlp_up.gelu),
                                                .config = layer.gemm(mlp_up.intermediate_columns, columns, output_block,
                                                                     mlp_up.down_inner_block, mlp_up.down_row_block,
                                                                     mlp_up.down_data_type),
                                                .phase_start = stage.first_phase,
                                                .weight_binding = layer.binding("mlp_down.weight"),
                                                .weight_columns = weight_columns,
                                                .close_left = !layer.retain_diagnostics,
                                                .bias_binding = layer.binding("mlp_down.bias"),
                                                .bias_binding_columns = kFixedBiasBindingColumns,
                                                .read_bias = read_bias,
                                                .bias_value = bias_value,
                                            }));
  // When the down GEMM's row block already equals the shard height, the blocks convert straight to
  // row shards; otherwise they are re-blocked through the transient arena.
  if (mlp_up.down_row_block == layer.row_block_dimension) {
    VRK_ASSIGN_OR_RETURN(stage.output, vrk_compiler::rowwise::append_c16_to_a16_row_shards(
                                           schedule, down.output,
                                           {.columns = columns,
                                            .data_base = kEncoderDataBase,
                                            .data_limit = kEncoderDataLimit}));
  } else {
    VRK_ASSIGN_OR_RETURN(stage.output,
                         vrk_compiler::rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                             schedule, down.output, columns, layer.row_block_dimension, layer.memory.transient),
                         detail::with_allocation_figures);
  }
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(down.output)));
  // Adds h into the converted shards in place, giving the layer's output.
  VRK_ASSIGN_OR_RETURN(stage.output,
                       vrk_compiler::rowwise::append_add_f16_row_shards_in_place(schedule, stage.output, mlp_up.residual));
  // The residual's tensors end only after this final add has read them.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(mlp_up.residual)));
  return stage;
}

}  // namespace vrk_runtime::siglip::encoder
