// The patch-embedding stage: host tensors of the patch GEMM, the bias and
// position add, and the re-sharding of the product into row shards.
#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "ulmar/patch_embedding.hpp"
#include "ulmar/values.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_runtime/blocked_data.hpp"

namespace ulmar {
namespace {

using vrk_runtime::blocked_data::BlockLayout;

// Bytes per FP16 element of every blocked binding pushed here.
constexpr std::uint64_t kF16Bytes = 2;

// major x stride + minor, checked.
std::expected<std::size_t, vrk_base::Error> flat_index(std::size_t major, std::size_t stride, std::size_t minor,
                                                       std::string_view quantity) {
  // Example: major 3, stride 768, minor 5 gives 2309. An overflow at either step fails and names
  // `quantity`.
  VRK_ASSIGN_OR_RETURN(const std::size_t start, overflow_or_error(vrk_base::checked_mul(major, stride), quantity));
  return overflow_or_error(vrk_base::checked_add(start, minor), quantity);
}

// A value function for the host encoders, which cannot fail, over one that
// can: the first failure in call order is kept (the encoders call in order,
// on one thread) and every value after it reads as 0.
template <class Fallible>
class FirstFailure {
 public:
  explicit FirstFailure(Fallible value) : value_(std::move(value)) {}

  // Once an error is held, the wrapped function is not called again, and every later value is 0.
  float operator()(std::uint16_t row, std::uint16_t column) {
    if (error_) return 0.0F;
    std::expected<float, vrk_base::Error> value = value_(row, column);
    if (value) return *value;
    // Only the first error is kept, and the value that failed is also written as 0.
    error_ = std::move(value).error();
    return 0.0F;
  }
  // The bytes produced are meaningless once an error is held, so this must be checked after the
  // encoder has run.
  std::expected<void, vrk_base::Error> result() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  Fallible value_;
  std::optional<vrk_base::Error> error_;
};

// The patch projection read as a matrix: row = patch element, column =
// output channel; the rows that pad the inner dimension are zero.
struct PatchTensors {
  std::vector<float> pixels{};
  // Read flat, channel-major: output channel c holds patch_elements values starting at c *
  // patch_elements.
  std::vector<float> weights{};
  // One value per output channel.
  std::vector<float> bias{};
  // Row-major by sequence position, then hidden channel.
  std::vector<float> position{};
};

// The reference pixels, then the three embedding tensors, in this order: unusable pixel values and
// embedding weights are refused before the weights are read, and the first failure is returned.
std::expected<PatchTensors, vrk_base::Error> read_tensors(const vrk_models::SiglipWeights& model,
                                                          const vrk_models::TensorArchive& reference) {
  // The model's tensors are shape-checked when it is opened, the reference
  // image when it is read.
  PatchTensors tensors;
  VRK_ASSIGN_OR_RETURN(tensors.pixels, vrk_models::reference_tensor_f32(
                                           reference, "pixel_values",
                                           *vrk_models::reference_tensor_shape(model.config(), "pixel_values")));
  VRK_TRY(refuse_unusable_values("pixel_values", vrk_models::F32View(std::as_bytes(std::span(tensors.pixels))), true));
  VRK_TRY(refuse_unusable_embedding_weights(model));
  VRK_ASSIGN_OR_RETURN(tensors.weights, model.tensor_f32("vision_model.embeddings.patch_embedding.weight"));
  VRK_ASSIGN_OR_RETURN(tensors.bias, model.tensor_f32("vision_model.embeddings.patch_embedding.bias"));
  VRK_ASSIGN_OR_RETURN(tensors.position, model.tensor_f32("vision_model.embeddings.position_embedding.weight"));
  return tensors;
}

// Encodes one blocked FP16 matrix from a fallible value function and pushes it with its binding,
// through push when `resident` is set and through push_input otherwise. A failing value function
// turns the whole call into that failure, and nothing is pushed.
template <class Blocks, class Fallible>
std::expected<void, vrk_base::Error> push_blocks(vrk_runtime::siglip::HostTensorSet& host, bool resident,
                                                 std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                                 const Blocks& blocks, BlockLayout layout, Fallible fallible) {
  FirstFailure<Fallible> value(std::move(fallible));
  auto bytes = vrk_runtime::blocked_data::blocked_matrix_f16(blocks, layout, value);
  VRK_TRY(value.result());
  auto binding = vrk_runtime::blocked_data::block_binding_typed(name, rows, columns, blocks,
                                                                vrk_runtime::blocked_data::kDtypeF16, kF16Bytes);
  return resident ? host.push(std::move(binding), std::move(bytes))
                  : host.push_input(std::move(binding), std::move(bytes));
}

}  // namespace

// Fills the planned GEMM: the patch pixels are the left operand, pushed as input, and the
// projection weights the right, kept resident. An adjustment phase then adds bias plus position to
// the product, which is re-sharded into row shards for the layers. The appends to `schedule` are
// made in the order they are listed here.
std::expected<PatchEmbedding, vrk_base::Error> patch_embedding_stage(vrk_compiler::BlockedGemmPlan& plan,
                                                                     const vrk_models::SiglipWeights& model,
                                                                     const vrk_models::TensorArchive& reference,
                                                                     const PatchEmbeddingShape& shape) {
  using vrk_compiler::rowwise::tensors_of;
  const auto& config = model.config();
  VRK_ASSIGN_OR_RETURN(const PatchTensors tensors, read_tensors(model, reference));
  // Guards every `% shape.sequence_length` below against division by zero.
  VRK_TRY(check_or_error(shape.sequence_length > 0, "sequence_length > 0"));
  const std::size_t hidden_size = config.hidden_size;

  // Row r of "patches" and "position_bias" is patch r mod sequence_length of
  // one of the batch's (identical) images.
  const auto patches_value = [&](std::uint16_t row, std::uint16_t column) {
    return try_patch_value(tensors.pixels, config, row % shape.sequence_length, column);
  };
  const auto patch_weight_value = [&](std::uint16_t row,
                                      std::uint16_t column) -> std::expected<float, vrk_base::Error> {
    // Rows from patch_elements up to `inner` pad the inner dimension; they read 0, so the padding
    // adds nothing to the product.
    if (row >= shape.patch_elements) return 0.0F;
    // With 588 patch elements, column 2 and row 10 read weight index 2 * 588 + 10 = 1186.
    VRK_ASSIGN_OR_RETURN(const std::size_t index, flat_index(column, shape.patch_elements, row, "weight index"));
    return checked_at_or_error<float>(tensors.weights, index);
  };
  const auto position_bias_value = [&](std::uint16_t row,
                                       std::uint16_t column) -> std::expected<float, vrk_base::Error> {
    // Batch rows wrap to their sequence position, so every image gets the same position table:
    // with sequence_length 196, row 200 reads position 4.
    VRK_ASSIGN_OR_RETURN(const std::size_t index,
                         flat_index(row % shape.sequence_length, hidden_size, column, "position index"));
    VRK_ASSIGN_OR_RETURN(const float position, checked_at_or_error<float>(tensors.position, index));
    VRK_ASSIGN_OR_RETURN(const float bias, checked_at_or_error<float>(tensors.bias, column));
    // The bias is folded into the same addend as the position, so one adjustment phase adds both.
    return position + bias;
  };

  PatchEmbedding stage;
  vrk_compiler::Schedule& schedule = plan.schedule;
  VRK_TRY(push_blocks(stage.host, false, "patches", shape.rows, shape.inner, plan.left, BlockLayout::AmpA16,
                      patches_value));
  VRK_TRY(push_blocks(stage.host, true, "patch_weight", shape.inner, shape.columns, plan.right, BlockLayout::AmpB16x16,
                      patch_weight_value));
  // Keeps the weight tensors alive past this GEMM.
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident(schedule, tensors_of(plan.right)));

  // Appended after the GEMM, so that it works on the GEMM's output blocks.
  VRK_ASSIGN_OR_RETURN(const auto adjustment, append_adjustment_phase(schedule, plan.output));
  VRK_TRY(push_blocks(stage.host, true, "position_bias", shape.rows, shape.columns, adjustment, BlockLayout::AmpC16F16,
                      position_bias_value));
  VRK_TRY(vrk_compiler::rowwise::make_tensors_resident(schedule, tensors_of(adjustment)));

  VRK_ASSIGN_OR_RETURN(const std::uint32_t transition_start, transition_base(schedule));
  const vrk_compiler::rowwise::RowShardTransitionConfig transition{
      .columns = shape.columns, .data_base = transition_start, .data_limit = kPatchDataLimit};
  VRK_ASSIGN_OR_RETURN(stage.row_shards,
                       vrk_compiler::rowwise::append_c16_to_a16_row_shards(schedule, plan.output, transition));
  // The pixel input and the GEMM output end here, after the re-sharding that last reads them; the
  // row shards carry the product on.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, tensors_of(plan.left, plan.output)));
  return stage;
}

}  // namespace ulmar
