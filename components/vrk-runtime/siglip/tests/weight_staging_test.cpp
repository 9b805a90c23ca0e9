/*
 * Checks how SigLIP parameters are staged into a HostTensorSet and how the schedule is patched to
 * match. LayerNorm scale and bias go in as resident f16 row shards, and the shard allocations from
 * allocation_start on are kept alive for the whole program. GEMM weights are written block by
 * block in the layout and element type the GEMM data type asks for. For 8-bit weights, the
 * per-block scales are patched into the argument words and metadata of the GEMM's commands. A set
 * marked keep_bindings_only records bindings without bytes, and a DeferredWeightScales holds scale
 * patches until its set call applies them.
 */
#include "vrk_runtime/siglip/weight_staging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vrk_base/half.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_runtime/siglip/gemm_blocking.hpp"
#include "vrk_runtime/siglip/host_a16.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;
using vrk_testing::ErrorIs;

// Reads count little-endian f16 values starting at byte offset from and widens each to float.
std::vector<float> half_values(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  std::vector<float> out;
  for (std::size_t i = from; i < from + 2 * count; i += 2)
    out.push_back(vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8)));
  return out;
}

std::vector<float> ramp(std::size_t count, float start) {
  std::vector<float> out(count);
  // Steps of 0.25 that repeat every 256 values keep each one exact in f16, so decoded halves can
  // be compared with ==; ramp(768, 1.0F) spans 1.0 to 64.75.
  for (std::size_t i = 0; i < count; ++i) out[i] = start + static_cast<float>(i % 256) / 4.0F;
  return out;
}

// A LayerNorm's parameter shards, appended at allocation 1 for phases [3, 5).
Schedule with_parameter_shards(std::vector<RowShardPlacement> shards) {
  Schedule s;
  s.tile_count = 8;
  // Allocation 0 is an unrelated tensor live over [0, 2); the tests check that it keeps that
  // lifetime.
  s.allocations.push_back(Allocation{TensorId(1), 0, 0x60000, 64, 0, 2, AllocationKind::home()});
  for (const auto& shard : shards)
    s.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                       std::uint32_t{shard.rows} * shard.columns * 2, 3, 5, AllocationKind::home()});
  return s;
}

TEST(LayerNormAffineTest, ScaleThenBiasPerShard) {
  const std::vector<RowShardPlacement> shards = {{1, 0, 2, 768, TensorId(5), 0x60000},
                                                 {3, 1, 1, 768, TensorId(6), 0x61000}};
  Schedule s = with_parameter_shards(shards);
  HostTensorSet host;
  const auto weight = ramp(768, 1.0F), bias = ramp(768, -8.0F);
  // Allocation start 1 passes over the unrelated allocation 0 and makes entries 1 and 2 resident.
  ASSERT_TRUE(push_named_layer_norm_affine(s, host, "post_layernorm.affine", 768, shards, weight, bias, 1).has_value());

  ASSERT_EQ(host.resident_bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings[0], row_shard_binding("post_layernorm.affine", 2, 768, shards));
  EXPECT_EQ(host.resident_bindings[0].shape, (std::vector<std::uint32_t>{2, 768}));
  // Shard 0 (rows 0 and 1): 1536 bytes of scale, 1536 of bias; shard 1 (row 1 only): bias.
  ASSERT_EQ(host.resident_bytes.size(), 3u * 1536);
  // Row 0 is the scale and row 1 the bias, so shard 1's single row repeats the bias at byte 3072.
  EXPECT_EQ(half_values(host.resident_bytes, 0, 768), weight);
  EXPECT_EQ(half_values(host.resident_bytes, 1536, 768), bias);
  EXPECT_EQ(half_values(host.resident_bytes, 3072, 768), bias);
  // Only resident bindings are written; the ordinary binding list stays empty.
  EXPECT_TRUE(host.bindings.empty());
  // The parameter shards stay for the whole program; the older allocation is untouched.
  EXPECT_EQ(s.allocations[0].live_until, 2u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(s.allocations[i].live_from, 0u);
    EXPECT_EQ(s.allocations[i].live_until, kOpenLifetime);
  }
}

TEST(LayerNormAffineTest, Refusals) {
  const std::vector<RowShardPlacement> shards = {{1, 0, 2, 768, TensorId(5), 0x60000}};
  const auto weight = ramp(768, 1.0F), bias = ramp(768, -8.0F);
  {
    Schedule s = with_parameter_shards(shards);
    HostTensorSet host;
    // A weight one value short of 768 is refused with no binding, no bytes and no schedule change.
    auto result = push_named_layer_norm_affine(s, host, "map.layernorm", 768, shards, std::span(weight).first(767),
                                               bias, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("map.layernorm affine dimensions do not match 768 columns"));
    EXPECT_EQ(host, HostTensorSet{});
    EXPECT_EQ(s, with_parameter_shards(shards));
  }
  {
    // A shard of three rows reaches row 2, but only scale (row 0) and bias (row 1) exist.
    const std::vector<RowShardPlacement> three_rows = {{1, 0, 3, 768, TensorId(5), 0x60000}};
    Schedule s = with_parameter_shards(three_rows);
    HostTensorSet host;
    auto result = push_named_layer_norm_affine(s, host, "map.layernorm", 768, three_rows, weight, bias, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("layer norm affine row 2 is outside scale/bias"));
    EXPECT_EQ(host, HostTensorSet{});
  }
  {
    // An `allocation_start` past the list: the binding is staged, then
    // keeping the tensors resident fails.
    Schedule s = with_parameter_shards(shards);
    HostTensorSet host;
    auto result = push_named_layer_norm_affine(s, host, "map.layernorm", 768, shards, weight, bias, 3);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("invalid graph: resident allocation start is out of range"));
    // The allocation start is checked only after the binding is pushed, so this refusal leaves
    // that binding in the set.
    EXPECT_EQ(host.resident_bindings.size(), 1u);
  }
}

TEST(LayerNormAffineTest, LayerParametersFromTheModel) {
  // The model opened here has four encoder layers and a hidden width of 16.
  auto model = vrk_models::SiglipWeights::open(ULMAR_SIGLIP_MINI_DIR);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  ASSERT_EQ(model->config().num_hidden_layers, 4u);
  const std::vector<RowShardPlacement> shards = {{2, 0, 1, 16, TensorId(5), 0x60000},
                                                 {4, 1, 1, 16, TensorId(6), 0x60000}};
  Schedule s = with_parameter_shards(shards);
  HostTensorSet host;
  // Layer 3 and the name layer_norm2 choose both the binding name, with a two-digit layer number,
  // and the model tensors that are read.
  ASSERT_TRUE(push_layer_norm_affine(s, host, *model, 3, "layer_norm2", 16, shards, 1).has_value());
  ASSERT_EQ(host.resident_bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings[0].name, "encoder_layer_03.layer_norm2.affine");
  // The staged values went through f16, so the f32 model values are rounded the same way before
  // comparing.
  auto rounded = [](std::vector<float> values) {
    for (float& v : values) v = vrk_base::f16_bits_to_f32(vrk_base::f32_to_f16_bits(v));
    return values;
  };
  EXPECT_EQ(half_values(host.resident_bytes, 0, 16),
            rounded(*model->tensor_f32("vision_model.encoder.layers.3.layer_norm2.weight")));
  // The bias starts at byte 32, right after 16 scale halves.
  EXPECT_EQ(half_values(host.resident_bytes, 32, 16),
            rounded(*model->tensor_f32("vision_model.encoder.layers.3.layer_norm2.bias")));

  HostTensorSet untouched;
  // Layer 4 equals the layer count and is refused before anything is staged.
  auto outside = push_layer_norm_affine(s, untouched, *model, 4, "layer_norm1", 16, shards, 1);
  ASSERT_FALSE(outside.has_value());
  EXPECT_THAT(outside, ErrorIs("invalid SigLIP model: encoder layer 4 is outside 0..4"));
  EXPECT_EQ(untouched, HostTensorSet{});
}

// A GEMM of 24 rows, inner dimension 64 and 128 output columns on 16 tiles,
// appended behind a host matrix: two weight blocks of 64 x 64.
struct PlannedGemm {
  Schedule schedule;
  std::size_t phase_start = 0;
  std::vector<vrk_compiler::BlockPlacement> right;
};

PlannedGemm planned_gemm(vrk_compiler::GemmDataType data_type) {
  PlannedGemm out;
  out.schedule.tile_count = 16;
  HostTensorSet inputs;
  const std::vector<float> x(24 * 64, 0.5F);
  auto shards = append_host_a16_matrix(out.schedule, "x", x, 24, 64, 12, 0x60000, 0xE8000, inputs);
  EXPECT_TRUE(shards.has_value());
  // Records where the GEMM's phases begin, after the host matrix's own phases, so patch lookups
  // see only GEMM commands.
  out.phase_start = out.schedule.phases.size();
  const auto policy = vrk_compiler::MemoryPolicy::contiguous(0x60000, 0xE8000);
  auto gemm = vrk_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      out.schedule, *shards, gemm_config(24, 64, 128, 12, 16, 0x60000, 0xE8000, data_type, true), policy);
  EXPECT_TRUE(gemm.has_value()) << gemm.error().message();
  // The right-hand weight blocks give each block's tensor and column range, which staging and the
  // patch lookups both use.
  out.right = gemm->right;
  return out;
}

// Block column 0 peaks at 30 = 240 x 2^-3 (scale -3), block column 1 at 480 =
// 240 x 2^1 (scale 1).
float weight_value(std::uint16_t k, std::uint16_t n) {
  // The factor ((k * 7 + n) % 16 + 1) / 16 runs from 1/16 to 1; since 7 is odd, 16 consecutive k
  // hit every residue, so each block reaches its full peak of 30 or -480.
  return (n < 64 ? 30.0F : -480.0F) * static_cast<float>((k * 7 + n) % 16 + 1) / 16.0F;
}

// One command of the GEMM's phases that uses weight block `block`: the
// argument word and the metadata value that the patch writes.
struct Patch {
  std::size_t block = 0;
  std::uint32_t word = 0;
  std::string scale;

  friend bool operator==(const Patch&, const Patch&) = default;
};

// `input` 0 finds the expansions, 1 the 8-bit products.
std::vector<Patch> patches(const PlannedGemm& gemm, const Schedule& s, std::size_t input, std::size_t word,
                           const char* key) {
  std::vector<Patch> out;
  for (std::size_t i = gemm.phase_start; i < s.phases.size(); ++i) {
    const auto* compute = s.phases[i].compute();
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      // A command with too few inputs cannot reference a weight block at that position.
      if (command.inputs.size() <= input) continue;
      for (std::size_t b = 0; b < gemm.right.size(); ++b)
        if (command.inputs[input] == gemm.right[b].tensor)
          out.push_back(Patch{b, command.arguments.at(word), std::string(command.metadata.at(key))});
    }
  }
  return out;
}

void expect_patches(const std::vector<Patch>& found, const Patch (&per_block)[2]) {
  // Requiring at least one patch keeps the loop below from passing on an empty list.
  ASSERT_FALSE(found.empty());
  for (const Patch& patch : found) EXPECT_EQ(patch, per_block[patch.block]);
}

TEST(GemmWeightTest, HalfPrecisionChangesNoCommand) {
  PlannedGemm gemm = planned_gemm(vrk_compiler::GemmDataType::F16());
  Schedule s = gemm.schedule;
  HostTensorSet host;
  ASSERT_TRUE(push_gemm_weight(s, host, "encoder_layer_00.qkv.weight", 64, 128, gemm.right,
                               vrk_compiler::GemmDataType::F16(), gemm.phase_start, weight_value)
                  .has_value());
  // F16 weights carry no scales, so the schedule is unchanged.
  EXPECT_EQ(s, gemm.schedule);
  ASSERT_EQ(host.resident_bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings[0], blocked_data::block_binding_typed("encoder_layer_00.qkv.weight", 64, 128,
                                                                          gemm.right, blocked_data::kDtypeF16, 2));
  EXPECT_EQ(host.resident_bytes,
            blocked_data::blocked_matrix_f16(gemm.right, blocked_data::BlockLayout::AmpB16x16, weight_value));
  // Two bytes per element: 64 × 128 × 2 = 16384.
  EXPECT_EQ(host.resident_bytes.size(), 64u * 128 * 2);
}

TEST(GemmWeightTest, ExpandedWeightsCarryTheirBlockScales) {
  // The staged scales -3 and 1 come from each block's peak, not from the 1 passed when planning.
  PlannedGemm gemm = planned_gemm(vrk_compiler::GemmDataType::F16F8Weights(1));
  ASSERT_EQ(gemm.right.size(), 2u);
  ASSERT_EQ(gemm.right[1].column_start, 64);
  Schedule s = gemm.schedule;
  HostTensorSet host;
  ASSERT_TRUE(push_gemm_weight(s, host, "w", 64, 128, gemm.right, vrk_compiler::GemmDataType::F16F8Weights(1),
                               gemm.phase_start, weight_value)
                  .has_value());
  // Scale -3 is the byte 253.
  expect_patches(patches(gemm, s, 0, 1, "f143_scale"), {{0, 253, "-3"}, {1, 1, "1"}});
  // The binding's dtype names the block-scaled 8-bit form.
  EXPECT_EQ(host.resident_bindings[0].dtype, "f8-f143-block-scaled");
  const std::int8_t scales[] = {-3, 1};
  EXPECT_EQ(host.resident_bytes, blocked_data::blocked_matrix_f8_f143_by_block(
                                     gemm.right, blocked_data::BlockLayout::AmpB16x16, scales, weight_value));
  // One byte per element: 64 × 128 = 8192.
  EXPECT_EQ(host.resident_bytes.size(), 64u * 128);
}

TEST(GemmWeightTest, NativeWeightsPatchTheProductScale) {
  // Activation scale -3 and weight scale 1 at planning time.
  const auto data_type = vrk_compiler::GemmDataType::F8F143(-3, 1);
  PlannedGemm gemm = planned_gemm(data_type);
  Schedule s = gemm.schedule;
  HostTensorSet host;
  ASSERT_TRUE(push_gemm_weight(s, host, "w", 64, 128, gemm.right, data_type, gemm.phase_start, weight_value).has_value());
  // (-3 + -3) & 0x3F = 58 and (-3 + 1) & 0x3F = 62.
  expect_patches(patches(gemm, s, 1, 0, "f143_weight_scale"), {{0, 58, "-3"}, {1, 62, "1"}});
  // Native weights are laid out in 32x16 blocks, and the inequality below shows that this layout
  // really changes the bytes.
  const std::int8_t scales[] = {-3, 1};
  EXPECT_EQ(host.resident_bytes, blocked_data::blocked_matrix_f8_f143_by_block(
                                     gemm.right, blocked_data::BlockLayout::AmpB32x16, scales, weight_value));
  EXPECT_NE(host.resident_bytes, blocked_data::blocked_matrix_f8_f143_by_block(
                                     gemm.right, blocked_data::BlockLayout::AmpB16x16, scales, weight_value));
}

// weight_value times `factor` stored as a model stores a linear's weight:
// output column n's inner rows one after another.
struct StoredWeight {
  std::vector<std::vector<float>> columns;
  // Values are laid out per output column, with column n holding its 64 inner values.
  explicit StoredWeight(float factor = 1.0F) : columns(128, std::vector<float>(64)) {
    for (std::uint16_t n = 0; n < 128; ++n)
      for (std::uint16_t k = 0; k < 64; ++k) columns[n][k] = factor * weight_value(k, n);
  }
  // A column is handed over as the raw bytes of its f32 values.
  blocked_data::ColumnValues operator()(std::uint16_t n) const { return std::as_bytes(std::span(columns[n])); }
};

// A set that keeps bindings only gets the same binding and the same scale
// patches, with no byte encoded. Scales left to a DeferredWeightScales reach
// the commands through its `set` alone, and then as the others.
TEST(GemmWeightTest, BindingsOnlyPatchesTheSameScales) {
  const StoredWeight stored;
  for (const auto data_type : {vrk_compiler::GemmDataType::F16(), vrk_compiler::GemmDataType::F16F8Weights(1),
                               vrk_compiler::GemmDataType::F8F143(-3, 1)}) {
    SCOPED_TRACE(static_cast<int>(data_type.kind()));
    PlannedGemm gemm = planned_gemm(data_type);
    Schedule staged = gemm.schedule;
    Schedule bound = gemm.schedule;
    Schedule deferred = gemm.schedule;
    HostTensorSet staged_host;
    HostTensorSet bound_host;
    HostTensorSet deferred_host;
    // Both of these copies keep bindings only; the third also defers its scales.
    bound_host.keep_bindings_only();
    deferred_host.keep_bindings_only();
    DeferredWeightScales scales;
    ASSERT_TRUE(push_gemm_weight(staged, staged_host, "w", 64, 128, gemm.right, data_type, gemm.phase_start,
                                 weight_value)
                    .has_value());
    ASSERT_TRUE(
        push_gemm_weight(bound, bound_host, "w", 64, 128, gemm.right, data_type, gemm.phase_start, weight_value)
            .has_value());
    ASSERT_TRUE(push_gemm_weight(deferred, deferred_host, "w", 64, 128, gemm.right, data_type, gemm.phase_start,
                                 stored, &scales)
                    .has_value());
    // Keeping bindings only patches the schedule exactly as full staging does, yet stores no
    // bytes.
    EXPECT_EQ(bound, staged);
    EXPECT_EQ(bound_host.resident_bindings, staged_host.resident_bindings);
    EXPECT_TRUE(bound_host.resident_bytes.empty());
    // With a DeferredWeightScales, nothing in the schedule changes until set is called.
    EXPECT_EQ(deferred, gemm.schedule);
    ASSERT_TRUE(scales.set(deferred).has_value());
    EXPECT_EQ(deferred, staged);
    // Deferral leaves the host set just like the bindings-only one.
    EXPECT_EQ(deferred_host, bound_host);
    // Nothing is left to set a second time.
    ASSERT_TRUE(scales.set(deferred).has_value());
    EXPECT_EQ(deferred, staged);
  }
}

// A scale update that fails is `set`'s failure; the weights after it are
// dropped, those before it stay set.
TEST(GemmWeightTest, DeferredScalesReportTheFirstFailure) {
  const StoredWeight stored;
  const auto data_type = vrk_compiler::GemmDataType::F16F8Weights(1);
  PlannedGemm gemm = planned_gemm(data_type);
  Schedule staged = gemm.schedule;
  HostTensorSet staged_host;
  ASSERT_TRUE(push_gemm_weight(staged, staged_host, "w", 64, 128, gemm.right, data_type, gemm.phase_start,
                               weight_value)
                  .has_value());
  Schedule s = gemm.schedule;
  HostTensorSet host;
  host.keep_bindings_only();
  DeferredWeightScales scales;
  ASSERT_TRUE(
      push_gemm_weight(s, host, "a", 64, 128, gemm.right, data_type, gemm.phase_start, stored, &scales).has_value());
  // A range that starts after the GEMM: its expansion commands are missed.
  ASSERT_TRUE(
      push_gemm_weight(s, host, "b", 64, 128, gemm.right, data_type, s.phases.size(), stored, &scales).has_value());
  // Other scales, which would change the commands.
  const StoredWeight larger(4.0F);
  ASSERT_TRUE(
      push_gemm_weight(s, host, "c", 64, 128, gemm.right, data_type, gemm.phase_start, larger, &scales).has_value());
  const auto result = scales.set(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result, ErrorIs("invalid graph: some FP8 weight blocks have no expansion command"));
  // Only "a"'s patches reached the schedule: "b" failed and "c" came after it.
  EXPECT_EQ(s, staged);
}

TEST(GemmWeightTest, RefusalsStageNothing) {
  PlannedGemm gemm = planned_gemm(vrk_compiler::GemmDataType::F16F8Weights(1));
  {
    Schedule s = gemm.schedule;
    HostTensorSet host;
    // F32 is refused before anything is staged or patched.
    auto result = push_gemm_weight(s, host, "w", 64, 128, gemm.right, vrk_compiler::GemmDataType::F32(),
                                   gemm.phase_start, weight_value);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("SigLIP weight serialization does not support this GEMM data type"));
    EXPECT_EQ(host, HostTensorSet{});
    EXPECT_EQ(s, gemm.schedule);
  }
  {
    // A range that starts after the GEMM: its expansion commands are missed.
    Schedule s = gemm.schedule;
    HostTensorSet host;
    // Without a DeferredWeightScales, the missing expansion commands fail at once and the host set
    // stays empty.
    auto result = push_gemm_weight(s, host, "w", 64, 128, gemm.right, vrk_compiler::GemmDataType::F16F8Weights(1),
                                   s.phases.size(), weight_value);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result, ErrorIs("invalid graph: some FP8 weight blocks have no expansion command"));
    EXPECT_EQ(host, HostTensorSet{});
  }
}

}  // namespace
}  // namespace vrk_runtime::siglip
