// The post LayerNorm of the last encoder layer's hidden state.

#include <algorithm>
#include <bit>
#include <utility>

#include "compile_context.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip {

using vrk_compiler::rowwise::RowShardPlacement;

// Appends the affine LayerNorm over `input` in the transient window, stages the
// `vision_model.post_layernorm` weight and bias as resident host data for the norm's affine
// placements, and ends the input tensors' lifetimes. It returns the normalized output placements.
Result<std::vector<RowShardPlacement>> append_siglip_post_layer_norm_with_memory_policy(
    vrk_compiler::Schedule& schedule, std::span<const RowShardPlacement> input, const vrk_models::SiglipWeights& model,
    const vrk_compiler::MemoryPolicy& memory, HostTensorSet& host) {
  // Checked first: the window below is spanned by the transient arenas.
  VRK_TRY(memory.validate());
  // `push_named_layer_norm_affine` takes a 16-bit column count, so a hidden size that does not fit
  // in 16 bits fails here, before anything is appended.
  const auto hidden = vrk_base::narrow<std::uint16_t>(model.config().hidden_size);
  if (!hidden) return vrk_base::failure(vrk_base::kNarrowingFailure);
  // This is recorded before the LayerNorm appends its allocations, so that the affine tensors'
  // allocations from this index on can later be made resident.
  const std::size_t allocation_start = schedule.allocations.size();
  // The window runs from the lowest transient base to the highest transient limit. For example,
  // arenas [0x1000, 0x2000) and [0x3000, 0x4000) give [0x1000, 0x4000).
  const std::uint32_t data_base = std::ranges::min(memory.transient, {}, &vrk_compiler::MemoryArena::base).base;
  const std::uint32_t data_limit = std::ranges::max(memory.transient, {}, &vrk_compiler::MemoryArena::limit).limit;
  // The epsilon travels as its raw f32 bits, both into the kernel parameters and into the error
  // context.
  VRK_ASSIGN_OR_RETURN(
      auto norm,
      vrk_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
          schedule, input, {data_base, data_limit, std::bit_cast<std::uint32_t>(model.config().layer_norm_eps)},
          memory),
      detail::layer_norm_context(std::bit_cast<std::uint32_t>(model.config().layer_norm_eps)));
  VRK_ASSIGN_OR_RETURN(const auto weight, model.tensor_f32("vision_model.post_layernorm.weight"));
  VRK_ASSIGN_OR_RETURN(const auto bias, model.tensor_f32("vision_model.post_layernorm.bias"));
  VRK_TRY(push_named_layer_norm_affine(schedule, host, "post_layernorm.affine", *hidden, norm.affine, weight, bias,
                                       allocation_start));
  // The input ends only after the norm that reads it has been appended.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, vrk_compiler::rowwise::tensors_of(input)));
  return std::move(norm.output);
}

Result<std::vector<RowShardPlacement>> append_siglip_post_layer_norm(vrk_compiler::Schedule& schedule,
                                                                     std::span<const RowShardPlacement> input,
                                                                     const vrk_models::SiglipWeights& model,
                                                                     std::uint32_t data_base, std::uint32_t data_limit,
                                                                     HostTensorSet& host) {
  // This form takes a single contiguous arena spanning [data_base, data_limit).
  return append_siglip_post_layer_norm_with_memory_policy(
      schedule, input, model, vrk_compiler::MemoryPolicy::contiguous(data_base, data_limit), host);
}

}  // namespace vrk_runtime::siglip
