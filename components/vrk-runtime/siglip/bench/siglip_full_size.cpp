// The full-size encoder schedule shared by the benchmarks.

#include "siglip_full_size.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "vrk_base/checked.hpp"
#include "vrk_base/resource_use.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_runtime/siglip/layer_rotations.hpp"
#include "vrk_runtime/siglip/residual_fusion.hpp"

namespace vrk_runtime::siglip::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTiles = 1472;

// Wall time on the steady clock, in fractional seconds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Turns a failed narrowing into a kNarrowingFailure error; for example, 70000 does not fit 16 bits
// and fails.
Result<std::uint16_t> narrow16(std::uint64_t value) {
  const auto narrowed = vrk_base::narrow<std::uint16_t>(value);
  if (!narrowed) return std::unexpected(vrk_base::Error(vrk_base::kNarrowingFailure));
  return *narrowed;
}

// Resident data tries OrdinaryHigh first and transient data tries OrdinaryLow first, so the two
// kinds start at opposite regions. Both are bounded by the encoder's ordinary-low base and data
// limit.
vrk_compiler::MemoryPolicy encoder_policy() {
  using vrk_compiler::Vrk21MemoryRegion;
  const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                        Vrk21MemoryRegion::Interleaved};
  const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::Interleaved,
                                         Vrk21MemoryRegion::OrdinaryHigh};
  auto policy =
      vrk_compiler::MemoryPolicy::vrk21(vrk_base::kEncoderOrdinaryLowBase, kEncoderDataLimit, resident, transient);
  return std::move(policy).value();
}

// A hidden state of the magnitude of an embedding.
std::vector<float> synthetic_hidden_state(std::uint16_t rows, std::uint16_t columns) {
  // Each value is 0.5 * sin(0.37 * (i mod 9973)), so its magnitude is at most 0.5. The values
  // repeat every 9973 elements and are the same on every run, so the schedule digest does not
  // change with the input.
  std::vector<float> values(std::size_t{rows} * columns);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5F * std::sin(0.37F * static_cast<float>(i % 9973));
  return values;
}

}  // namespace

std::optional<std::filesystem::path> full_size_model_directory() {
  const auto value = vrk_base::settings::raw_value(kFullSizeModelVariable);
  // An empty value counts as unset, so the benchmarks skip.
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

Result<FullSizeEncoder> build_full_size_encoder(const vrk_models::SiglipWeights& model, FullSizeOptions options) {
  const auto& config = model.config();
  // A count of 0 means every layer. The heads need every layer, so --layers=3 on a 27-layer model
  // builds no heads even when options.heads is set.
  const std::uint64_t layer_count = options.layer_count == 0 ? config.num_hidden_layers : options.layer_count;
  const bool heads = options.heads && layer_count == config.num_hidden_layers;
  VRK_ASSIGN_OR_RETURN(const std::uint16_t rows, narrow16(model.sequence_length()));
  VRK_ASSIGN_OR_RETURN(const std::uint16_t columns, narrow16(config.hidden_size));
  // The patch's inner dimension is rounded up to a multiple of 64. For example, 3 channels with
  // patch 14 give 588, and (588 + 63) / 64 * 64 = 640.
  VRK_ASSIGN_OR_RETURN(const std::uint16_t patch_inner,
                       narrow16((config.num_channels * config.patch_size * config.patch_size + 63) / 64 * 64));

  FullSizeEncoder out;
  // The executable's row block: that of the patch-embedding GEMM.
  const auto row_block = vrk_compiler::choose_gemm_row_block_for_shape(rows, patch_inner, 64, columns, 64, kTiles,
                                                                       vrk_compiler::GemmDataType::F16());
  if (!row_block) return std::unexpected(vrk_base::Error("the patch GEMM shape has no row block"));
  out.row_block_dimension = *row_block;
  out.schedule.tile_count = kTiles;
  // A policy passed in options replaces the executable's default one.
  const vrk_compiler::MemoryPolicy memory = options.memory ? *options.memory : encoder_policy();
  const SiglipLinearPrecision expanded = SiglipLinearPrecision::F143Expanded();
  const SiglipEncoderPrecision precision{expanded, expanded, expanded, expanded};
  SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;

  // The synthetic hidden state becomes host input in the encoder's data window, and its row shards
  // are the first layer's input.
  VRK_ASSIGN_OR_RETURN(auto current,
                       append_host_a16_matrix(out.schedule, "embedding", synthetic_hidden_state(rows, columns), rows,
                                              columns, out.row_block_dimension, kEncoderDataBase, kEncoderDataLimit,
                                              out.host));
  std::optional<DeferredResidualAdd> pending;
  vrk_compiler::ResidentRotationRecord rotations;
  std::vector<vrk_compiler::attention::FlashAttentionPlan> plans;
  for (std::uint64_t layer = 0; layer < layer_count; ++layer) {
    const auto start = Clock::now();
    const double cpu_start = vrk_base::thread_cpu_seconds();
    // The phase count is taken before the append. It marks where this layer starts, both for its
    // range and for the fusion below.
    const std::size_t phase_start = out.schedule.phases.size();
    // Every layer has the same precision here.
    prepare_layer_rotations(rotations, layer_rotations(layer, layer_count, true),
                            recorded_layer_instances(layer, layer_count, [](std::size_t) { return true; }));
    VRK_ASSIGN_OR_RETURN(auto appended,
                         append_siglip_encoder_layer_batched_with_rotations(
                             out.schedule, current, model, layer, 1, rows, columns, out.row_block_dimension, kTiles,
                             memory, rotations, precision, tuning, false, false, out.host));
    // The residual add deferred from the previous layer is fused into this layer, starting the
    // search at its first phase. This is why it runs after the append: the target phases must
    // exist by then.
    if (pending) {
      VRK_TRY(fuse_deferred_residual_into_layer_norm(out.schedule, phase_start, std::move(*pending)));
      pending.reset();
    }
    // The last layer keeps its terminal add because no later layer exists to absorb it.
    if (layer + 1 < layer_count) {
      VRK_ASSIGN_OR_RETURN(pending, defer_terminal_residual_add(out.schedule));
      if (pending) {
        // When an add was deferred, this layer's last profile stage is shortened by two phases.
        appended.profile_stages.back().phases.end -= 2;
        ++out.deferred_boundaries;
      }
    }
    out.layer_seconds.push_back(seconds_since(start));
    out.layer_cpu_seconds.push_back(vrk_base::thread_cpu_seconds() - cpu_start);
    // The range is taken after the deferral, so the ranges follow one another with no gap.
    out.layer_phases.push_back(IndexRange{phase_start, out.schedule.phases.size()});
    out.profile_stages.insert(out.profile_stages.end(), appended.profile_stages.begin(), appended.profile_stages.end());
    current = std::move(appended.output);
    // Only the last layer's plan joins the heads' in the executable.
    if (layer + 1 == layer_count) plans.push_back(std::move(appended.attention));
  }

  if (heads) {
    const auto start = Clock::now();
    VRK_ASSIGN_OR_RETURN(const auto post_norm, append_siglip_post_layer_norm_with_memory_policy(
                                                   out.schedule, current, model, memory, out.host));
    VRK_ASSIGN_OR_RETURN(auto map, append_siglip_map_head_with_memory_policy(
                                       out.schedule, post_norm, model, rows, out.row_block_dimension, kTiles,
                                       kEncoderDataBase, kEncoderDataLimit, memory, out.host));
    plans.push_back(std::move(map.attention));
    out.output = std::move(map.output);
    // With the heads, the output is the MAP head's kMapQueryRows pooled rows instead of the
    // sequence rows.
    out.output_rows = kMapQueryRows;
    out.heads_seconds = seconds_since(start);
  } else {
    out.output = current;
    out.output_rows = rows;
  }
  const auto start = Clock::now();
  const double cpu_start = vrk_base::thread_cpu_seconds();
  // Consolidation waits until every plan is collected: the last layer's plan, then the MAP head's
  // when there are heads. Allocations are validated after it, and both steps are timed together as
  // the finish time.
  VRK_ASSIGN_OR_RETURN(out.attention_variant, consolidate_attention_kernel_variants(out.schedule, plans));
  VRK_TRY(out.schedule.validate_allocations());
  out.finish_seconds = seconds_since(start);
  out.finish_cpu_seconds = vrk_base::thread_cpu_seconds() - cpu_start;
  out.attention_plans = std::move(plans);
  return out;
}

}  // namespace vrk_runtime::siglip::bench
