// The patch-embedding stage: host tensors of the patch GEMM, the bias and
// position add, and the re-sharding of the product into row shards.
#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "ulmar/patch_embedding.hpp"
#include "ulmar/values.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_runtime/blocked_data.hpp"

namespace ulmar {
namespace {

using vrk_runtime::blocked_data::BlockLayout;

constexpr std::uint64_t kF16Bytes = 2;

// major x stride + minor, checked.
std::size_t flat_index(std::size_t major, std::size_t stride, std::size_t minor, std::string_view quantity) {
  return or_overflow(vrk_base::checked_add(or_overflow(vrk_base::checked_mul(major, stride), quantity), minor),
                     quantity);
}

// The patch projection read as a matrix: row = patch element, column =
// output channel; the rows that pad the inner dimension are zero.
struct PatchTensors {
  std::vector<float> pixels{};
  std::vector<float> weights{};
  std::vector<float> bias{};
  std::vector<float> position{};
};

PatchTensors read_tensors(const vrk_models::SiglipWeights& model, const vrk_models::TensorArchive& reference) {
  // The model's tensors are shape-checked when it is opened, the reference
  // image when it is read.
  PatchTensors tensors{
      .pixels = value_or_exit(vrk_models::reference_tensor_f32(
          reference, "pixel_values", *vrk_models::reference_tensor_shape(model.config(), "pixel_values")))};
  refuse_unusable_values("pixel_values", vrk_models::F32View(std::as_bytes(std::span(tensors.pixels))), true);
  refuse_unusable_embedding_weights(model);
  tensors.weights = value_or_exit(model.tensor_f32("vision_model.embeddings.patch_embedding.weight"));
  tensors.bias = value_or_exit(model.tensor_f32("vision_model.embeddings.patch_embedding.bias"));
  tensors.position = value_or_exit(model.tensor_f32("vision_model.embeddings.position_embedding.weight"));
  return tensors;
}

template <class Blocks>
void push_blocks(vrk_runtime::siglip::HostTensorSet& host, bool resident, std::string_view name, std::uint16_t rows,
                 std::uint16_t columns, const Blocks& blocks, BlockLayout layout,
                 vrk_runtime::blocked_data::ValueFunction value) {
  auto bytes = vrk_runtime::blocked_data::blocked_matrix_f16(blocks, layout, value);
  auto binding = vrk_runtime::blocked_data::block_binding_typed(name, rows, columns, blocks,
                                                                vrk_runtime::blocked_data::kDtypeF16, kF16Bytes);
  value_or_exit(resident ? host.push(std::move(binding), std::move(bytes))
                         : host.push_input(std::move(binding), std::move(bytes)));
}

}  // namespace

PatchEmbedding patch_embedding_stage(vrk_compiler::BlockedGemmPlan& plan, const vrk_models::SiglipWeights& model,
                                     const vrk_models::TensorArchive& reference, const PatchEmbeddingShape& shape) {
  using vrk_compiler::rowwise::tensors_of;
  const auto& config = model.config();
  const PatchTensors tensors = read_tensors(model, reference);
  check(shape.sequence_length > 0, "sequence_length > 0");
  const std::size_t hidden_size = config.hidden_size;

  // Row r of "patches" and "position_bias" is patch r mod sequence_length of
  // one of the batch's (identical) images.
  const auto patches_value = [&](std::uint16_t row, std::uint16_t column) {
    return patch_value(tensors.pixels, config, row % shape.sequence_length, column);
  };
  const auto patch_weight_value = [&](std::uint16_t row, std::uint16_t column) {
    if (row >= shape.patch_elements) return 0.0F;
    return checked_at<float>(tensors.weights, flat_index(column, shape.patch_elements, row, "weight index"));
  };
  const auto position_bias_value = [&](std::uint16_t row, std::uint16_t column) {
    const std::size_t index = flat_index(row % shape.sequence_length, hidden_size, column, "position index");
    return checked_at<float>(tensors.position, index) + checked_at<float>(tensors.bias, column);
  };

  PatchEmbedding stage;
  vrk_compiler::Schedule& schedule = plan.schedule;
  push_blocks(stage.host, false, "patches", shape.rows, shape.inner, plan.left, BlockLayout::AmpA16, patches_value);
  push_blocks(stage.host, true, "patch_weight", shape.inner, shape.columns, plan.right, BlockLayout::AmpB16x16,
              patch_weight_value);
  value_or_exit(vrk_compiler::rowwise::make_tensors_resident(schedule, tensors_of(plan.right)));

  const auto adjustment = value_or_exit(append_adjustment_phase(schedule, plan.output));
  push_blocks(stage.host, true, "position_bias", shape.rows, shape.columns, adjustment, BlockLayout::AmpC16F16,
              position_bias_value);
  value_or_exit(vrk_compiler::rowwise::make_tensors_resident(schedule, tensors_of(adjustment)));

  const vrk_compiler::rowwise::RowShardTransitionConfig transition{
      .columns = shape.columns, .data_base = transition_base(schedule), .data_limit = kPatchDataLimit};
  stage.row_shards = value_or_exit(vrk_compiler::rowwise::append_c16_to_a16_row_shards(schedule, plan.output, transition));
  value_or_exit(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(plan.left, plan.output)));
  return stage;
}

}  // namespace ulmar
