#pragma once

// What the encoder tests share: the bundled tiny model (hidden 64, 4 heads,
// 16 patches, 2 layers), the executable's encoder memory policy on the
// card's 1472 tiles, the reference embedding staged as the first layer's
// input, and readers of the schedule and the host bindings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_runtime/index_range.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"
#include "vrk_runtime/siglip/residual_fusion.hpp"

namespace vrk_runtime::siglip::testing {

inline constexpr std::uint16_t kTiles = 1472;
inline constexpr std::uint16_t kHidden = 64;
inline constexpr std::uint16_t kSequence = 16;
inline constexpr std::uint16_t kRowBlock = 16;

// Opened once per test program.
inline const vrk_models::SiglipWeights& tiny_model() {
  static const auto model = [] {
    auto opened = vrk_models::SiglipWeights::open(ULMAR_SIGLIP_PROFILE_DIR);
    if (!opened) ADD_FAILURE() << opened.error().message();
    return std::move(opened).value();
  }();
  return model;
}

inline const vrk_models::TensorArchive& tiny_reference() {
  static const auto reference = [] {
    auto opened = vrk_models::TensorArchive::open(ULMAR_SIGLIP_PROFILE_DIR "/reference-b1.safetensors");
    if (!opened) ADD_FAILURE() << opened.error().message();
    return std::move(opened).value();
  }();
  return reference;
}

inline std::vector<float> model_tensor(std::string_view name) {
  auto values = tiny_model().tensor_f32(name);
  EXPECT_TRUE(values.has_value()) << name;
  return values.value_or(std::vector<float>{});
}

inline std::vector<float> reference_tensor(std::string_view name) {
  auto values = tiny_reference().tensor_f32(name);
  EXPECT_TRUE(values.has_value()) << name;
  return values.value_or(std::vector<float>{});
}

// The executable's policy: VRK21 regions from 0x6C000 to 0xE8000, resident
// data high first, transient data low first.
inline vrk_compiler::MemoryPolicy encoder_policy() {
  using vrk_compiler::Vrk21MemoryRegion;
  const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                        Vrk21MemoryRegion::Interleaved};
  const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::Interleaved,
                                         Vrk21MemoryRegion::OrdinaryHigh};
  auto policy = vrk_compiler::MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient);
  EXPECT_TRUE(policy.has_value());
  return *policy;
}

inline SiglipEncoderPrecision all_linears(SiglipLinearPrecision precision) {
  return {precision, precision, precision, precision};
}

// The executable's defaults: automatic row blocks, nothing forced.
inline SiglipEncoderTuning default_tuning() {
  SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;
  return tuning;
}

// `batch` copies of the reference embedding (16 x 64) as a host matrix of
// 16-row shards on tiles 0, 1, ... of the empty schedule, where the patch
// gather leaves the first layer's input.
inline std::vector<vrk_compiler::rowwise::RowShardPlacement> stage_embedding(vrk_compiler::Schedule& schedule,
                                                                           HostTensorSet& host,
                                                                           std::uint16_t batch) {
  const auto embedding = reference_tensor("embedding");
  std::vector<float> values;
  for (std::uint16_t b = 0; b < batch; ++b) values.insert(values.end(), embedding.begin(), embedding.end());
  auto shards = append_host_a16_matrix(schedule, "embedding", values, static_cast<std::uint16_t>(kSequence * batch),
                                       kHidden, kRowBlock, kEncoderDataBase, kEncoderDataLimit, host);
  EXPECT_TRUE(shards.has_value()) << shards.error().message();
  return shards.value_or(std::vector<vrk_compiler::rowwise::RowShardPlacement>{});
}

// Kernel operation names of the compute phases in [first, last), counted.
inline std::map<std::string, std::size_t> operations_in(const vrk_compiler::Schedule& schedule, IndexRange phases) {
  std::map<std::string, std::size_t> out;
  for (std::size_t i = phases.start; i < phases.end; ++i)
    if (const auto* compute = schedule.phases[i].compute())
      for (const auto& command : compute->commands) ++out[std::string(command.specialization->operation.view())];
  return out;
}

// The open-ended lifetime ends of a tensor's homes.
inline std::vector<std::size_t> home_ends(const vrk_compiler::Schedule& schedule, vrk_compiler::TensorId tensor) {
  std::vector<std::size_t> out;
  for (const auto& allocation : schedule.allocations)
    if (allocation.tensor == tensor && allocation.kind.is_home()) out.push_back(allocation.live_until);
  return out;
}

// Every byte image slice of `binding` in `bytes` (offset of the binding's
// first byte given) lies on a `Home` of the schedule that lives for the
// whole program.
inline bool resident_for_whole_program(const vrk_compiler::Schedule& schedule, const vrk_package::Binding& binding) {
  static const auto topology = vrk_exchange::Topology::k710();
  const auto& physical = topology.logical_to_physical();
  return std::ranges::all_of(binding.slices, [&](const auto& slice) {
    return std::ranges::any_of(schedule.allocations, [&](const vrk_compiler::Allocation& a) {
      return physical.at(a.tile) == slice.tile && a.address == slice.tile_address && a.kind.is_home() &&
             a.live_from == 0 && a.live_until == vrk_compiler::kOpenLifetime;
    });
  });
}

// The byte offset of each binding's bytes in its image.
inline std::map<std::string, std::uint64_t> binding_offsets(const std::vector<vrk_package::Binding>& bindings) {
  std::map<std::string, std::uint64_t> out;
  std::uint64_t offset = 0;
  for (const auto& binding : bindings) {
    out[binding.name] = offset;
    for (const auto& slice : binding.slices) offset += slice.size;
  }
  return out;
}

struct GraphOptions {
  SiglipEncoderPrecision precision = all_linears(SiglipLinearPrecision::F143Expanded());
  SiglipEncoderTuning tuning = default_tuning();
  std::uint16_t batch = 1;
  bool heads = true;  // the post LayerNorm and the MAP head (one image only)
  bool bindings_only = false;  // the host set keeps no bytes
};

struct Graph {
  vrk_compiler::Schedule schedule;
  HostTensorSet host;
  std::vector<SiglipEncoderLayer> layers;
  std::size_t deferred = 0;
  std::size_t post_norm_phase = 0;  // the first phase of the post LayerNorm
  std::size_t map_phase = 0;        // the first phase of the MAP head
  std::vector<vrk_compiler::rowwise::RowShardPlacement> post_norm;
  SiglipMapHead map;
  AttentionKernelVariant variant;
};

// Both layers in the executable's loop (append, fuse the pending residual
// add, defer unless last), then the heads and the consolidation of the
// attention kernel variants. Layer 0 keeps its diagnostics.
inline Graph build_graph(const GraphOptions& options) {
  Graph g;
  g.schedule.tile_count = kTiles;
  if (options.bindings_only) g.host.keep_bindings_only();
  const vrk_compiler::MemoryPolicy memory = encoder_policy();
  vrk_compiler::ResidentRotationRecord rotations;
  std::vector<vrk_compiler::rowwise::RowShardPlacement> current = stage_embedding(g.schedule, g.host, options.batch);
  std::optional<DeferredResidualAdd> pending;
  const std::uint64_t layer_count = tiny_model().config().num_hidden_layers;
  const auto rows = static_cast<std::uint16_t>(kSequence * options.batch);
  for (std::uint64_t layer = 0; layer < layer_count; ++layer) {
    const std::size_t phase_start = g.schedule.phases.size();
    auto appended = append_siglip_encoder_layer_batched_with_rotations(
        g.schedule, current, tiny_model(), layer, options.batch, rows, kHidden, kRowBlock, kTiles, memory, rotations,
        options.precision, options.tuning, true, layer == 0, g.host);
    EXPECT_TRUE(appended.has_value()) << appended.error().message();
    if (!appended) return g;
    if (pending) {
      const auto fused = fuse_deferred_residual_into_layer_norm(g.schedule, phase_start, std::move(*pending));
      EXPECT_TRUE(fused.has_value()) << fused.error().message();
      pending.reset();
    }
    if (layer + 1 < layer_count) {
      auto deferred = defer_terminal_residual_add(g.schedule);
      EXPECT_TRUE(deferred.has_value()) << deferred.error().message();
      if (deferred.has_value() && deferred->has_value()) {
        appended->profile_stages.back().phases.end -= 2;
        pending = std::move(**deferred);
        ++g.deferred;
      }
    }
    current = appended->output;
    g.layers.push_back(std::move(*appended));
  }
  std::vector<vrk_compiler::attention::FlashAttentionPlan> plans;
  for (const auto& layer : g.layers) plans.push_back(layer.attention);
  if (options.heads) {
    g.post_norm_phase = g.schedule.phases.size();
    auto post = append_siglip_post_layer_norm_with_memory_policy(g.schedule, current, tiny_model(), memory, g.host);
    EXPECT_TRUE(post.has_value()) << post.error().message();
    if (!post) return g;
    g.post_norm = *post;
    g.map_phase = g.schedule.phases.size();
    auto map = append_siglip_map_head_with_memory_policy(g.schedule, *post, tiny_model(), kSequence, kRowBlock,
                                                         kTiles, kEncoderDataBase, kEncoderDataLimit, memory, g.host);
    EXPECT_TRUE(map.has_value()) << map.error().message();
    if (!map) return g;
    g.map = std::move(*map);
    plans.push_back(g.map.attention);
  }
  auto variant = consolidate_attention_kernel_variants(g.schedule, plans);
  EXPECT_TRUE(variant.has_value()) << variant.error().message();
  if (variant) g.variant = *variant;
  return g;
}

}  // namespace vrk_runtime::siglip::testing
