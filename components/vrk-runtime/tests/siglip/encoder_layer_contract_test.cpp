// What one encoder layer promises beyond its happy path on the tiny model:
// its span closes on every return, bias bindings keep their declared widths
// whatever the output blocks, and the checkpoint reads come in their order,
// so that an unreadable tensor fails after exactly the steps before its read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder_test_support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/log.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_testing/files.hpp"

namespace vrk_runtime::siglip {
namespace {

using namespace vrk_runtime::siglip::testing;
using vrk_package::Binding;

SiglipResult<SiglipEncoderLayer> contract_layer(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                                const vrk_models::SiglipWeights& model, std::uint16_t rows,
                                                const vrk_compiler::MemoryPolicy& memory,
                                                const SiglipEncoderTuning& tuning) {
  schedule.tile_count = kTiles;
  const auto input = stage_embedding(schedule, host, 1);
  return append_siglip_encoder_layer_batched_with_precision(schedule, input, model, 0, 1, rows, kHidden, kRowBlock,
                                                            kTiles, memory, all_linears(SiglipLinearPrecision::F16()),
                                                            tuning, true, false, host);
}

// ---------------------------------------------------------------- the span

TEST(EncoderLayerSpanTest, ClosedOnEveryReturn) {
  vrk_compiler::MemoryPolicy tiny_first_arena;
  tiny_first_arena.resident = {vrk_compiler::MemoryArena{0x88000, 0xE8000}};
  tiny_first_arena.transient = {vrk_compiler::MemoryArena{0x6C000, 0x6C040}, vrk_compiler::MemoryArena{0x70000, 0x80000}};
  vrk_compiler::MemoryPolicy no_transient = encoder_policy();
  no_transient.transient.clear();
  struct Row {
    const char* name;
    std::uint16_t rows;
    vrk_compiler::MemoryPolicy memory;
    bool ok;
    std::size_t layer_events;  // inside the span
  };
  const std::vector<Row> rows = {
      {"refused policy, before the span", kSequence, no_transient, false, 0},
      {"refused row count", 17, encoder_policy(), false, 0},
      {"no Q/K/V row block", kSequence, tiny_first_arena, false, 1},
      {"complete layer", kSequence, encoder_policy(), true, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_compiler::Schedule schedule;
    HostTensorSet host;
    vrk_base::log::Capture capture("off,vrk_runtime::siglip=info");
    const auto layer = contract_layer(schedule, host, tiny_model(), row.rows, row.memory, default_tuning());
    EXPECT_EQ(layer.has_value(), row.ok);
    VRK_INFO("vrk_runtime::siglip", "after the layer");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), row.layer_events + 1);
    for (std::size_t i = 0; i < row.layer_events; ++i)
      EXPECT_THAT(lines[i], ::testing::HasSubstr(" INFO siglip_encoder_layer{layer=0}: "));
    EXPECT_THAT(lines.back(), ::testing::EndsWith(" INFO after the layer"));
  }
}

// ---------------------------------------------------------------- bias binding widths

// With 32-column output blocks everywhere, the Q/K/V and MLP-up bias
// bindings declare the selected width, while the output projection's and the
// MLP-down's keep 64 columns; the bytes are those of the 32-column blocks.
TEST(EncoderLayerBiasBindingTest, DeclaredColumnsWithNarrowOutputBlocks) {
  SiglipEncoderTuning tuning = default_tuning();
  tuning.gemm_output_block_columns = 32;
  vrk_compiler::Schedule schedule;
  HostTensorSet host;
  const auto layer = contract_layer(schedule, host, tiny_model(), kSequence, encoder_policy(), tuning);
  ASSERT_TRUE(layer.has_value()) << layer.error().message();

  struct Row {
    const char* binding;
    std::vector<std::uint32_t> shape;
    const char* tensor;  // its bias, one value per output column
    std::uint16_t values;
  };
  const std::vector<Row> rows = {
      {"encoder_layer_00.qkv.bias", {6, 32}, "self_attn.q_proj.bias", 64},
      {"encoder_layer_00.attention_output.bias", {2, 64}, "self_attn.out_proj.bias", 64},
      {"encoder_layer_00.mlp_up.bias", {4, 32}, "mlp.fc1.bias", 100},
      {"encoder_layer_00.mlp_down.bias", {2, 64}, "mlp.fc2.bias", 64},
  };
  const auto offsets = binding_offsets(host.resident_bindings);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.binding);
    const auto binding = std::ranges::find(host.resident_bindings, std::string(row.binding), &Binding::name);
    ASSERT_NE(binding, host.resident_bindings.end());
    EXPECT_EQ(binding->shape, row.shape);
    // One 32-column FP16 row per bias block.
    ASSERT_EQ(binding->slices.size(), row.shape[0]);
    for (const auto& slice : binding->slices) EXPECT_EQ(slice.size, 64u);
    const auto bias = model_tensor(std::string("vision_model.encoder.layers.0.") + row.tensor);
    const std::uint8_t* bytes = host.resident_bytes.data() + offsets.at(row.binding);
    // The first two blocks: columns 0..63 of the fused or single output.
    for (std::uint16_t column = 0; column < 64; ++column) {
      const std::uint32_t at = 64u * (column / 32) + vrk_compiler::rowwise::c16_element_offset(1, 0, column % 32);
      EXPECT_EQ(bytes[at] | bytes[at + 1] << 8, column < row.values ? vrk_base::f32_to_f16_bits(bias[column]) : 0)
          << column;
    }
  }
}

// ---------------------------------------------------------------- read order

// The tiny model with one tensor stored as 32-bit integers: the checkpoint
// opens (its shapes are right), and reading the tensor as floats fails.
struct IntegerTensorModel {
  vrk_testing::TempDir directory{"encoder-reads"};
  std::optional<vrk_models::SiglipWeights> model;

  explicit IntegerTensorModel(const std::string& tensor) {
    const std::string profile = ULMAR_SIGLIP_PROFILE_DIR;
    vrk_testing::write_file(directory.file("config.json"), vrk_testing::read_file(profile + "/config.json"));
    std::vector<std::uint8_t> archive = vrk_testing::read_bytes(profile + "/model.safetensors");
    const std::string entry = "\"" + tensor + "\":{\"dtype\":\"F32\"";
    const std::string_view text(reinterpret_cast<const char*>(archive.data()), archive.size());
    const auto at = text.find(entry);
    EXPECT_NE(at, std::string_view::npos) << tensor;
    if (at != std::string_view::npos) archive[at + entry.size() - 4] = 'I';  // "F32" becomes "I32"
    vrk_testing::write_file(directory.file("model.safetensors"), archive);
    auto opened = vrk_models::SiglipWeights::open(directory.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (opened) model.emplace(std::move(*opened));
  }
};

TEST(EncoderLayerReadOrderTest, AnUnreadableTensorFailsAfterTheStepsBeforeItsRead) {
  struct Row {
    const char* tensor;
    const char* last_binding;  // the last resident binding pushed before the failure
  };
  const std::vector<Row> rows = {
      // The LayerNorm is appended before its parameters are read.
      {"layer_norm1.weight", nullptr},
      // The output projection's weight before its GEMM, its bias after it.
      {"self_attn.out_proj.weight", "encoder_layer_00.qkv.bias"},
      {"self_attn.out_proj.bias", "encoder_layer_00.attention_output.weight"},
      {"layer_norm2.bias", "encoder_layer_00.attention_output.bias"},
      // Both MLP weights are read before the MLP-up GEMM.
      {"mlp.fc1.weight", "encoder_layer_00.layer_norm2.affine"},
      {"mlp.fc2.weight", "encoder_layer_00.layer_norm2.affine"},
      {"mlp.fc1.bias", "encoder_layer_00.mlp_up.weight"},
      {"mlp.fc2.bias", "encoder_layer_00.mlp_down.weight"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tensor);
    const std::string name = std::string("vision_model.encoder.layers.0.") + row.tensor;
    const IntegerTensorModel fixture(name);
    ASSERT_TRUE(fixture.model.has_value());
    vrk_compiler::Schedule schedule;
    HostTensorSet host;
    const auto layer = contract_layer(schedule, host, *fixture.model, kSequence, encoder_policy(), default_tuning());
    ASSERT_FALSE(layer.has_value());
    EXPECT_EQ(layer.error().message(), "invalid SigLIP model: " + name + " has I32 data, expected F32");
    if (row.last_binding == nullptr) {
      EXPECT_TRUE(host.resident_bindings.empty());
      EXPECT_EQ(schedule.phases.size(), 2u);  // the first LayerNorm's exchange and compute
    } else {
      ASSERT_FALSE(host.resident_bindings.empty());
      EXPECT_EQ(host.resident_bindings.back().name, row.last_binding);
    }
  }
}

// The Q/K/V tensors are read without a recovery path: the opened model
// guarantees them, and a failed read is an internal error.
TEST(EncoderLayerReadOrderDeathTest, UnreadableQkvTensorEndsTheProcess) {
  const IntegerTensorModel fixture("vision_model.encoder.layers.0.self_attn.v_proj.bias");
  ASSERT_TRUE(fixture.model.has_value());
  EXPECT_EXIT(
      {
        vrk_compiler::Schedule schedule;
        HostTensorSet host;
        (void)contract_layer(schedule, host, *fixture.model, kSequence, encoder_policy(), default_tuning());
      },
      ::testing::ExitedWithCode(101), "assertion failed");
}

}  // namespace
}  // namespace vrk_runtime::siglip
