// The whole tiny model as the executable assembles it: both encoder layers
// in its loop (append, fuse the pending residual add, defer unless last),
// the post LayerNorm, the MAP head and the consolidation of the attention
// kernel variants; and the heads on their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoder_test_support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"
#include "vrk_runtime/siglip/encoder_layer.hpp"
#include "vrk_runtime/siglip/heads.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using namespace vrk_runtime::siglip::testing;
using vrk_compiler::MemoryPolicy;
using vrk_compiler::Schedule;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_package::Binding;
using vrk_testing::ErrorIs;

std::vector<std::string> names(const std::vector<Binding>& bindings) {
  std::vector<std::string> out;
  for (const Binding& b : bindings) out.push_back(b.name);
  return out;
}

TEST(EncoderGraphTest, TinyModelInTheExecutablesLoopOrder) {
  const Graph g = build_graph({});
  ASSERT_EQ(g.layers.size(), 2u);
  ASSERT_FALSE(g.map.output.empty());
  EXPECT_EQ(g.variant, (AttentionKernelVariant{4, 12, 16, 16}));
  const auto valid = g.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();

  // Layer 0's terminal add left the schedule; layer 1 begins where layer
  // 0's shortened stages end, and its first LayerNorm adds what layer 0 would
  // have added.
  EXPECT_EQ(g.deferred, 1u);
  const auto& first = g.layers[0].profile_stages;
  const auto& second = g.layers[1].profile_stages;
  EXPECT_EQ(first.back().phases.end, second.front().phases.start);
  const auto norm_phase = second.front().phases.start + 1;
  const auto* norm = g.schedule.phases[norm_phase].compute();
  ASSERT_NE(norm, nullptr);
  ASSERT_EQ(norm->commands.size(), 1u);
  const auto& fused = norm->commands[0];
  EXPECT_EQ(fused.specialization->operation, "add_layer_norm_affine_f16");
  EXPECT_EQ(fused.specialization->role, "add-and-normalize");
  EXPECT_EQ(fused.metadata.at("label"), "fused residual add and LayerNorm");
  ASSERT_EQ(fused.inputs.size(), 3u);
  EXPECT_EQ(fused.inputs[0], g.layers[0].output[0].tensor);
  // The last layer keeps its own add.
  EXPECT_EQ(operations_in(g.schedule, second.back().phases).count("add_f16"), 1u);
  EXPECT_EQ(operations_in(g.schedule, first.back().phases).count("add_f16"), 0u);

  // Every operation of the program uses the one attention variant.
  for (const auto& phase : g.schedule.phases)
    if (const auto* compute = phase.compute())
      for (const auto& command : compute->commands) {
        const std::string_view operation = command.specialization->operation.view();
        if (operation.starts_with("attention_qk") || operation.starts_with("attention_pv")) {
          EXPECT_TRUE(operation.ends_with("_q4_12_k16_16")) << operation;
        }
      }

  // The heads' bindings after the layers'.
  const auto resident = names(g.host.resident_bindings);
  ASSERT_EQ(resident.size(), 32u);
  EXPECT_EQ(std::vector<std::string>(resident.begin() + 20, resident.end()),
            (std::vector<std::string>{"post_layernorm.affine", "map.query.weight", "map.query.bias",
                                      "map.key_value.weight", "map.key_value.bias", "map.attention_output.weight",
                                      "map.attention_output.bias", "map.layernorm", "map.mlp_up.weight",
                                      "map.mlp_up.bias", "map.mlp_down.weight", "map.mlp_down.bias"}));
  EXPECT_EQ(names(g.host.bindings), (std::vector<std::string>{"embedding", "map.probe"}));
  for (const Binding& binding : g.host.resident_bindings)
    EXPECT_TRUE(resident_for_whole_program(g.schedule, binding)) << binding.name;

  // Layer 0's diagnostics stay to the end; layer 1's do not.
  for (const auto& shard : g.layers[0].norm2)
    EXPECT_THAT(home_ends(g.schedule, shard.tensor), ::testing::Each(vrk_compiler::kOpenLifetime));
  for (const auto& shard : g.layers[1].norm2)
    EXPECT_THAT(home_ends(g.schedule, shard.tensor), ::testing::Each(::testing::Ne(vrk_compiler::kOpenLifetime)));
}

// A set that keeps bindings only plans the same program with the same
// bindings (names, slices, offsets, sizes, in order) and stores no byte: the
// 8-bit weights' block scales reach the commands without their bytes.
TEST(EncoderGraphTest, BindingsOnlyStagingPlansTheSameProgram) {
  for (const SiglipLinearPrecision precision :
       {SiglipLinearPrecision::F16(), SiglipLinearPrecision::F143Expanded(), SiglipLinearPrecision::F143Native(-3)}) {
    SCOPED_TRACE(precision.debug());
    const Graph staged = build_graph({.precision = all_linears(precision)});
    const Graph bound = build_graph({.precision = all_linears(precision), .bindings_only = true});
    ASSERT_FALSE(staged.host.resident_bytes.empty());
    EXPECT_EQ(bound.host.resident_bindings, staged.host.resident_bindings);
    EXPECT_EQ(bound.host.bindings, staged.host.bindings);
    EXPECT_TRUE(bound.host.resident_bytes.empty());
    EXPECT_TRUE(bound.host.bytes.empty());
    EXPECT_TRUE(bound.schedule == staged.schedule);
  }
}

// ---------------------------------------------------------------- the heads alone

struct Heads {
  Schedule schedule;
  HostTensorSet host;
  std::vector<RowShardPlacement> input;
  Result<SiglipMapHead> map = vrk_base::failure("not built");
};

// The MAP head on the reference "post_layernorm" as the host input "map.input".
Heads map_head_alone() {
  Heads h;
  h.schedule.tile_count = kTiles;
  const auto hidden = reference_tensor("post_layernorm");
  auto input = append_host_a16_matrix(h.schedule, "map.input", hidden, kSequence, kHidden, kRowBlock, kEncoderDataBase,
                                      kEncoderDataLimit, h.host);
  EXPECT_TRUE(input.has_value()) << input.error().message();
  h.input = input.value_or(std::vector<RowShardPlacement>{});
  h.map = append_siglip_map_head(h.schedule, h.input, tiny_model(), kSequence, kRowBlock, kTiles, kEncoderDataBase,
                                 kEncoderDataLimit, h.host);
  return h;
}

TEST(MapHeadTest, TwelveEqualProbeRowsAndOneOutputShard) {
  const Heads h = map_head_alone();
  ASSERT_TRUE(h.map.has_value()) << h.map.error().message();
  ASSERT_EQ(h.map->output.size(), 1u);
  EXPECT_EQ(h.map->output[0].rows, 12);
  EXPECT_EQ(h.map->output[0].columns, 64);
  EXPECT_EQ(h.map->attention.tasks.front().query_rows, 12);
  const auto valid = h.schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();

  // The probe: a per-invocation input of 12 equal rows (A16: 16-column
  // panels of 12 rows, 32 bytes a row).
  ASSERT_EQ(h.host.bindings.size(), 2u);
  const Binding& probe = h.host.bindings[1];
  EXPECT_EQ(probe.name, "map.probe");
  EXPECT_EQ(probe.shape, (std::vector<std::uint32_t>{12, 64}));
  const auto values = model_tensor("vision_model.head.probe");
  const std::uint8_t* bytes = h.host.bytes.data() + 16 * 64 * 2;
  for (std::uint16_t row = 0; row < 12; ++row)
    for (std::uint16_t column = 0; column < 64; ++column) {
      const std::uint32_t at = vrk_compiler::rowwise::a16_element_offset(12, row, column);
      ASSERT_EQ(bytes[at] | bytes[at + 1] << 8, vrk_base::f32_to_f16_bits(values[column])) << row << " " << column;
    }

  // Before the program-wide consolidation the head's attention carries its
  // own variant: 12 query rows.
  bool found = false;
  for (const auto& phase : h.schedule.phases)
    if (const auto* compute = phase.compute())
      for (const auto& command : compute->commands)
        if (command.specialization->operation.view().starts_with("attention_qk")) {
          found = true;
          EXPECT_THAT(std::string(command.specialization->operation.view()), ::testing::HasSubstr("_q12_12_k"));
        }
  EXPECT_TRUE(found);
  // The hidden state ends with the key/value gathers.
  EXPECT_THAT(home_ends(h.schedule, h.input[0].tensor), ::testing::Each(::testing::Ne(vrk_compiler::kOpenLifetime)));
}

// The post-norm-only road builds the head's attention kernels from a plan of
// its own: the plan of the head's configuration has the head's shape.
TEST(MapHeadTest, TheHeadsAttentionConfigurationPlansTheHeadsShape) {
  const Heads h = map_head_alone();
  ASSERT_TRUE(h.map.has_value()) << h.map.error().message();
  const auto heads = static_cast<std::uint16_t>(tiny_model().config().num_attention_heads);
  const auto plan = vrk_compiler::attention::plan_flash_attention(
      map_head_attention_config(kSequence, kHidden, heads, kTiles, kEncoderDataBase, kEncoderDataLimit));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const vrk_compiler::attention::FlashAttentionPlan& head = h.map->attention;
  EXPECT_EQ(plan->head_dimension, head.head_dimension);
  EXPECT_EQ(plan->padded_head_dimension, head.padded_head_dimension);
  EXPECT_EQ(plan->query_block_rows, head.query_block_rows);
  EXPECT_EQ(plan->key_block_rows, head.key_block_rows);
  EXPECT_EQ(plan->key_block_columns, head.key_block_columns);
  EXPECT_EQ(plan->tasks.size(), head.tasks.size());
  EXPECT_EQ(attention_kernel_variant(*plan), attention_kernel_variant(head));
}

struct GraphBindingShape {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  friend bool operator==(const GraphBindingShape&, const GraphBindingShape&) = default;
};

void PrintTo(const GraphBindingShape& b, std::ostream* os) {
  *os << b.name << " " << b.dtype << " [";
  for (auto v : b.shape) *os << v << ",";
  *os << "]";
}

TEST(MapHeadTest, ResidentBindingsAndMlpPadding) {
  const Heads h = map_head_alone();
  ASSERT_TRUE(h.map.has_value()) << h.map.error().message();
  std::vector<GraphBindingShape> shapes;
  for (const Binding& b : h.host.resident_bindings) shapes.push_back({b.name, b.dtype, b.shape});
  // Every linear's bias binding declares 64 columns, one row per output block.
  EXPECT_EQ(shapes, (std::vector<GraphBindingShape>{
                        {"map.query.weight", "f16", {64, 64}},
                        {"map.query.bias", "f16", {1, 64}},
                        {"map.key_value.weight", "f16", {64, 128}},
                        {"map.key_value.bias", "f16", {2, 64}},
                        {"map.attention_output.weight", "f16", {64, 64}},
                        {"map.attention_output.bias", "f16", {1, 64}},
                        {"map.layernorm", "f16", {2, 64}},
                        {"map.mlp_up.weight", "f16", {64, 128}},
                        {"map.mlp_up.bias", "f16", {2, 64}},
                        {"map.mlp_down.weight", "f16", {128, 64}},
                        {"map.mlp_down.bias", "f16", {1, 64}},
                    }));
  for (const Binding& binding : h.host.resident_bindings)
    EXPECT_TRUE(resident_for_whole_program(h.schedule, binding)) << binding.name;

  // fc2 has 100 inner rows; the down weight's second 64-row block holds rows
  // 64..99, then zeros.
  const auto offsets = binding_offsets(h.host.resident_bindings);
  const auto fc2 = model_tensor("vision_model.head.mlp.fc2.weight");
  const std::uint8_t* block = h.host.resident_bytes.data() + offsets.at("map.mlp_down.weight") + 64 * 64 * 2;
  for (std::uint32_t i = 0; i < 64 * 64; ++i) {
    const auto [r, n] = blocked_data::block_coordinates(blocked_data::BlockLayout::AmpB16x16, 64, 64,
                                                        static_cast<std::uint16_t>(i));
    const std::uint32_t k = 64u + r;
    ASSERT_EQ(block[2 * i] | block[2 * i + 1] << 8, k < 100 ? vrk_base::f32_to_f16_bits(fc2[n * 100u + k]) : 0)
        << k << " " << n;
  }
}

TEST(PostLayerNormTest, WindowOfTheTransientArenasAndAValidPolicyFirst) {
  Schedule s;
  s.tile_count = kTiles;
  HostTensorSet host;
  const auto input = stage_embedding(s, host, 1);

  MemoryPolicy without_transient = encoder_policy();
  without_transient.transient.clear();
  const auto refused = append_siglip_post_layer_norm_with_memory_policy(s, input, tiny_model(), without_transient, host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused, ErrorIs("SRAM allocation failed: invalid tile-memory policy"));
  EXPECT_TRUE(s.phases.empty());
  EXPECT_TRUE(host.resident_bindings.empty());

  const auto norm = append_siglip_post_layer_norm(s, input, tiny_model(), 0x90000, 0xA0000, host);
  ASSERT_TRUE(norm.has_value()) << norm.error().message();
  ASSERT_EQ(norm->size(), 1u);
  EXPECT_GE((*norm)[0].address, 0x90000u);
  EXPECT_LE((*norm)[0].address + 16u * 64u * 2u, 0xA0000u);
  EXPECT_EQ(names(host.resident_bindings), (std::vector<std::string>{"post_layernorm.affine"}));
  EXPECT_TRUE(resident_for_whole_program(s, host.resident_bindings[0]));
  EXPECT_THAT(home_ends(s, input[0].tensor), ::testing::ElementsAre(s.phases.size()));
}

}  // namespace
}  // namespace vrk_runtime::siglip
