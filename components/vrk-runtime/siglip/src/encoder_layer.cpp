// One encoder layer as five stages appended in order, each a contiguous run
// of phases that becomes one profile stage; this file holds the entry checks,
// the first stage (LayerNorm, fused Q/K/V linear, the shared Q/K/V row-shard
// height) and the exit.

#include "vrk_runtime/siglip/encoder_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <ranges>
#include <unordered_set>
#include <utility>

#include "compile_context.hpp"
#include "encoder_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/shard_rows.hpp"
#include "vrk_compiler/schedule_index.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_runtime/siglip/weight_staging.hpp"

namespace vrk_runtime::siglip {

namespace encoder {

// Fills the layer-wide parts of a blocked GEMM config: rows, tile count, encoder data bounds and
// the profile-metadata flag. The call sites supply only the shape, the blocking and the data type.
vrk_compiler::BlockedGemmConfig Layer::gemm(std::uint16_t inner_dimension, std::uint16_t output_columns,
                                            std::uint16_t output_block, std::uint16_t inner_block,
                                            std::uint16_t row_block, vrk_compiler::GemmDataType data_type) const {
  return gemm_config_with_inner(rows, inner_dimension, output_columns, output_block, inner_block, row_block,
                                tile_count, kEncoderDataBase, kEncoderDataLimit, data_type, retain_profile_metadata);
}

// For example, prefix "encoder_layer_03" with suffix "qkv.weight" gives
// "encoder_layer_03.qkv.weight".
std::string Layer::binding(std::string_view suffix) const { return fmt::format("{}.{}", prefix, suffix); }

// Resolves the per-layer tensor name and returns an owned float vector, whereas weight below
// returns a view.
Result<std::vector<float>> Layer::tensor(std::string_view suffix) const {
  VRK_ASSIGN_OR_RETURN(const auto name, model.layer_name(layer, suffix));
  VRK_ASSIGN_OR_RETURN(auto values, model.tensor_f32(name));
  return values;
}

Result<vrk_models::F32View> Layer::weight(std::string_view suffix) const {
  VRK_ASSIGN_OR_RETURN(const auto name, model.layer_name(layer, suffix));
  VRK_ASSIGN_OR_RETURN(const auto values, model.tensor_f32_view(name));
  return values;
}

namespace {

template <class T, class Reserve>
void reserve_for_later_layers(const std::vector<T>& list, std::size_t layer_start, std::size_t later_layers,
                              Reserve&& reserve) {
  // Every layer appends about as much as the one before it to the schedule's
  // allocations and to the resident image, which reach hundreds of
  // megabytes: room for the model's later layers now, with an eighth more
  // for the heads, spares copying both lists into fresh pages as they grow.
  // Capacity beyond the size is address space until something is written.
  if (later_layers == 0) return;
  // layer_start must not exceed the size, or the subtraction wraps. Example: size 1000 with
  // layer_start 400 means this layer added 600. With 3 later layers, needed is 1000 + 600*3 =
  // 2800, and if capacity is below that, 2800 + 350 = 3150 is reserved.
  const std::size_t needed = list.size() + (list.size() - layer_start) * later_layers;
  if (needed > list.capacity()) reserve(needed + needed / 8);
}

}  // namespace

void Layer::log_stage(std::string_view stage) const {
  VRK_INFO(kLogTarget, "planning SigLIP encoder stage", {"stage", stage});
}

namespace {

using vrk_compiler::GemmDataType;

// Index p runs over Q, K, V in this order in every loop below. That is the same order as
// QkvStage's shards.
constexpr std::array<std::string_view, 3> kQkvProjections = {"q_proj", "k_proj", "v_proj"};

// The most rows of `columns` FP16 values that the first transient arena
// holds, which bounds an automatically chosen Q/K/V row block.
Result<std::uint16_t> qkv_maximum_materialized_rows(const Layer& layer) {
  // front() needs at least one transient arena.
  const vrk_compiler::MemoryArena& preferred = layer.memory.transient.front();
  if (layer.columns == 0) return vrk_base::failure("preferred transient arena cannot hold one QKV row");
  // Each row holds columns FP16 values at 2 bytes apiece. Example: a 524288-byte arena with 768
  // columns holds 524288 / 1536 = 341 rows. A bound above 65535 fails with the same message.
  const auto bound = vrk_base::narrow<std::uint16_t>((preferred.limit - preferred.base) / (layer.columns * 2u));
  if (!bound) return vrk_base::failure("preferred transient arena cannot hold one QKV row");
  return *bound;
}

}  // namespace

// Appends the layer norm and records its affine parameters. It then loads the three projection
// weights and picks one data type for them. A row block and an output block are chosen, and the
// fused Q/K/V linear is appended. Finally each projection is copied into A16 row shards of one
// shared height, and the fused output is closed.
Result<QkvStage> append_norm1_qkv(const Layer& layer) {
  vrk_compiler::Schedule& schedule = layer.schedule;
  const std::uint16_t columns = layer.columns;
  layer.log_stage("norm1_qkv");
  // The allocation count before the layer norm lets push_layer_norm_affine tell which allocations
  // the norm appended.
  const std::size_t norm_allocation_start = schedule.allocations.size();
  VRK_ASSIGN_OR_RETURN(
      const auto norm,
      vrk_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
          schedule, layer.input, {kEncoderDataBase, kEncoderDataLimit, layer.epsilon_bits}, layer.memory),
      detail::layer_norm_context(layer.epsilon_bits));
  VRK_TRY(push_layer_norm_affine(schedule, layer.host, layer.model, layer.layer, "layer_norm1", columns, norm.affine,
                                 norm_allocation_start));

  std::array<vrk_models::F32View, 3> weights;
  for (std::size_t p = 0; p < 3; ++p) {
    VRK_ASSIGN_OR_RETURN(weights[p], layer.weight(fmt::format("self_attn.{}.weight", kQkvProjections[p])));
  }
  const std::array stored{weights[0].bytes(), weights[1].bytes(), weights[2].bytes()};
  const GemmDataType data_type = layer.precision.qkv.gemm_data_type_of_stored(stored, layer.known_magnitudes);
  // Example: 768 columns fuse to 2304. Beyond 21845 columns the product exceeds 16 bits and fails.
  const auto fused_columns = vrk_base::narrow<std::uint16_t>(3u * columns);
  if (!fused_columns) return vrk_base::failure(vrk_base::kNarrowingFailure);
  const std::uint16_t inner = layer.projection_inner(layer.tuning.qkv_inner_block_columns);

  std::optional<std::uint16_t> maximum_rows;
  // maximum_rows is set only for non-native-F8 types. automatic_row_block dereferences it, and it
  // is called only in branches that exclude native F8.
  if (!is_native_f8(data_type)) { VRK_ASSIGN_OR_RETURN(maximum_rows, qkv_maximum_materialized_rows(layer)); }
  const auto automatic_row_block = [&](std::uint16_t output_block) {
    return vrk_compiler::choose_gemm_row_block_for_shape_max_rows(layer.rows, columns, inner, *fused_columns,
                                                                  output_block, layer.tile_count, data_type,
                                                                  *maximum_rows);
  };
  std::uint16_t row_block = layer.tuned_gemm_rows;
  if (is_native_f8(data_type)) {
    row_block = layer.row_block_dimension;
  } else if (layer.automatic_row_blocks) {
    // The row block must be known before the output block can be chosen. So the default column
    // width stands in as a provisional output block here. The choice is then repeated below with
    // the output block actually selected.
    const auto chosen = automatic_row_block(kDefaultBlockColumns);
    if (!chosen)
      return vrk_base::failure("QKV GEMM has no row blocking whose output fits the preferred transient arena");
    row_block = *chosen;
  }
  // The linear's phases start after the layer norm's. The norm1_qkv profile stage still counts
  // from layer_phase_start, so it covers both.
  const std::size_t phase_start = schedule.phases.size();
  VRK_ASSIGN_OR_RETURN(const std::uint16_t output_block,
                       choose_gemm_output_block_columns(layer.rows, row_block, inner, *fused_columns, layer.tile_count,
                                                        data_type,
                                                        layer.projection_output(layer.tuning.qkv_output_block_columns)));
  if (layer.automatic_row_blocks && !is_native_f8(data_type)) {
    const auto chosen = automatic_row_block(output_block);
    if (!chosen) return vrk_base::failure("QKV GEMM has no row blocking for its selected output blocks");
    row_block = *chosen;
  }
  VRK_INFO(kLogTarget, "selected SigLIP GEMM blocking", {"operation", "qkv"}, {"row_block_rows", row_block},
           {"output_block_columns", output_block});

  // Fused output column n belongs to projection n / H, at n mod H.
  const auto weight_columns = [&](std::uint16_t n) {
    // Example: with 768 columns, n = 1000 gives p = 1 (k_proj), weight row 232.
    const std::size_t p = n / columns;
    return stored_weight_row(weights[p], n - p * columns, columns);
  };
  std::array<std::vector<float>, 3> biases;
  // Fills the three captured bias vectors and returns an empty vector, so bias_value ignores its
  // span and reads from biases. It is valid only after this has run.
  const auto read_bias = [&]() -> Result<std::vector<float>> {
    for (std::size_t p = 0; p < 3; ++p) {
      VRK_ASSIGN_OR_RETURN(biases[p], layer.tensor(fmt::format("self_attn.{}.bias", kQkvProjections[p])));
    }
    return std::vector<float>{};
  };
  const auto bias_value = [&](std::span<const float>, std::uint16_t n) {
    const std::size_t p = n / columns;
    return biases[p][n - p * columns];
  };
  // Unlike the attention output projection, the bias binding here is as wide as the chosen output
  // block.
  VRK_ASSIGN_OR_RETURN(const auto qkv,
                       append_linear(layer, Linear{
                                                .left = std::span<const RowShardPlacement>(norm.output),
                                                .config = layer.gemm(columns, *fused_columns, output_block, inner,
                                                                     row_block, data_type),
                                                .phase_start = phase_start,
                                                .weight_binding = layer.binding("qkv.weight"),
                                                .weight_columns = weight_columns,
                                                .close_left = true,
                                                .bias_binding = layer.binding("qkv.bias"),
                                                .bias_binding_columns = output_block,
                                                .read_bias = read_bias,
                                                .bias_value = bias_value,
                                            }));

  // This tests the tuning flag rather than automatic_row_blocks. So when explicit GEMM rows are
  // tuned and the flag is on, the preferred height is that tuned row block.
  const std::uint16_t preferred_rows = layer.tuning.automatic_gemm_row_blocks ? row_block : layer.row_block_dimension;
  // One height must serve all three copies, so attention receives Q, K and V shards with matching
  // row splits.
  const auto destination_rows = vrk_compiler::rowwise::choose_row_shard_rows_for_copies_in_arenas(
      schedule, layer.rows, columns, preferred_rows, 3, layer.memory.transient);
  // No height fits the transient arenas for three copies, which is reported as a memory-kind
  // compile error.
  if (!destination_rows)
    return std::unexpected(vrk_base::Error(
        vrk_compiler::CompileError::memory("QKV has no feasible shared A16 row-shard placement")));
  VRK_INFO(kLogTarget, "selected shared QKV row-shard placement", {"source_row_block_rows", row_block},
           {"destination_row_block_rows", *destination_rows});

  QkvStage stage;
  for (std::uint16_t p = 0; p < 3; ++p) {
    VRK_ASSIGN_OR_RETURN(
        stage.shards[p],
        vrk_compiler::rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
            schedule, projection_blocks(qkv.output, p, columns), columns, *destination_rows, layer.memory.transient),
        detail::with_allocation_figures);
  }
  // The fused C16 output is closed only after all three copies that read it have been appended.
  VRK_TRY(vrk_compiler::rowwise::end_tensor_lifetimes(schedule, vrk_compiler::rowwise::tensors_of(qkv.output)));
  return stage;
}

}  // namespace encoder

// Example: layer 3 gives "encoder_layer_03"; layer 123 gives "encoder_layer_123".
std::string encoder_layer_prefix(std::uint64_t layer) { return fmt::format("encoder_layer_{:02}", layer); }

// Collects home allocations whose lifetime is still open, excluding the layer's output tensors
// and, with diagnostics kept, norm2 and mlp_gelu. Two sources are checked. The first is the input
// tensors' allocations made before allocation_start. The second is every allocation appended from
// allocation_start on that has a nonzero live_from.
std::vector<vrk_compiler::Allocation> unended_layer_homes(
    const vrk_compiler::Schedule& schedule, std::size_t allocation_start,
    std::span<const vrk_compiler::rowwise::RowShardPlacement> input, const SiglipEncoderLayer& layer,
    bool retain_diagnostics) {
  using vrk_compiler::rowwise::tensors_of;
  const auto open_home = [](const vrk_compiler::Allocation& a) {
    return a.kind.is_home() && a.live_until == vrk_compiler::kOpenLifetime;
  };
  std::unordered_set<vrk_compiler::TensorId> kept;
  for (const auto tensor : tensors_of(layer.output)) kept.insert(tensor);
  if (retain_diagnostics)
    for (const auto tensor : tensors_of(layer.norm2, layer.mlp_gelu)) kept.insert(tensor);
  const vrk_compiler::AllocationList& allocations = schedule.allocations;
  std::vector<vrk_compiler::Allocation> unended;
  for (const std::size_t i : vrk_compiler::allocations_of_tensors(schedule, tensors_of(input))) {
    // Indices at or past allocation_start are left to the parallel scan below; the loop stops at
    // the first such index.
    if (i >= allocation_start) break;
    if (open_home(allocations[i]) && !kept.contains(allocations[i].tensor)) unended.push_back(allocations[i]);
  }
  // A layer appends hundreds of thousands of allocations: they are scanned
  // in runs on the workers, and the runs' finds joined in order.
  constexpr std::size_t kRun = 4096;
  // The min guards an allocation_start past the end, which gives zero runs. Example: 10000
  // appended allocations make 3 runs, the last covering 1808.
  const std::size_t appended = allocations.size() - std::min(allocation_start, allocations.size());
  std::vector<std::vector<vrk_compiler::Allocation>> found((appended + kRun - 1) / kRun);
  // Each worker writes only the found slot of its own run, so no result list is shared between
  // workers.
  vrk_parallel::for_each_range(0, found.size(), [&](vrk_parallel::Range runs) {
    for (std::size_t run = runs.begin(); run < runs.end(); ++run) {
      const std::size_t end = std::min(allocations.size(), allocation_start + (run + 1) * kRun);
      for (std::size_t i = allocation_start + run * kRun; i < end; ++i) {
        const vrk_compiler::Allocation& a = allocations[i];
        if (open_home(a) && a.live_from != 0 && !kept.contains(a.tensor)) found[run].push_back(a);
      }
    }
  });
  // Joining in run order gives the same order a single forward scan would.
  for (const auto& run : found) unended.insert(unended.end(), run.begin(), run.end());
  return unended;
}

Result<SiglipEncoderLayer> append_siglip_encoder_layer_batched_with_precision(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::uint16_t batch_size, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    const vrk_compiler::MemoryPolicy& memory, SiglipEncoderPrecision precision, SiglipEncoderTuning tuning,
    bool retain_profile_metadata, bool retain_diagnostics, HostTensorSet& host) {
  // A record of its own that no other layer follows: every GEMM chooses.
  vrk_compiler::ResidentRotationRecord rotations;
  return append_siglip_encoder_layer_batched_with_rotations(
      schedule, input, model, layer, batch_size, rows, columns, row_block_dimension, tile_count, memory, rotations,
      precision, tuning, retain_profile_metadata, retain_diagnostics, host);
}

// Validates the memory policy and checks the row count. It then appends the five stages in order,
// each consuming the previous stage's result, and applies the deferred weight scales. Lists are
// reserved for the remaining layers, and the layer's outputs and per-stage phase ranges are
// returned.
Result<SiglipEncoderLayer> append_siglip_encoder_layer_batched_with_rotations(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::rowwise::RowShardPlacement> input,
    const vrk_models::SiglipWeights& model, std::uint64_t layer, std::uint16_t batch_size, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_dimension, std::uint16_t tile_count,
    const vrk_compiler::MemoryPolicy& memory, vrk_compiler::ResidentRotationRecord& rotations,
    SiglipEncoderPrecision precision, SiglipEncoderTuning tuning, bool retain_profile_metadata, bool retain_diagnostics,
    HostTensorSet& host, const blocked_data::KnownMagnitudes* known_magnitudes) {
  using encoder::kLogTarget;
  VRK_TRY(memory.validate());
  const vrk_base::log::Span span(vrk_base::log::Level::Info, kLogTarget, "siglip_encoder_layer", {{"layer", layer}});
  const auto sequence_length = vrk_base::narrow<std::uint16_t>(model.sequence_length());
  if (!sequence_length) return vrk_base::failure(vrk_base::kNarrowingFailure);
  // The product is formed in 32 bits, where 65535 * 65535 still fits. Example: batch 2 with
  // sequence length 729 needs exactly 1458 rows. A batch of 0 is rejected outright.
  if (batch_size == 0 || std::uint32_t{rows} != std::uint32_t{batch_size} * *sequence_length)
    return vrk_base::failure("SigLIP encoder rows must equal batch size times sequence length");

  DeferredWeightScales deferred_scales;
  // A zero tuned row count or inner width falls back to row_block_dimension or the default width.
  // Automatic row blocks apply only when no explicit row count is tuned.
  const encoder::Layer context{
      .schedule = schedule,
      .input = input,
      .model = model,
      .layer = layer,
      .batch_size = batch_size,
      .rows = rows,
      .columns = columns,
      .row_block_dimension = row_block_dimension,
      .tile_count = tile_count,
      .memory = memory,
      .rotations = rotations,
      .precision = precision,
      .tuning = tuning,
      .retain_profile_metadata = retain_profile_metadata,
      .retain_diagnostics = retain_diagnostics,
      .host = host,
      .known_magnitudes = known_magnitudes,
      .deferred_scales = deferred_scales,
      .sequence_length = *sequence_length,
      .tuned_gemm_rows = tuning.gemm_row_block_rows != 0 ? tuning.gemm_row_block_rows : row_block_dimension,
      .tuned_gemm_inner = tuning.row_gemm_inner_block_columns != 0 ? tuning.row_gemm_inner_block_columns
                                                                   : encoder::kDefaultBlockColumns,
      .automatic_row_blocks = tuning.automatic_gemm_row_blocks && tuning.gemm_row_block_rows == 0,
      .epsilon_bits = std::bit_cast<std::uint32_t>(model.config().layer_norm_eps),
      .prefix = encoder_layer_prefix(layer),
  };
  // These counts, taken before any stage appends, bound the first profile stage and give
  // reserve_for_later_layers this layer's growth.
  const std::size_t layer_phase_start = schedule.phases.size();
  const std::size_t layer_allocation_start = schedule.allocations.size();
  const std::size_t layer_resident_start = host.resident_bytes.size();

  VRK_ASSIGN_OR_RETURN(const auto qkv, encoder::append_norm1_qkv(context));
  VRK_ASSIGN_OR_RETURN(auto attention, encoder::append_attention(context, qkv));
  VRK_ASSIGN_OR_RETURN(const auto projection, encoder::append_attention_output(context, attention));
  VRK_ASSIGN_OR_RETURN(auto mlp_up, encoder::append_norm2_mlp_up(context, projection));
  VRK_ASSIGN_OR_RETURN(auto mlp_down, encoder::append_mlp_down(context, mlp_up));
  // deferred_scales reaches the stages by reference through the context. It is applied to the
  // schedule only after all five stages have appended.
  VRK_TRY(deferred_scales.set(schedule));

  const std::uint64_t layer_count = model.config().num_hidden_layers;
  // Example: 27 layers at layer 5 leaves 21. The last layer, or any index at or past the count,
  // leaves 0, and then nothing is reserved.
  const std::size_t later_layers = layer + 1 < layer_count ? static_cast<std::size_t>(layer_count - layer - 1) : 0;
  encoder::reserve_for_later_layers(schedule.allocations.items(), layer_allocation_start, later_layers,
                                    [&](std::size_t n) { schedule.allocations.reserve(n); });
  encoder::reserve_for_later_layers(host.resident_bytes, layer_resident_start, later_layers,
                                    [&](std::size_t n) { vrk_base::reserve_with_huge_pages(host.resident_bytes, n); });
  VRK_INFO(kLogTarget, "planned SigLIP encoder layer", {"stage", "complete"});
  const std::size_t layer_phase_end = schedule.phases.size();
  // Each profile stage runs from its own first phase to the next stage's first phase. The last one
  // ends at the phase count after mlp_down.
  const auto stage = [&](std::string_view name, std::size_t start, std::size_t end) {
    return SiglipProfileStage{context.binding(name), IndexRange{start, end}};
  };
  return SiglipEncoderLayer{
      .output = std::move(mlp_down.output),
      .norm2 = std::move(mlp_up.norm2),
      .mlp_gelu = std::move(mlp_up.gelu),
      .attention = std::move(attention.plan),
      .profile_stages = {stage("norm1_qkv", layer_phase_start, attention.first_phase),
                         stage("attention", attention.first_phase, projection.first_phase),
                         stage("attention_output", projection.first_phase, mlp_up.first_phase),
                         stage("norm2_mlp_up", mlp_up.first_phase, mlp_down.first_phase),
                         stage("mlp_down", mlp_down.first_phase, layer_phase_end)},
  };
}

}  // namespace vrk_runtime::siglip
