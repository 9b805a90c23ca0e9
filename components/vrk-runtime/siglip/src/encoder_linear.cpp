// The procedure shared by the four linears of an encoder layer: the GEMM with
// its left operand as row shards or as blocks, the weight staged for the
// GEMM's data type and kept resident, the left operand closed, then the bias
// add and its resident bias row per output column block. The compositions
// place the weight blocks and the bias rows as homes for the whole program
// already; asking again for them to stay would walk every allocation of
// tens of thousands of tensors a layer to change nothing.

#include <fmt/format.h>

#include <utility>

#include "compile_context.hpp"
#include "encoder_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip::encoder {
namespace {

using vrk_compiler::AppendedBlockedGemm;
using vrk_compiler::CompileResult;
using vrk_compiler::rowwise::tensors_of;

CompileResult<AppendedBlockedGemm> append_gemm(const Layer& layer, const Linear& linear) {
  if (const auto* shards = std::get_if<std::span<const RowShardPlacement>>(&linear.left))
    return vrk_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        layer.schedule, *shards, linear.config, layer.memory, &layer.rotations);
  return vrk_compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      layer.schedule, std::get<std::span<const BlockPlacement>>(linear.left), linear.config, layer.memory,
      &layer.rotations);
}

std::vector<vrk_compiler::TensorId> left_tensors(const Linear& linear) {
  return std::visit([](const auto& left) { return tensors_of(left); }, linear.left);
}

}  // namespace

Result<AppendedLinear> append_linear(const Layer& layer, const Linear& linear) {
  vrk_compiler::Schedule& schedule = layer.schedule;
  VRK_ASSIGN_OR_RETURN(auto gemm, append_gemm(layer, linear));
  VRK_TRY(push_gemm_weight(schedule, layer.host, linear.weight_binding, linear.config.inner_dimension,
                           linear.config.columns, gemm.right, linear.config.data_type, linear.phase_start,
                           linear.weight_columns, &layer.deferred_scales));
  if (linear.close_left) {
    VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, left_tensors(linear)));
  }

  VRK_ASSIGN_OR_RETURN(const auto bias, linear.read_bias());
  VRK_ASSIGN_OR_RETURN(auto bias_blocks,
                       vrk_compiler::append_bias_f16_c16_in_arenas(schedule, gemm.output, layer.memory.resident),
                       detail::with_allocation_figures);
  const auto bias_rows = vrk_base::narrow<std::uint16_t>(bias_blocks.size());
  if (!bias_rows) return vrk_base::failure(vrk_base::kNarrowingFailure);
  const auto bias_value = [&](std::uint16_t, std::uint16_t column) { return linear.bias_value(bias, column); };
  VRK_TRY(layer.host.push(
      blocked_data::block_binding_typed(linear.bias_binding, *bias_rows, linear.bias_binding_columns, bias_blocks,
                                        blocked_data::kDtypeF16, 2),
      blocked_data::blocked_matrix_f16(bias_blocks, blocked_data::BlockLayout::AmpC16F16, bias_value)));
  return AppendedLinear{std::move(gemm.output)};
}

}  // namespace vrk_runtime::siglip::encoder
