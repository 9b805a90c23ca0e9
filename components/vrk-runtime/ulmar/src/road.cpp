// The encoder road: configuration, patch embedding, the layer loop, the
// optional post LayerNorm and MAP head, device objects, graph, packaging,
// output files, device run, cycle profile and verification, in this order.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "road_steps.hpp"
#include "ulmar/config.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/env.hpp"
#include "ulmar/fatal.hpp"
#include "ulmar/files.hpp"
#include "ulmar/host_orders.hpp"
#include "ulmar/main.hpp"
#include "ulmar/patch_embedding.hpp"
#include "ulmar/road.hpp"
#include "ulmar/values.hpp"
#include "ulmar/verification.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/parse.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/profile/profiled_package.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_runtime/siglip/layer_rotations.hpp"
#include "vrk_runtime/siglip/residual_fusion.hpp"
#include "vrk_runtime/tracing.hpp"

namespace ulmar {
namespace {

using vrk_compiler::rowwise::RowShardPlacement;
using vrk_runtime::ProfileGranularity;
using vrk_runtime::siglip::SiglipEncoderLayer;

constexpr std::uint64_t kDefaultClockHz = 1500000000;

// `value` in whole 64-element blocks; an overflow ends the run with
// "arithmetic overflow: {quantity}".
std::uint64_t round_up_64(std::uint64_t value, std::string_view quantity) {
  return or_overflow(vrk_base::checked_align_up(value, std::uint64_t{64}), quantity);
}

// Commands of all compute phases and transfers of all exchange phases.
std::pair<std::size_t, std::size_t> schedule_work(const vrk_compiler::Schedule& schedule) {
  std::size_t commands = 0;
  std::size_t transfers = 0;
  for (const vrk_compiler::Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<vrk_compiler::ComputePhase>(&phase)) {
      commands = or_overflow(vrk_base::checked_add(commands, compute->commands.size()), "compute commands");
    } else {
      const auto& exchange = std::get<vrk_compiler::ExchangePhase>(phase);
      transfers = or_overflow(vrk_base::checked_add(transfers, exchange.transfers.size()), "transfers");
    }
  }
  return {commands, transfers};
}

// VRK_CLOCK_HZ, read only once a profile is to be decoded.
std::uint64_t profile_clock_hz() {
  const auto text = env_text("VRK_CLOCK_HZ");
  if (!text) return kDefaultClockHz;
  const auto parsed = vrk_base::parse_integer<std::uint64_t>(*text);
  if (!parsed) fail(vrk_base::Error("VRK_CLOCK_HZ must be an integer"));
  return *parsed;
}

// The end of a successful run: with Teardown::Exit the process ends here,
// everything the run built still held.
void finish(Teardown teardown) {
  if (teardown != Teardown::Exit) return;
  vrk_base::log::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

void refuse_arguments(int argc) {
  if (argc > 1)
    fail(vrk_base::Error(
        "ulmar takes no arguments: it is configured by VRK_* environment variables, listed in the README"));
}

void main(Teardown teardown) {
  vrk_runtime::init_tracing();

  // A bad granularity ends the run before any work, but only when a profile
  // is asked for.
  const std::optional<std::filesystem::path> profile_output = env_path("VRK_PROFILE_OUTPUT");
  std::optional<ProfileGranularity> profile_granularity;
  if (profile_output) profile_granularity = value_or_exit(ProfileGranularity::from_environment());

  const std::filesystem::path model_directory = env_path("VRK_SIGLIP_MODEL").value_or("profiles/siglip");
  const std::filesystem::path reference_path =
      env_path("VRK_SIGLIP_REFERENCE").value_or("profiles/siglip/reference-b1.safetensors");
  detail::refuse_output_clashes_of_run(model_directory, reference_path);
  const vrk_models::SiglipWeights model = value_or_exit(vrk_models::SiglipWeights::open(model_directory));
  const vrk_models::TensorArchive reference = value_or_exit(vrk_models::TensorArchive::open(reference_path));

  if (env_switch("VRK_SIGLIP_MAP_ONLY")) {
    run_map_only(model, reference);
    finish(teardown);
    return;
  }

  // Shape of the patch product.
  const vrk_models::SiglipVisionConfig& config = model.config();
  const auto sequence_length = narrow_or_exit<std::uint16_t>(model.sequence_length());
  const std::uint32_t batch_size_u32 = env_u32("VRK_SIGLIP_BATCH_SIZE", 1);
  if (batch_size_u32 > 0xFFFF) fail(vrk_base::Error("SigLIP batch size exceeds u16"));
  const auto batch_size = static_cast<std::uint16_t>(batch_size_u32);
  const auto rows_checked = vrk_base::checked_mul(sequence_length, batch_size);
  if (!rows_checked) fail(vrk_base::Error("SigLIP flattened row count exceeds u16"));
  const std::uint16_t rows = *rows_checked;
  const std::uint64_t patch_elements = or_overflow(
      vrk_base::checked_mul(config.num_channels,
                            or_overflow(vrk_base::checked_mul(config.patch_size, config.patch_size), "patch elements")),
      "patch elements");
  const auto inner = narrow_or_exit<std::uint16_t>(round_up_64(patch_elements, "patch inner dimension"));
  const auto columns = narrow_or_exit<std::uint16_t>(config.hidden_size);
  // The planner's choice must exist even when it is overridden below.
  const std::optional<std::uint16_t> automatic_row_block_dimension =
      rows == 0 ? std::nullopt
                : vrk_compiler::choose_gemm_row_block_for_shape(rows, inner, 64, columns, 64, detail::card_tile_count(),
                                                                vrk_compiler::GemmDataType::F16());
  if (!automatic_row_block_dimension)
    fail(vrk_base::Error("patch-embedding GEMM shape has no feasible row blocking"));
  const std::uint16_t row_block_dimension =
      env_number<std::uint16_t>("VRK_SIGLIP_ROW_BLOCK_ROWS").value_or(*automatic_row_block_dimension);

  vrk_compiler::BlockedGemmPlan plan = value_or_exit(vrk_compiler::plan_blocked_gemm(vrk_compiler::BlockedGemmConfig{
      .rows = rows,
      .inner_dimension = inner,
      .columns = columns,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = row_block_dimension,
      .tile_count = detail::card_tile_count(),
      .data_base = kPatchDataBase,
      .data_limit = kPatchDataLimit,
      .data_type = vrk_compiler::GemmDataType::F16(),
      .retain_profile_metadata = true,
  }));
  vrk_compiler::Schedule& schedule = plan.schedule;

  PatchEmbedding embedding = patch_embedding_stage(
      plan, model, reference,
      PatchEmbeddingShape{.sequence_length = sequence_length,
                          .rows = rows,
                          .patch_elements = static_cast<std::size_t>(patch_elements),
                          .inner = inner,
                          .columns = columns});
  vrk_runtime::siglip::HostTensorSet& host = embedding.host;
  // The layers add hundreds of megabytes of resident data. Room for all of it
  // at once spares a doubling buffer's copies (only the pages written are
  // ever touched): no stored value is wider than its four bytes in the
  // checkpoint.
  vrk_base::reserve_with_huge_pages(host.resident_bytes,
                                    host.resident_bytes.size() + model.tensors().mapping().bytes().size());

  const std::size_t layer_count = env_usize("VRK_SIGLIP_LAYER_COUNT", 1);
  check(layer_count >= 1 && layer_count <= config.num_hidden_layers,
        "layer_count >= 1 && layer_count <= num_hidden_layers");

  const EncoderConfiguration encoder = configure_encoder(layer_count);
  refuse_unusable_layer_weights(model, layer_count, encoder.weight_storage == SiglipWeightStorage::F16);

  const bool detailed_diagnostics = layer_count == 1 && batch_size == 1;
  const bool retain_profile_metadata =
      env_switch("VRK_SIGLIP_RETAIN_PROFILE_METADATA") ||
      (profile_granularity && *profile_granularity != ProfileGranularity::Graph);

  std::vector<RowShardPlacement> current = embedding.row_shards;
  // Where the layers' GEMMs go: the first layer of each run of one precision
  // records the tiles of its four GEMMs, chosen for the weights of the whole
  // run, and the others replay them, so that a tile does the same work in
  // every layer (a template shared by layers needs that). The record is the
  // layers' alone. The heads compose without it and choose their tiles from
  // the memory, which is what the last layer's record would give them: a
  // replaying layer leaves no kept rotation unused, and a record made for
  // one layer chooses as the memory alone does.
  vrk_compiler::ResidentRotationRecord rotations;
  std::optional<SiglipEncoderLayer> last_layer;
  std::optional<vrk_runtime::siglip::DeferredResidualAdd> deferred_residual;
  std::vector<LayerTemplateGroup> layer_template_groups;
  const std::size_t embedding_end = schedule.phases.size();
  std::vector<StaticProfileRegion> profile_regions{{"embedding", {0, embedding_end}}};

  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    const std::size_t phase_start = schedule.phases.size();
    const std::size_t allocation_start = schedule.allocations.size();
    const SiglipEncoderPrecision precision = layer_precision(encoder, layer);
    const bool retain_diagnostics = detailed_diagnostics && layer + 1 == layer_count;
    const auto same_precision_as_previous = [&encoder](std::size_t l) {
      return l > 0 && layer_precision(encoder, l - 1) == layer_precision(encoder, l);
    };
    vrk_runtime::siglip::prepare_layer_rotations(
        rotations,
        vrk_runtime::siglip::layer_rotations(layer, layer_count, same_precision_as_previous(layer)),
        vrk_runtime::siglip::recorded_layer_instances(layer, layer_count, same_precision_as_previous));
    SiglipEncoderLayer appended = value_or_exit(vrk_runtime::siglip::append_siglip_encoder_layer_batched_with_precision(
        schedule, current, model, layer, batch_size, rows, columns, row_block_dimension, detail::card_tile_count(),
        encoder.memory, rotations, precision, encoder.tuning, retain_profile_metadata, retain_diagnostics, host));

    const bool fused = deferred_residual.has_value();
    if (deferred_residual) {
      auto add = std::move(*deferred_residual);
      deferred_residual.reset();
      value_or_exit(vrk_runtime::siglip::fuse_deferred_residual_into_layer_norm(schedule, phase_start, std::move(add)));
    }
    if (layer + 1 < layer_count) {
      auto add = value_or_exit(vrk_runtime::siglip::defer_terminal_residual_add(schedule));
      if (add) {
        if (appended.profile_stages.empty()) fail(vrk_base::Error("encoder layer has profile stages"));
        IndexRange& stage = appended.profile_stages.back().phases;
        check(stage.start + 2 <= stage.end, "stage.phases.start + 2 <= stage.phases.end");
        stage.end -= 2;
        deferred_residual = std::move(*add);
      }
    }
    // A tensor left open would keep its memory from every later layer.
    const auto unended =
        vrk_runtime::siglip::unended_layer_homes(schedule, allocation_start, current, appended, retain_diagnostics);
    if (!unended.empty())
      assertion_failed(fmt::format("encoder layer {} leaves tensor {} on tile {} open past its last reader", layer,
                                   unended.front().tensor.value, unended.front().tile));
    for (const auto& stage : appended.profile_stages) profile_regions.push_back({stage.name, stage.phases});
    // The layer's weights are staged in the host tensors: its pages of the
    // checkpoint would only add to the resident size of the run.
    model.tensors().mapping().drop_resident_pages();
    current = appended.output;
    last_layer = std::move(appended);

    const IndexRange phase_range{phase_start, schedule.phases.size()};
    // Phase by phase, so that a phase's commands are read for their names
    // and stripped of their metadata while they are still in cache.
    for (std::size_t p = phase_range.start; p < phase_range.end; ++p) {
      specialize_gemm_row_operations(schedule, PhaseRange{p, p + 1});
      if (!retain_profile_metadata) schedule.discard_profile_metadata(p, p + 1);
    }
    group_layer(layer_template_groups, precision, fused, phase_range);

    const auto [compute_commands, transfers] = schedule_work(schedule);
    VRK_INFO("ulmar", "accumulated SigLIP compiler state", {"layer", layer}, {"phases", schedule.phases.size()},
             {"compute_commands", compute_commands}, {"transfers", transfers},
             {"allocations", schedule.allocations.size()}, {"host_bindings", host.bindings.size()},
             {"host_bytes", host.bytes.size()});
  }

  const std::size_t layers_end = schedule.phases.size();
  const SiglipEncoderLayer& final_layer = *last_layer;
  const auto intermediate_columns =
      narrow_or_exit<std::uint16_t>(round_up_64(config.intermediate_size, "intermediate columns"));

  const bool full_model = env_switch("VRK_SIGLIP_FULL_MODEL");
  std::vector<RowShardPlacement> output = final_layer.output;
  std::string output_name;
  std::uint16_t output_rows = rows;
  std::vector<vrk_compiler::attention::FlashAttentionPlan> attentions{final_layer.attention};
  std::optional<std::vector<RowShardPlacement>> post_norm_output;
  if (full_model) {
    if (layer_count != config.num_hidden_layers)
      fail(vrk_base::Error("full-model execution requires every encoder layer"));
    if (batch_size != 1) fail(vrk_base::Error("batched MAP-head execution is not implemented"));
    refuse_unusable_head_weights(model);
    auto post_norm = value_or_exit(vrk_runtime::siglip::append_siglip_post_layer_norm_with_memory_policy(
        schedule, final_layer.output, model, encoder.memory, host));
    auto map = value_or_exit(vrk_runtime::siglip::append_siglip_map_head_with_memory_policy(
        schedule, post_norm, model, rows, row_block_dimension, detail::card_tile_count(), kPatchDataBase,
        kPatchDataLimit, encoder.memory, host));
    model.tensors().mapping().drop_resident_pages();
    output = std::move(map.output);
    output_name = "pooler_output";
    output_rows = 12;
    attentions.push_back(std::move(map.attention));
    post_norm_output = std::move(post_norm);
  } else {
    output_name = encoder_output_name(layer_count);
  }

  const auto attention_variant =
      value_or_exit(vrk_runtime::siglip::consolidate_attention_kernel_variants(schedule, attentions));
  close_profile_regions(profile_regions, schedule.phases.size(), full_model);

  // Each layer specialised its own phases in the loop, and nothing since has
  // added GEMM commands to them: what is left are the patch embedding's and
  // those of the heads after the layers.
  specialize_gemm_row_operations(schedule, PhaseRange{0, embedding_end});
  specialize_gemm_row_operations(schedule, PhaseRange{layers_end, schedule.phases.size()});
  const std::vector<std::vector<std::uint8_t>> objects =
      value_or_exit(compile_objects(schedule, attentions, attention_variant));

  const std::uint32_t invocations = env_u32("VRK_SIGLIP_INVOCATIONS", 1);
  const detail::HostInputImage host_input(host, invocations);
  const bool bind_post_layernorm = env_switch("VRK_SIGLIP_DIAGNOSTIC_BOUNDARIES") && post_norm_output.has_value();
  std::vector<vrk_package::Binding> host_outputs;
  if (detailed_diagnostics) {
    host_outputs.push_back(row_shard_binding("layer_norm2", rows, columns, final_layer.norm2));
    host_outputs.push_back(vrk_runtime::blocked_data::block_binding_typed("mlp_gelu", rows, intermediate_columns,
                                                                          final_layer.mlp_gelu, "f16", 2));
  }
  if (bind_post_layernorm) host_outputs.push_back(row_shard_binding("post_layernorm", rows, columns, *post_norm_output));
  host_outputs.push_back(row_shard_binding(output_name, output_rows, columns, output));

  vrk_runtime::ExecutableGraph graph{.schedule = std::move(plan.schedule),
                                     .initial_buffers = {},
                                     .outputs = {},
                                     .host_weights = host.resident_bindings,
                                     .host_inputs = host.bindings,
                                     .host_outputs = std::move(host_outputs)};
  write_memory_profile(graph);
  // The planners' indexes over the schedule's millions of allocations have
  // no reader left; packaging reads the allocation list itself. A fresh
  // identity frees them (any later query would build its own again).
  graph.schedule.identity = vrk_compiler::ScheduleIdentity();
  // The host tensors' bytes, the weights' hundreds of megabytes among them,
  // are read only by the input file and the device run: packaging reads their
  // bindings. A build-only run without that file frees them before packaging.
  if (env_switch("VRK_SIGLIP_BUILD_ONLY") && !env_path("VRK_SIGLIP_INPUT_OUTPUT")) {
    host.bytes = std::vector<std::uint8_t>();
    host.resident_bytes = std::vector<std::uint8_t>();
  }

  // Per-phase and per-step profiles package every layer on its own: code
  // generation cannot sample exchange synchronisation inside a shared
  // template body. A graph profile samples only at the end of every layer
  // stage, which a body takes for each instance where the layers of a
  // template end their stages at the same steps on a tile, as layers that
  // repeat layer 0's matrix-product tiles do (code generation refuses a
  // package where they do not: "static template instances have different
  // profile boundaries").
  std::vector<StaticTemplateRegion> templates;
  if (!profile_granularity || *profile_granularity == ProfileGranularity::Graph)
    templates = template_regions(layer_template_groups);

  vrk_package::Application app;
  std::optional<vrk_runtime::ProfileLayout> layout;
  if (!profile_output) {
    app = value_or_exit(vrk_runtime::package_graph_repeated_with_templates(graph, objects, templates, invocations));
  } else {
    if (invocations != 1) fail(vrk_base::Error("semantic profiling currently requires one invocation"));
    auto profiled =
        *profile_granularity == ProfileGranularity::Graph
            ? value_or_exit(vrk_runtime::package_graph_repeated_with_templates_profiled_regions(
                  graph, objects, templates, profile_regions, invocations))
            : value_or_exit(vrk_runtime::package_graph_repeated_with_templates_profiled_with_regions(
                  graph, objects, templates, profile_regions, *profile_granularity, invocations));
    app = std::move(profiled.first);
    layout = std::move(profiled.second);
    VRK_INFO("ulmar", "enabled SigLIP profiling", {"granularity", vrk_base::log::display(std::string(profile_granularity->text()))},
             {"regions", profile_regions.size()});
  }

  detail::write_requested_outputs(app, host_input);
  if (env_switch("VRK_SIGLIP_BUILD_ONLY")) {
    VRK_INFO("ulmar", "SigLIP executable built without device execution", {"layer_count", layer_count});
    finish(teardown);
    return;
  }

  std::vector<std::uint8_t> actual = detail::run_on_device(app, host_input);

  if (profile_output) {
    const std::uint64_t clock_hz = profile_clock_hz();
    const vrk_package::ProfileReport report = value_or_exit(layout->decode(actual, clock_hz));
    write_report(*profile_output, report);
    actual.resize(std::min(actual.size(), layout->output_offset));
    VRK_INFO("ulmar", "wrote semantic SigLIP cycle profile", {"path", vrk_base::log::display(profile_output->string())},
             {"clock_hz", clock_hz});
  }

  verify_outputs(
      VerificationInputs{.config = &config,
                         .sequence_length = sequence_length,
                         .batch_size = batch_size,
                         .rows = rows,
                         .inner = inner,
                         .columns = columns,
                         .intermediate_columns = intermediate_columns,
                         .output_rows = output_rows,
                         .row_block_dimension = row_block_dimension,
                         .layer_count = layer_count,
                         .invocations = invocations,
                         .detailed_diagnostics = detailed_diagnostics,
                         .full_model = full_model,
                         .post_layernorm_bound = bind_post_layernorm,
                         .norm2 = final_layer.norm2,
                         .mlp_gelu = final_layer.mlp_gelu,
                         .output = output},
      reference, actual);
  finish(teardown);
}

}  // namespace ulmar
