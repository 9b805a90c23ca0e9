// The MAP-only road: the post LayerNorm and the attention-pooling head (or
// the post LayerNorm alone) on a reference hidden state, packaged without
// templates or profiling, run, and checked by their largest error.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "road_steps.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "ulmar/files.hpp"
#include "ulmar/host_orders.hpp"
#include "ulmar/main.hpp"
#include "ulmar/values.hpp"
#include "ulmar/verification.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"

namespace ulmar {
namespace {

// Every tensor appended below is placed in this one data range, from kOrdinaryHighBase up to the
// tile memory limit.
constexpr std::uint32_t kDataBase = vrk_compiler::kOrdinaryHighBase;
constexpr std::uint32_t kDataLimit = vrk_base::kTileMemoryLimit;
// The MAP head's output has this many rows, so the pooled reference is repeated this many times to
// match it.
constexpr std::uint16_t kProbeRows = vrk_runtime::siglip::kMapQueryRows;

// A reference tensor of the shape it has for this model, refused when a
// value is not finite (an expected NaN is never the largest error) and,
// with `binary16` for the one that the device is given in 16 bits, beyond
// binary16 (it would become an infinity there).
std::expected<std::vector<float>, vrk_base::Error> map_reference_tensor(const vrk_models::TensorArchive& reference,
                                                                        const vrk_models::SiglipVisionConfig& config,
                                                                        std::string_view name, bool binary16) {
  // The optional from reference_tensor_shape is dereferenced without a check, so `name` must be
  // one that it knows for this config.
  VRK_ASSIGN_OR_RETURN(
      std::vector<float> values,
      vrk_models::reference_tensor_f32(reference, name, *vrk_models::reference_tensor_shape(config, name)));
  VRK_TRY(refuse_unusable_values(name, vrk_models::F32View(std::as_bytes(std::span(values))), binary16));
  return values;
}

}  // namespace

void run_map_only(const vrk_models::SiglipWeights& model, const vrk_models::TensorArchive& reference) {
  // Any error from the road goes to fail; a success simply returns.
  if (auto done = detail::map_only_road(model, reference); !done) fail(done.error());
}

std::expected<void, vrk_base::Error> detail::map_only_road(const vrk_models::SiglipWeights& model,
                                                           const vrk_models::TensorArchive& reference) {
  const vrk_models::SiglipVisionConfig& config = model.config();
  // Both dimensions must fit in 16 bits, the width taken by try_row_shard_binding and the
  // row-shard placements, and a larger model fails here.
  VRK_ASSIGN_OR_RETURN(const auto rows, vrk_base::narrow_or_error<std::uint16_t>(model.sequence_length()));
  VRK_ASSIGN_OR_RETURN(const auto columns, vrk_base::narrow_or_error<std::uint16_t>(config.hidden_size));
  // With zero rows the row-block search is skipped, and the case is reported below as having no
  // feasible row blocking.
  const std::optional<std::uint16_t> row_block_dimension =
      rows == 0 ? std::nullopt
                : vrk_compiler::choose_gemm_row_block_for_shape(
                      rows, columns, 64, columns, 64, detail::card_tile_count(), vrk_compiler::GemmDataType::F16());
  if (!row_block_dimension) return vrk_base::failure("MAP input shape has no feasible row blocking");

  vrk_compiler::Schedule schedule;
  schedule.tile_count = detail::card_tile_count();
  vrk_runtime::siglip::HostTensorSet host;

  // The device is given this hidden state in 16 bits, so binary16 is true: a value beyond
  // binary16's range is refused here instead of turning into an infinity on the device.
  VRK_ASSIGN_OR_RETURN(const std::vector<float> input_values,
                       map_reference_tensor(reference, config, "encoder_layer_26", true));
  VRK_TRY(refuse_unusable_head_weights(model));
  VRK_ASSIGN_OR_RETURN(std::vector<vrk_compiler::rowwise::RowShardPlacement> input,
                       vrk_runtime::siglip::append_host_a16_matrix(schedule, "map.input", input_values, rows, columns,
                                                                   *row_block_dimension, kDataBase, kDataLimit, host));
  // `input` now holds the post-LayerNorm placements. In the post-norm-only case they become the
  // output; otherwise they feed the head.
  VRK_ASSIGN_OR_RETURN(
      input, vrk_runtime::siglip::append_siglip_post_layer_norm(schedule, input, model, kDataBase, kDataLimit, host));

  // The switch picks between checking the post LayerNorm alone and checking the full pooling head.
  const bool post_norm_only = env_switch("VRK_SIGLIP_POST_NORM_ONLY");
  std::vector<vrk_compiler::rowwise::RowShardPlacement> output;
  vrk_compiler::attention::FlashAttentionPlan attention;
  std::vector<float> expected;
  std::uint16_t output_rows = 0;
  std::string output_name;
  if (post_norm_only) {
    VRK_ASSIGN_OR_RETURN(const auto heads, vrk_base::narrow_or_error<std::uint16_t>(config.num_attention_heads));
    // Only the device-object builds read this plan: its dimensions and
    // kernel variant. The graph holds no attention.
    VRK_ASSIGN_OR_RETURN(attention,
                         vrk_compiler::attention::plan_flash_attention(vrk_runtime::siglip::map_head_attention_config(
                             rows, columns, heads, detail::card_tile_count(), kDataBase, kDataLimit)));
    // Only compared on the host, never given to the device, so the binary16 range check is off.
    VRK_ASSIGN_OR_RETURN(expected, map_reference_tensor(reference, config, "post_layernorm", false));
    output = std::move(input);
    output_rows = rows;
    output_name = "post_layernorm";
  } else {
    VRK_ASSIGN_OR_RETURN(
        auto map, vrk_runtime::siglip::append_siglip_map_head(schedule, input, model, rows, *row_block_dimension,
                                                              detail::card_tile_count(), kDataBase, kDataLimit, host));
    VRK_ASSIGN_OR_RETURN(const std::vector<float> pooled,
                         map_reference_tensor(reference, config, "pooler_output", false));
    // Every output row of the head is compared with the same pooled vector; e.g. with pooled
    // length 4 and 3 probe rows, `expected` holds those 4 values three times, 12 in all.
    expected.reserve(pooled.size() * kProbeRows);
    for (std::uint16_t row = 0; row < kProbeRows; ++row) expected.insert(expected.end(), pooled.begin(), pooled.end());
    output = std::move(map.output);
    attention = std::move(map.attention);
    output_rows = kProbeRows;
    output_name = "pooler_output";
  }

  // Exactly one plan in either branch: the head's own plan, or the one computed above only for the
  // object builds.
  const std::vector<vrk_compiler::attention::FlashAttentionPlan> attentions{attention};
  VRK_ASSIGN_OR_RETURN(const auto attention_variant,
                       vrk_runtime::siglip::consolidate_attention_kernel_variants(schedule, attentions));
  const std::size_t phase_count = schedule.phases.size();
  // GEMM renaming must run after every append and before compile_objects, which derives its GEMM
  // builds from the shape-carrying names. The range covers all phases.
  VRK_TRY(try_specialize_gemm_row_operations(schedule, PhaseRange{0, phase_count}));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::vector<std::uint8_t>> objects,
                       compile_objects(schedule, attentions, attention_variant));

  // Defaults to 1 when the variable is unset; the graph is packaged to repeat this many times, and
  // the output is checked per invocation below.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t invocations, try_env_u32("VRK_SIGLIP_INVOCATIONS", 1));
  VRK_ASSIGN_OR_RETURN(const detail::HostInputImage host_input, detail::HostInputImage::make(host, invocations));
  // The binding reads the output in its row-shard placements under the reference tensor's name.
  VRK_ASSIGN_OR_RETURN(vrk_package::Binding output_binding,
                       try_row_shard_binding(output_name, output_rows, columns, output));
  // run_road_tail gets the graph, the input image, the packaging step (which repeats the graph for
  // each invocation), and a callback that logs when the executable is built without device
  // execution.
  VRK_ASSIGN_OR_RETURN(const detail::RoadRun run,
                       detail::run_road_tail(
                           detail::road_graph(std::move(schedule), host, {std::move(output_binding)}), host_input,
                           [&objects, invocations](vrk_runtime::ExecutableGraph& graph) {
                             return detail::with_invocations_cause(
                                 vrk_runtime::package_graph_repeated(graph, objects, invocations), invocations);
                           },
                           [] { VRK_INFO("ulmar", "SigLIP MAP executable built without device execution"); }));
  // No outputs means nothing ran on the device, so there is nothing to verify and the road
  // succeeds.
  if (!run.outputs) return {};

  const std::vector<std::uint8_t>& actual = *run.outputs;
  // The output must split evenly across invocations; e.g. 1000 bytes over 3 invocations gives 333
  // each, and 999 ≠ 1000 fails as a partial output.
  const std::size_t invocation_output_bytes = actual.size() / invocations;
  if (invocation_output_bytes * invocations != actual.size())
    return vrk_base::failure(fmt::format("runtime returned a partial invocation output: {} bytes, {} per invocation",
                                         actual.size(), invocation_output_bytes));

  // The reference is put into the device's row-shard order once. Every invocation's slice is then
  // compared against that same order.
  VRK_ASSIGN_OR_RETURN(const std::vector<float> device_order,
                       try_serialize_a16_row_shards(expected, output_rows, columns, output));
  float error = 0.0F;
  for (std::uint32_t invocation = 0; invocation < invocations; ++invocation) {
    const std::span<const std::uint8_t> piece(actual.data() + invocation * invocation_output_bytes,
                                              invocation_output_bytes);
    // The largest error over all invocations is the one checked against the limit.
    VRK_ASSIGN_OR_RETURN(const float piece_error, try_verify_linear_f16(piece, device_order));
    error = std::max(error, piece_error);
  }
  // The limit defaults to 0.2 unless VRK_F16_MAX_ERROR sets it.
  VRK_ASSIGN_OR_RETURN(const float limit, try_env_f32("VRK_F16_MAX_ERROR", 0.2F));
  VRK_INFO("ulmar", "SigLIP MAP verification result", {"error", error}, {"limit", limit});
  // Written as !(error <= limit) so that a NaN error also fails, since every comparison with NaN
  // is false.
  if (!(error <= limit))
    return vrk_base::failure(
        fmt::format("MAP max error {} exceeds {}", vrk_base::display_f32(error), vrk_base::display_f32(limit)));
  return {};
}

}  // namespace ulmar
