/*
 * Checks that the LayerNorm scale and bias are staged as FP16 rows into the host's resident bytes,
 * under one row-shard binding. The shard allocations, which start at the index passed as the last
 * argument, are then kept for the whole program. with_parameter_shards builds a schedule in which
 * those allocations begin at index 1, behind an unrelated allocation that must stay as it was.
 * Refusals found before staging leave the host unchanged, while a refusal in the residency step
 * comes after the binding was already pushed. push_layer_norm_affine reads the same parameters
 * from a model by layer index and names the binding after that layer.
 */
#include "vrk_runtime/siglip/weight_staging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrk_base/half.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::rowwise::RowShardPlacement;

// Decodes count little-endian FP16 values, starting at byte offset from.
std::vector<float> half_values(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  std::vector<float> out;
  for (std::size_t i = from; i < from + 2 * count; i += 2)
    out.push_back(vrk_base::f16_bits_to_f32(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8)));
  return out;
}

// Uses quarter steps below 64 plus a whole start, which FP16 holds exactly, so the decoded values
// can be compared with == against the inputs.
std::vector<float> ramp(std::size_t count, float start) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = start + static_cast<float>(i % 256) / 4.0F;
  return out;
}

// A LayerNorm's parameter shards, appended at allocation 1 for phases [3, 5).
Schedule with_parameter_shards(std::vector<RowShardPlacement> shards) {
  Schedule s;
  s.tile_count = 8;
  s.allocations.push_back(Allocation{TensorId(1), 0, 0x60000, 64, 0, 2, AllocationKind::home()});
  for (const auto& shard : shards)
    s.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                       std::uint32_t{shard.rows} * shard.columns * 2, 3, 5, AllocationKind::home()});
  return s;
}

// Row 0 is the scale and row 1 the bias. Shard 0 covers rows 0 and 1, and shard 1 covers only row
// 1, so three 768-column rows of 1536 bytes are staged, in shard order.
TEST(LayerNormAffineTest, ScaleThenBiasPerShard) {
  const std::vector<RowShardPlacement> shards = {{1, 0, 2, 768, TensorId(5), 0x60000},
                                                 {3, 1, 1, 768, TensorId(6), 0x61000}};
  Schedule s = with_parameter_shards(shards);
  HostTensorSet host;
  const auto weight = ramp(768, 1.0F), bias = ramp(768, -8.0F);
  ASSERT_TRUE(push_named_layer_norm_affine(s, host, "post_layernorm.affine", 768, shards, weight, bias, 1).has_value());

  ASSERT_EQ(host.resident_bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings[0], row_shard_binding("post_layernorm.affine", 2, 768, shards));
  EXPECT_EQ(host.resident_bindings[0].shape, (std::vector<std::uint32_t>{2, 768}));
  // Shard 0 (rows 0 and 1): 1536 bytes of scale, 1536 of bias; shard 1 (row 1 only): bias.
  ASSERT_EQ(host.resident_bytes.size(), 3u * 1536);
  EXPECT_EQ(half_values(host.resident_bytes, 0, 768), weight);
  EXPECT_EQ(half_values(host.resident_bytes, 1536, 768), bias);
  EXPECT_EQ(half_values(host.resident_bytes, 3072, 768), bias);
  // Only resident bindings are produced.
  EXPECT_TRUE(host.bindings.empty());
  // The parameter shards stay for the whole program; the older allocation is untouched.
  EXPECT_EQ(s.allocations[0].live_until, 2u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(s.allocations[i].live_from, 0u);
    EXPECT_EQ(s.allocations[i].live_until, kOpenLifetime);
  }
}

// The first two refusals are caught before anything is staged, so the host stays empty. The first
// also leaves the schedule equal to a freshly built one.
TEST(LayerNormAffineTest, Refusals) {
  const std::vector<RowShardPlacement> shards = {{1, 0, 2, 768, TensorId(5), 0x60000}};
  const auto weight = ramp(768, 1.0F), bias = ramp(768, -8.0F);
  {
    Schedule s = with_parameter_shards(shards);
    HostTensorSet host;
    auto result = push_named_layer_norm_affine(s, host, "map.layernorm", 768, shards, std::span(weight).first(767),
                                               bias, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "map.layernorm affine dimensions do not match 768 columns");
    EXPECT_EQ(host, HostTensorSet{});
    EXPECT_EQ(s, with_parameter_shards(shards));
  }
  {
    // A third row (row 2) lies past the two rows, scale and bias, that exist.
    const std::vector<RowShardPlacement> three_rows = {{1, 0, 3, 768, TensorId(5), 0x60000}};
    Schedule s = with_parameter_shards(three_rows);
    HostTensorSet host;
    auto result = push_named_layer_norm_affine(s, host, "map.layernorm", 768, three_rows, weight, bias, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "layer norm affine row 2 is outside scale/bias");
    EXPECT_EQ(host, HostTensorSet{});
  }
  {
    // An `allocation_start` past the list: the binding is staged, then
    // keeping the tensors resident fails.
    Schedule s = with_parameter_shards(shards);
    HostTensorSet host;
    auto result = push_named_layer_norm_affine(s, host, "map.layernorm", 768, shards, weight, bias, 3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid graph: resident allocation start is out of range");
    EXPECT_EQ(host.resident_bindings.size(), 1u);
  }
}

// The shards take row 0 (the scale) and row 1 (the bias) of 16 columns each, so the scale occupies
// bytes 0 to 31 and the bias bytes 32 to 63. The model's values are rounded through FP16 before
// comparing, because staging stores FP16.
TEST(LayerNormAffineTest, LayerParametersFromTheModel) {
  auto model = vrk_models::SiglipWeights::open(ULMAR_SIGLIP_MINI_DIR);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  ASSERT_EQ(model->config().num_hidden_layers, 4u);
  const std::vector<RowShardPlacement> shards = {{2, 0, 1, 16, TensorId(5), 0x60000},
                                                 {4, 1, 1, 16, TensorId(6), 0x60000}};
  Schedule s = with_parameter_shards(shards);
  HostTensorSet host;
  ASSERT_TRUE(push_layer_norm_affine(s, host, *model, 3, "layer_norm2", 16, shards, 1).has_value());
  ASSERT_EQ(host.resident_bindings.size(), 1u);
  EXPECT_EQ(host.resident_bindings[0].name, "encoder_layer_03.layer_norm2.affine");
  auto rounded = [](std::vector<float> values) {
    for (float& v : values) v = vrk_base::f16_bits_to_f32(vrk_base::f32_to_f16_bits(v));
    return values;
  };
  EXPECT_EQ(half_values(host.resident_bytes, 0, 16),
            rounded(*model->tensor_f32("vision_model.encoder.layers.3.layer_norm2.weight")));
  EXPECT_EQ(half_values(host.resident_bytes, 32, 16),
            rounded(*model->tensor_f32("vision_model.encoder.layers.3.layer_norm2.bias")));

  HostTensorSet untouched;
  // Layer 4 of a 4-layer model is refused before anything is staged.
  auto outside = push_layer_norm_affine(s, untouched, *model, 4, "layer_norm1", 16, shards, 1);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "invalid SigLIP model: encoder layer 4 is outside 0..4");
  EXPECT_EQ(untouched, HostTensorSet{});
}

}  // namespace
}  // namespace vrk_runtime::siglip
