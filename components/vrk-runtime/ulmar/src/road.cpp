// The encoder road, in five steps: configure (the profile asked for, the
// model and the reference), plan (patch embedding, the layer loop, the
// optional post LayerNorm and MAP head, device objects), package (graph,
// packaging, output files), run (device run, cycle profile) and verify.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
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
#include "vrk_base/try.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_parallel/parallel.hpp"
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

// `value` in whole 64-element blocks ("arithmetic overflow: {quantity}").
std::expected<std::uint64_t, vrk_base::Error> round_up_64(std::uint64_t value, std::string_view quantity) {
  return overflow_or_error(vrk_base::checked_align_up(value, std::uint64_t{64}), quantity);
}

// `value` in whole 64-element blocks as a u16.
std::expected<std::uint16_t, vrk_base::Error> round_up_64_u16(std::uint64_t value, std::string_view quantity) {
  VRK_ASSIGN_OR_RETURN(const std::uint64_t rounded, round_up_64(value, quantity));
  return vrk_base::narrow_or_error<std::uint16_t>(rounded);
}

// Commands of all compute phases and transfers of all exchange phases.
std::expected<std::pair<std::size_t, std::size_t>, vrk_base::Error> schedule_work(
    const vrk_compiler::Schedule& schedule) {
  std::size_t commands = 0;
  std::size_t transfers = 0;
  for (const vrk_compiler::Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<vrk_compiler::ComputePhase>(&phase)) {
      VRK_ASSIGN_OR_RETURN(
          commands, overflow_or_error(vrk_base::checked_add(commands, compute->commands.size()), "compute commands"));
    } else {
      const auto& exchange = std::get<vrk_compiler::ExchangePhase>(phase);
      VRK_ASSIGN_OR_RETURN(transfers,
                           overflow_or_error(vrk_base::checked_add(transfers, exchange.transfers.size()), "transfers"));
    }
  }
  return std::pair{commands, transfers};
}

// VRK_CLOCK_HZ, read only once a profile is to be decoded.
std::expected<std::uint64_t, vrk_base::Error> profile_clock_hz() {
  const auto text = env_text("VRK_CLOCK_HZ");
  if (!text) return kDefaultClockHz;
  const auto parsed = vrk_base::parse_integer<std::uint64_t>(*text);
  if (!parsed) return vrk_base::failure("VRK_CLOCK_HZ must be an integer");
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

// What the run starts from: the profile it is asked for and the opened model
// and reference files.
struct RunConfiguration {
  std::optional<std::filesystem::path> profile_output;
  std::optional<ProfileGranularity> profile_granularity;
  vrk_models::SiglipWeights model;
  vrk_models::TensorArchive reference;
};

std::expected<RunConfiguration, vrk_base::Error> configure() {
  // A bad granularity ends the run before any work, but only when a profile
  // is asked for.
  std::optional<std::filesystem::path> profile_output = env_path("VRK_PROFILE_OUTPUT");
  std::optional<ProfileGranularity> profile_granularity;
  if (profile_output) {
    VRK_ASSIGN_OR_RETURN(profile_granularity, ProfileGranularity::from_environment());
  }

  const std::filesystem::path model_directory = env_path("VRK_SIGLIP_MODEL").value_or("profiles/siglip");
  const std::filesystem::path reference_path =
      env_path("VRK_SIGLIP_REFERENCE").value_or("profiles/siglip/reference-b1.safetensors");
  VRK_TRY(detail::refuse_output_clashes_of_run(model_directory, reference_path));
  VRK_ASSIGN_OR_RETURN(vrk_models::SiglipWeights model, vrk_models::SiglipWeights::open(model_directory));
  VRK_ASSIGN_OR_RETURN(vrk_models::TensorArchive reference, vrk_models::TensorArchive::open(reference_path));
  return RunConfiguration{.profile_output = std::move(profile_output),
                          .profile_granularity = profile_granularity,
                          .model = std::move(model),
                          .reference = std::move(reference)};
}

// The shape of the patch product.
struct PatchShape {
  std::uint16_t sequence_length = 0;
  std::uint16_t batch_size = 0;
  std::uint16_t rows = 0;
  std::uint64_t patch_elements = 0;
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
  std::uint16_t row_block_dimension = 0;
  // The planner's own row block, when VRK_SIGLIP_ROW_BLOCK_ROWS set another.
  std::optional<std::uint16_t> automatic_row_block_dimension{};
};

// The cause line of a patch GEMM refusal that a row block from
// VRK_SIGLIP_ROW_BLOCK_ROWS leads to; nothing for the planner's own.
std::optional<std::string> row_block_cause(const PatchShape& shape) {
  if (!shape.automatic_row_block_dimension) return std::nullopt;
  return setting_cause(
      "VRK_SIGLIP_ROW_BLOCK_ROWS", std::to_string(shape.row_block_dimension),
      fmt::format("a row block whose shards of the {} rows hold at least {} rows each and fit a tile "
                  "with their operands (the planner's choice is {})",
                  shape.rows, vrk_compiler::kMinGemmRowShardRows, *shape.automatic_row_block_dimension));
}

std::expected<PatchShape, vrk_base::Error> patch_shape(const vrk_models::SiglipWeights& model) {
  const vrk_models::SiglipVisionConfig& config = model.config();
  VRK_ASSIGN_OR_RETURN(const auto sequence_length, vrk_base::narrow_or_error<std::uint16_t>(model.sequence_length()));
  VRK_ASSIGN_OR_RETURN(const std::uint32_t batch_size_u32, try_env_u32("VRK_SIGLIP_BATCH_SIZE", 1));
  if (batch_size_u32 > 0xFFFF) return vrk_base::failure("SigLIP batch size exceeds u16");
  const auto batch_size = static_cast<std::uint16_t>(batch_size_u32);
  const auto rows_checked = vrk_base::checked_mul(sequence_length, batch_size);
  if (!rows_checked) return vrk_base::failure("SigLIP flattened row count exceeds u16");
  const std::uint16_t rows = *rows_checked;
  VRK_ASSIGN_OR_RETURN(
      const auto patch_area,
      overflow_or_error(vrk_base::checked_mul(config.patch_size, config.patch_size), "patch elements"));
  VRK_ASSIGN_OR_RETURN(const std::uint64_t patch_elements,
                       overflow_or_error(vrk_base::checked_mul(config.num_channels, patch_area), "patch elements"));
  VRK_ASSIGN_OR_RETURN(const auto inner, round_up_64_u16(patch_elements, "patch inner dimension"));
  VRK_ASSIGN_OR_RETURN(const auto columns, vrk_base::narrow_or_error<std::uint16_t>(config.hidden_size));
  // The planner's choice must exist even when it is overridden below.
  const std::optional<std::uint16_t> automatic_row_block_dimension =
      rows == 0 ? std::nullopt
                : vrk_compiler::choose_gemm_row_block_for_shape(rows, inner, 64, columns, 64, detail::card_tile_count(),
                                                                vrk_compiler::GemmDataType::F16());
  if (!automatic_row_block_dimension) {
    // A batch of no images leaves no rows: the planner's text cannot say so.
    std::vector<std::string> causes;
    if (batch_size == 0) {
      causes.push_back(
          setting_cause("VRK_SIGLIP_BATCH_SIZE", "0",
                        fmt::format("1 to {} images of {} rows", 0xFFFF / sequence_length, sequence_length)));
    }
    return std::unexpected(
        vrk_base::Error("patch-embedding GEMM shape has no feasible row blocking", std::move(causes)));
  }
  VRK_ASSIGN_OR_RETURN(const std::optional<std::uint16_t> row_block_dimension,
                       try_env_number<std::uint16_t>("VRK_SIGLIP_ROW_BLOCK_ROWS"));
  return PatchShape{
      .sequence_length = sequence_length,
      .batch_size = batch_size,
      .rows = rows,
      .patch_elements = patch_elements,
      .inner = inner,
      .columns = columns,
      .row_block_dimension = row_block_dimension.value_or(*automatic_row_block_dimension),
      .automatic_row_block_dimension = row_block_dimension ? automatic_row_block_dimension : std::nullopt};
}

// The planned encoder: one schedule from the patch embedding through the
// layers to the optional heads, its host tensors, its device objects and
// what its outputs are.
struct EncoderPlan {
  PatchShape shape;
  vrk_compiler::BlockedGemmPlan plan;
  PatchEmbedding embedding{};
  std::size_t layer_count = 0;
  bool detailed_diagnostics = false;
  std::optional<SiglipEncoderLayer> last_layer{};
  std::vector<LayerTemplateGroup> layer_template_groups{};
  std::vector<StaticProfileRegion> profile_regions{};
  // The phases of every attention, which alone hold attention commands.
  std::vector<IndexRange> attention_phases{};
  std::uint16_t intermediate_columns = 0;
  bool full_model = false;
  std::vector<RowShardPlacement> output{};
  std::string output_name{};
  std::uint16_t output_rows = 0;
  std::optional<std::vector<RowShardPlacement>> post_norm_output{};
  std::vector<std::vector<std::uint8_t>> objects{};
};

// The host tensors' bytes, the weights' hundreds of megabytes among them,
// are read only by the input file and the device run: planning reads the
// weights' block scales and packaging their bindings. A build-only run
// without that file stages the bindings and scales alone.
bool host_bytes_unread() { return env_switch("VRK_SIGLIP_BUILD_ONLY") && !env_path("VRK_SIGLIP_INPUT_OUTPUT"); }

// The patch-embedding GEMM planned and its stage appended: the start of the
// one schedule of the run.
std::expected<EncoderPlan, vrk_base::Error> plan_patch_embedding(const RunConfiguration& run) {
  const vrk_models::SiglipWeights& model = run.model;
  VRK_ASSIGN_OR_RETURN(const PatchShape shape, patch_shape(model));
  VRK_ASSIGN_OR_RETURN(vrk_compiler::BlockedGemmPlan plan,
                       vrk_compiler::plan_blocked_gemm(vrk_compiler::BlockedGemmConfig{
                           .rows = shape.rows,
                           .inner_dimension = shape.inner,
                           .columns = shape.columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = shape.row_block_dimension,
                           .tile_count = detail::card_tile_count(),
                           .data_base = kPatchDataBase,
                           .data_limit = kPatchDataLimit,
                           .data_type = vrk_compiler::GemmDataType::F16(),
                           .retain_profile_metadata = true,
                       }),
                       [&shape](auto&& error) { return with_cause(vrk_base::Error(error), row_block_cause(shape)); });
  EncoderPlan out{.shape = shape, .plan = std::move(plan)};
  VRK_ASSIGN_OR_RETURN(
      out.embedding,
      patch_embedding_stage(out.plan, model, run.reference,
                            PatchEmbeddingShape{.sequence_length = shape.sequence_length,
                                                .rows = shape.rows,
                                                .patch_elements = static_cast<std::size_t>(shape.patch_elements),
                                                .inner = shape.inner,
                                                .columns = shape.columns}));
  vrk_runtime::siglip::HostTensorSet& host = out.embedding.host;
  if (host_bytes_unread()) {
    host.keep_bindings_only();
    return out;
  }
  // The layers add hundreds of megabytes of resident data. Room for all of it
  // at once spares a doubling buffer's copies (only the pages written are
  // ever touched): no stored value is wider than its four bytes in the
  // checkpoint.
  vrk_base::reserve_with_huge_pages(host.resident_bytes,
                                    host.resident_bytes.size() + model.tensors().mapping().bytes().size());
  return out;
}

// What the schedule rewrites of the road work on: the plan and, for those
// after each layer, the layer just appended.
struct Rewriting {
  EncoderPlan& plan;
  bool retain_profile_metadata = false;
  // After each layer: the layer, where its phases and allocations start, its
  // input and what it appended.
  std::size_t layer = 0;
  std::size_t phase_start = 0;
  std::size_t allocation_start = 0;
  bool retain_diagnostics = false;
  const std::vector<RowShardPlacement>* input = nullptr;
  SiglipEncoderLayer* appended = nullptr;
  // The residual add taken off the previous layer, still to be fused.
  std::optional<vrk_runtime::siglip::DeferredResidualAdd> deferred_residual{};
  // After the heads: where the layers' phases start and end, every
  // attention plan of the run and the one kernel variant they get.
  std::size_t embedding_end = 0;
  std::size_t layers_end = 0;
  const std::vector<vrk_compiler::attention::FlashAttentionPlan>* attentions = nullptr;
  std::optional<vrk_runtime::siglip::AttentionKernelVariant> attention_variant{};
};

using RewriteResult = std::expected<void, vrk_base::Error>;

RewriteResult fuse_held_residual_add(Rewriting& r) {
  if (!r.deferred_residual) return {};
  auto add = std::move(*r.deferred_residual);
  r.deferred_residual.reset();
  return vrk_runtime::siglip::fuse_deferred_residual_into_layer_norm(r.plan.plan.schedule, r.phase_start,
                                                                     std::move(add));
}

// The layer's final residual add (its last two phases) leaves the schedule,
// and its last profile stage with it; the last layer keeps its own.
RewriteResult hold_terminal_residual_add(Rewriting& r) {
  if (r.layer + 1 >= r.plan.layer_count) return {};
  VRK_ASSIGN_OR_RETURN(auto add, vrk_runtime::siglip::defer_terminal_residual_add(r.plan.plan.schedule));
  if (!add) return {};
  if (r.appended->profile_stages.empty()) return vrk_base::failure("encoder layer has profile stages");
  IndexRange& stage = r.appended->profile_stages.back().phases;
  VRK_TRY(check_or_error(stage.start + 2 <= stage.end, "stage.phases.start + 2 <= stage.phases.end"));
  stage.end -= 2;
  r.deferred_residual = std::move(*add);
  return {};
}

// A tensor left open would keep its memory from every later layer.
RewriteResult refuse_open_tensors(Rewriting& r) {
  const auto unended = vrk_runtime::siglip::unended_layer_homes(r.plan.plan.schedule, r.allocation_start, *r.input,
                                                                *r.appended, r.retain_diagnostics);
  if (!unended.empty())
    return std::unexpected(
        assertion_error(fmt::format("encoder layer {} leaves tensor {} on tile {} open past its last reader", r.layer,
                                    unended.front().tensor.value, unended.front().tile)));
  return {};
}

// Phase by phase, so that a phase's commands are read for their names and
// stripped of their metadata while they are still in cache (the names read
// the block shapes that the stripping removes). A command's new key depends
// on its old key alone, so the phases are shared out among the workers with
// the same keys whatever the threads; a refusal is the first phase's in
// order.
RewriteResult specialize_layer_phases(Rewriting& r) {
  vrk_compiler::Schedule& schedule = r.plan.plan.schedule;
  const std::size_t first = r.phase_start;
  std::vector<std::optional<vrk_base::Error>> refusals(schedule.phases.size() - first);
  const std::size_t refused = vrk_parallel::first_failing_index(refusals.size(), [&](std::size_t i) {
    const std::size_t p = first + i;
    if (auto specialized = try_specialize_gemm_row_operations(schedule, PhaseRange{p, p + 1}); !specialized) {
      refusals[i] = std::move(specialized).error();
      return true;
    }
    if (!r.retain_profile_metadata) schedule.discard_profile_metadata(p, p + 1);
    return false;
  });
  if (refused != refusals.size()) return std::unexpected(std::move(*refusals[refused]));
  return {};
}

RewriteResult consolidate_attention_variants(Rewriting& r) {
  VRK_ASSIGN_OR_RETURN(r.attention_variant, vrk_runtime::siglip::consolidate_attention_kernel_variants(
                                                r.plan.plan.schedule, *r.attentions, r.plan.attention_phases));
  return {};
}

// Each layer specialised its own phases, and nothing since has added GEMM
// commands to them: what is left are the patch embedding's and those of the
// heads after the layers.
RewriteResult specialize_embedding_and_heads(Rewriting& r) {
  vrk_compiler::Schedule& schedule = r.plan.plan.schedule;
  VRK_TRY(try_specialize_gemm_row_operations(schedule, PhaseRange{0, r.embedding_end}));
  VRK_TRY(try_specialize_gemm_row_operations(schedule, PhaseRange{r.layers_end, schedule.phases.size()}));
  return {};
}

// When a rewrite runs: after each encoder layer is appended, or once the
// heads are.
enum class RewriteAfter { EachLayer, Heads };

struct ScheduleRewrite {
  std::string_view name;
  RewriteAfter after;
  RewriteResult (*run)(Rewriting&);
};

// The road's rewrites of its schedule, in the order they run.
constexpr ScheduleRewrite kScheduleRewrites[] = {
    {"fuse the previous layer's residual add into the first LayerNorm", RewriteAfter::EachLayer,
     fuse_held_residual_add},
    {"defer the terminal residual add of every layer but the last", RewriteAfter::EachLayer,
     hold_terminal_residual_add},
    {"refuse tensors left open past their last reader", RewriteAfter::EachLayer, refuse_open_tensors},
    {"name the layer's GEMM kernels, then strip its profile metadata", RewriteAfter::EachLayer,
     specialize_layer_phases},
    {"one kernel variant for every attention", RewriteAfter::Heads, consolidate_attention_variants},
    {"name the GEMM kernels of the embedding and the heads", RewriteAfter::Heads, specialize_embedding_and_heads},
};

RewriteResult run_schedule_rewrites(RewriteAfter after, Rewriting& rewriting) {
  for (const ScheduleRewrite& rewrite : kScheduleRewrites) {
    if (rewrite.after == after) {
      VRK_TRY(rewrite.run(rewriting));
    }
  }
  return {};
}

// `out.layer_count` encoder layers after the patch embedding, each on the
// previous one's output; the terminal residual add of every layer but the
// last is fused into the next layer's first LayerNorm.
std::expected<void, vrk_base::Error> plan_layers(EncoderPlan& out, const vrk_models::SiglipWeights& model,
                                                 const EncoderConfiguration& encoder, LayerWeightCheck& weight_check,
                                                 bool retain_profile_metadata) {
  const PatchShape& shape = out.shape;
  const std::size_t layer_count = out.layer_count;
  vrk_compiler::Schedule& schedule = out.plan.schedule;
  vrk_runtime::siglip::HostTensorSet& host = out.embedding.host;
  std::vector<RowShardPlacement> current = out.embedding.row_shards;
  // Where the layers' GEMMs go: the first layer of each run of one precision
  // records the tiles of its four GEMMs, chosen for the weights of the whole
  // run, and the others replay them, so that a tile does the same work in
  // every layer (a template shared by layers needs that). The record is the
  // layers' alone. The heads compose without it and choose their tiles from
  // the memory, which is what the last layer's record would give them: a
  // replaying layer leaves no kept rotation unused, and a record made for
  // one layer chooses as the memory alone does.
  vrk_compiler::ResidentRotationRecord rotations;
  Rewriting rewriting{.plan = out, .retain_profile_metadata = retain_profile_metadata};
  const vrk_models::FileMapping& mapping = model.tensors().mapping();
  // Dropping the pages of a planned layer, on the workers in an arena of
  // its own, which the planning thread never joins; waited for at the end.
  vrk_parallel::Background dropping(vrk_parallel::Background::Arena::own);

  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    const std::size_t phase_start = schedule.phases.size();
    const std::size_t allocation_start = schedule.allocations.size();
    const SiglipEncoderPrecision precision = layer_precision(encoder, layer);
    const bool retain_diagnostics = out.detailed_diagnostics && layer + 1 == layer_count;
    const auto same_precision_as_previous = [&encoder](std::size_t l) {
      return l > 0 && layer_precision(encoder, l - 1) == layer_precision(encoder, l);
    };
    vrk_runtime::siglip::prepare_layer_rotations(
        rotations, vrk_runtime::siglip::layer_rotations(layer, layer_count, same_precision_as_previous(layer)),
        vrk_runtime::siglip::recorded_layer_instances(layer, layer_count, same_precision_as_previous));
    VRK_ASSIGN_OR_RETURN(const vrk_runtime::blocked_data::KnownMagnitudes* known, weight_check.wait(layer));
    VRK_ASSIGN_OR_RETURN(SiglipEncoderLayer appended,
                         vrk_runtime::siglip::append_siglip_encoder_layer_batched_with_rotations(
                             schedule, current, model, layer, shape.batch_size, shape.rows, shape.columns,
                             shape.row_block_dimension, detail::card_tile_count(), encoder.memory, rotations, precision,
                             encoder.tuning, retain_profile_metadata, retain_diagnostics, host, known));

    const bool fused = rewriting.deferred_residual.has_value();
    rewriting.layer = layer;
    rewriting.phase_start = phase_start;
    rewriting.allocation_start = allocation_start;
    rewriting.retain_diagnostics = retain_diagnostics;
    rewriting.input = &current;
    rewriting.appended = &appended;
    VRK_TRY(run_schedule_rewrites(RewriteAfter::EachLayer, rewriting));
    rewriting.input = nullptr;
    rewriting.appended = nullptr;

    for (const auto& stage : appended.profile_stages) {
      out.profile_regions.push_back({stage.name, stage.phases});
      if (stage.name.ends_with(".attention")) out.attention_phases.push_back(stage.phases);
    }
    // The layer's weights are staged in the host tensors: its pages of the
    // checkpoint would only add to the resident size of the run. They are
    // zapped on the workers, which planning need not wait for: a page read
    // again meanwhile is read from the file again.
    dropping.wait();
    dropping.run([&mapping] { mapping.drop_resident_pages(); });
    current = appended.output;
    out.last_layer = std::move(appended);

    const IndexRange phase_range{phase_start, schedule.phases.size()};
    group_layer(out.layer_template_groups, precision, fused, phase_range);

    VRK_ASSIGN_OR_RETURN(const auto work, schedule_work(schedule));
    const auto [compute_commands, transfers] = work;
    VRK_INFO("ulmar", "accumulated SigLIP compiler state", {"layer", layer}, {"phases", schedule.phases.size()},
             {"compute_commands", compute_commands}, {"transfers", transfers},
             {"allocations", schedule.allocations.size()}, {"host_bindings", host.bindings.size()},
             {"host_bytes", host.bytes.size()});
  }
  dropping.wait();
  return {};
}

// With VRK_SIGLIP_FULL_MODEL, the post LayerNorm and the MAP head after the
// layers; the output description either way. The attention plans of the run.
std::expected<std::vector<vrk_compiler::attention::FlashAttentionPlan>, vrk_base::Error> plan_heads(
    EncoderPlan& out, const vrk_models::SiglipWeights& model, const EncoderConfiguration& encoder) {
  const vrk_models::SiglipVisionConfig& config = model.config();
  const PatchShape& shape = out.shape;
  vrk_compiler::Schedule& schedule = out.plan.schedule;
  vrk_runtime::siglip::HostTensorSet& host = out.embedding.host;
  const SiglipEncoderLayer& final_layer = *out.last_layer;
  VRK_ASSIGN_OR_RETURN(out.intermediate_columns, round_up_64_u16(config.intermediate_size, "intermediate columns"));

  out.full_model = env_switch("VRK_SIGLIP_FULL_MODEL");
  out.output = final_layer.output;
  out.output_rows = shape.rows;
  std::vector<vrk_compiler::attention::FlashAttentionPlan> attentions{final_layer.attention};
  if (!out.full_model) {
    out.output_name = encoder_output_name(out.layer_count);
    return attentions;
  }
  if (out.layer_count != config.num_hidden_layers)
    return vrk_base::failure("full-model execution requires every encoder layer");
  if (shape.batch_size != 1) return vrk_base::failure("batched MAP-head execution is not implemented");
  VRK_TRY(refuse_unusable_head_weights(model));
  VRK_ASSIGN_OR_RETURN(auto post_norm, vrk_runtime::siglip::append_siglip_post_layer_norm_with_memory_policy(
                                           schedule, final_layer.output, model, encoder.memory, host));
  VRK_ASSIGN_OR_RETURN(auto map, vrk_runtime::siglip::append_siglip_map_head_with_memory_policy(
                                     schedule, post_norm, model, shape.rows, shape.row_block_dimension,
                                     detail::card_tile_count(), kPatchDataBase, kPatchDataLimit, encoder.memory, host));
  model.tensors().mapping().drop_resident_pages();
  out.output = std::move(map.output);
  out.output_name = "pooler_output";
  out.output_rows = 12;
  attentions.push_back(std::move(map.attention));
  out.post_norm_output = std::move(post_norm);
  return attentions;
}

// After the patch embedding, the encoder layers and the heads on the same
// schedule, then the device objects.
std::expected<void, vrk_base::Error> plan_encoder(const RunConfiguration& run, EncoderPlan& out) {
  vrk_compiler::Schedule& schedule = out.plan.schedule;

  VRK_ASSIGN_OR_RETURN(const std::size_t layer_count, try_env_usize("VRK_SIGLIP_LAYER_COUNT", 1));
  VRK_TRY(check_or_error(layer_count >= 1 && layer_count <= run.model.config().num_hidden_layers,
                         "layer_count >= 1 && layer_count <= num_hidden_layers"));
  out.layer_count = layer_count;
  VRK_ASSIGN_OR_RETURN(const EncoderConfiguration encoder, configure_encoder(layer_count));
  std::vector<SiglipEncoderPrecision> precisions;
  for (std::size_t layer = 0; layer < layer_count; ++layer) precisions.push_back(layer_precision(encoder, layer));
  LayerWeightCheck weight_check(run.model, precisions);
  out.detailed_diagnostics = layer_count == 1 && out.shape.batch_size == 1;
  const bool retain_profile_metadata =
      env_switch("VRK_SIGLIP_RETAIN_PROFILE_METADATA") ||
      (run.profile_granularity && *run.profile_granularity != ProfileGranularity::Graph);

  const std::size_t embedding_end = schedule.phases.size();
  out.profile_regions = {{"embedding", {0, embedding_end}}};
  VRK_TRY(plan_layers(out, run.model, encoder, weight_check, retain_profile_metadata));
  const std::size_t layers_end = schedule.phases.size();
  VRK_ASSIGN_OR_RETURN(const std::vector<vrk_compiler::attention::FlashAttentionPlan> attentions,
                       plan_heads(out, run.model, encoder));
  out.attention_phases.push_back({layers_end, schedule.phases.size()});

  Rewriting rewriting{.plan = out,
                      .retain_profile_metadata = retain_profile_metadata,
                      .embedding_end = embedding_end,
                      .layers_end = layers_end,
                      .attentions = &attentions};
  VRK_TRY(run_schedule_rewrites(RewriteAfter::Heads, rewriting));
  close_profile_regions(out.profile_regions, schedule.phases.size(), out.full_model);
  VRK_ASSIGN_OR_RETURN(out.objects, compile_objects(schedule, attentions, *rewriting.attention_variant));
  return {};
}

// The packaged encoder, the host input it runs on and, unless the run is
// build-only, what the device run returned.
struct PackagedEncoder {
  std::uint32_t invocations = 0;
  detail::HostInputImage host_input;
  bool post_layernorm_bound = false;
  std::optional<vrk_runtime::ProfileLayout> layout{};
  detail::RoadRun run{};
};

// The graph of the planned encoder handed to the common tail, which packages
// it (with the cycle profile's sampling when one is asked for), writes the
// package and the host input where the environment asks and, unless the run
// is build-only, runs it.
std::expected<PackagedEncoder, vrk_base::Error> package_and_run_encoder(const RunConfiguration& run,
                                                                        EncoderPlan& encoder) {
  const PatchShape& shape = encoder.shape;
  vrk_runtime::siglip::HostTensorSet& host = encoder.embedding.host;
  const SiglipEncoderLayer& final_layer = *encoder.last_layer;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t invocations, try_env_u32("VRK_SIGLIP_INVOCATIONS", 1));
  VRK_ASSIGN_OR_RETURN(detail::HostInputImage host_input, detail::HostInputImage::make(host, invocations));
  PackagedEncoder out{
      .invocations = invocations,
      .host_input = std::move(host_input),
      .post_layernorm_bound = env_switch("VRK_SIGLIP_DIAGNOSTIC_BOUNDARIES") && encoder.post_norm_output.has_value()};
  std::vector<vrk_package::Binding> host_outputs;
  if (encoder.detailed_diagnostics) {
    VRK_ASSIGN_OR_RETURN(vrk_package::Binding norm2,
                         try_row_shard_binding("layer_norm2", shape.rows, shape.columns, final_layer.norm2));
    host_outputs.push_back(std::move(norm2));
    host_outputs.push_back(vrk_runtime::blocked_data::block_binding_typed(
        "mlp_gelu", shape.rows, encoder.intermediate_columns, final_layer.mlp_gelu, "f16", 2));
  }
  if (out.post_layernorm_bound) {
    VRK_ASSIGN_OR_RETURN(vrk_package::Binding post_norm,
                         try_row_shard_binding("post_layernorm", shape.rows, shape.columns, *encoder.post_norm_output));
    host_outputs.push_back(std::move(post_norm));
  }
  VRK_ASSIGN_OR_RETURN(vrk_package::Binding output,
                       try_row_shard_binding(encoder.output_name, encoder.output_rows, shape.columns, encoder.output));
  host_outputs.push_back(std::move(output));

  const auto package =
      [&](vrk_runtime::ExecutableGraph& graph) -> std::expected<vrk_package::Application, vrk_base::Error> {
    // The planners' indexes over the schedule's millions of allocations have
    // no reader left; packaging reads the allocation list itself. A fresh
    // identity frees them (any later query would build its own again).
    graph.schedule.identity = vrk_compiler::ScheduleIdentity();

    // Per-phase and per-step profiles package every layer on its own: code
    // generation cannot sample exchange synchronisation inside a shared
    // template body. A graph profile samples only at the end of every layer
    // stage, which a body takes for each instance where the layers of a
    // template end their stages at the same steps on a tile, as layers that
    // repeat layer 0's matrix-product tiles do (code generation refuses a
    // package where they do not: "static template instances have different
    // profile boundaries").
    std::vector<StaticTemplateRegion> templates;
    if (!run.profile_granularity || *run.profile_granularity == ProfileGranularity::Graph)
      templates = template_regions(encoder.layer_template_groups);

    if (!run.profile_output) {
      // Nothing reads the schedule's phases after packaging: they are freed
      // as they are lowered, so that the programs come in their place.
      return detail::with_invocations_cause(vrk_runtime::package_graph_repeated_with_templates_releasing_phases(
                                                graph, encoder.objects, templates, invocations),
                                            invocations);
    }
    if (invocations != 1)
      return std::unexpected(vrk_base::Error("semantic profiling currently requires one invocation"));
    VRK_ASSIGN_OR_RETURN(
        auto profiled,
        *run.profile_granularity == ProfileGranularity::Graph
            ? vrk_runtime::package_graph_repeated_with_templates_profiled_regions(graph, encoder.objects, templates,
                                                                                  encoder.profile_regions, invocations)
            : vrk_runtime::package_graph_repeated_with_templates_profiled_with_regions(
                  graph, encoder.objects, templates, encoder.profile_regions, *run.profile_granularity, invocations),
        [invocations](vrk_base::Error error) {
          return with_cause(std::move(error), detail::invocations_cause(invocations));
        });
    out.layout = std::move(profiled.second);
    VRK_INFO("ulmar", "enabled SigLIP profiling",
             {"granularity", vrk_base::log::display(std::string(run.profile_granularity->text()))},
             {"regions", encoder.profile_regions.size()});
    return std::move(profiled.first);
  };
  VRK_ASSIGN_OR_RETURN(
      out.run,
      detail::run_road_tail(
          detail::road_graph(std::move(encoder.plan.schedule), host, std::move(host_outputs)), out.host_input, package,
          [&encoder] {
            VRK_INFO("ulmar", "SigLIP executable built without device execution", {"layer_count", encoder.layer_count});
          }));
  return out;
}

// The device run's outputs, without the cycle samples, which go to the
// profile file when one is asked for.
std::expected<std::vector<std::uint8_t>, vrk_base::Error> take_profile(const RunConfiguration& run,
                                                                       PackagedEncoder& packaged) {
  std::vector<std::uint8_t> actual = std::move(*packaged.run.outputs);
  if (run.profile_output) {
    VRK_ASSIGN_OR_RETURN(const std::uint64_t clock_hz, profile_clock_hz());
    VRK_ASSIGN_OR_RETURN(const vrk_package::ProfileReport report, packaged.layout->decode(actual, clock_hz));
    VRK_TRY(write_report(*run.profile_output, report));
    actual.resize(std::min(actual.size(), packaged.layout->output_offset));
    VRK_INFO("ulmar", "wrote semantic SigLIP cycle profile",
             {"path", vrk_base::log::display(run.profile_output->string())}, {"clock_hz", clock_hz});
  }
  return actual;
}

std::expected<void, vrk_base::Error> verify_encoder(const RunConfiguration& run, const EncoderPlan& encoder,
                                                    const PackagedEncoder& packaged,
                                                    std::span<const std::uint8_t> actual) {
  const PatchShape& shape = encoder.shape;
  VRK_TRY(verify_outputs(VerificationInputs{.config = &run.model.config(),
                                            .sequence_length = shape.sequence_length,
                                            .batch_size = shape.batch_size,
                                            .rows = shape.rows,
                                            .inner = shape.inner,
                                            .columns = shape.columns,
                                            .intermediate_columns = encoder.intermediate_columns,
                                            .output_rows = encoder.output_rows,
                                            .row_block_dimension = shape.row_block_dimension,
                                            .layer_count = encoder.layer_count,
                                            .invocations = packaged.invocations,
                                            .detailed_diagnostics = encoder.detailed_diagnostics,
                                            .full_model = encoder.full_model,
                                            .post_layernorm_bound = packaged.post_layernorm_bound,
                                            .norm2 = encoder.last_layer->norm2,
                                            .mlp_gelu = encoder.last_layer->mlp_gelu,
                                            .output = encoder.output},
                         run.reference, actual));
  return {};
}

// Every long-lived object of the run, held by `main`: a failure is reported,
// and a run ending with Teardown::Exit ends, before any of them is freed.
struct RunObjects {
  std::optional<RunConfiguration> configuration;
  std::optional<EncoderPlan> encoder;
  std::optional<PackagedEncoder> packaged;
};

// Either road, from the configuration to the verdict; what it builds is
// kept in `held`.
std::expected<void, vrk_base::Error> run_road(RunObjects& held) {
  VRK_ASSIGN_OR_RETURN(held.configuration, configure());
  const RunConfiguration& run = *held.configuration;
  if (env_switch("VRK_SIGLIP_MAP_ONLY")) return detail::map_only_road(run.model, run.reference);
  VRK_ASSIGN_OR_RETURN(held.encoder, plan_patch_embedding(run));
  EncoderPlan& encoder = *held.encoder;
  VRK_TRY(plan_encoder(run, encoder));
  VRK_ASSIGN_OR_RETURN(held.packaged, package_and_run_encoder(run, encoder));
  PackagedEncoder& packaged = *held.packaged;
  if (!packaged.run.outputs) return {};
  VRK_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> actual, take_profile(run, packaged));
  return verify_encoder(run, encoder, packaged, actual);
}

}  // namespace

void refuse_arguments(int argc) {
  if (argc > 1)
    fail(vrk_base::Error(
        "ulmar takes no arguments: it is configured by VRK_* environment variables, listed in the README"));
}

void main(Teardown teardown, const DeviceRunHooks& device_run) {
  end_uncaught_exceptions_as_failures();
  detail::set_device_run_hooks(device_run);
  vrk_runtime::init_tracing();
  RunObjects held;
  if (auto done = run_road(held); !done) fail(done.error());
  finish(teardown);
}

}  // namespace ulmar
