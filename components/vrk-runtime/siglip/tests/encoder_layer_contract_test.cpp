// What one encoder layer promises beyond its happy path on the tiny model:
// its span closes on every return, bias bindings keep their declared widths
// whatever the output blocks, and the checkpoint reads come in their order,
// so that an unreadable tensor fails after exactly the steps before its read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "encoder_test_support.hpp"
#include "vrk_base/half.hpp"
#include "vrk_base/log.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_testing/files.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using namespace vrk_runtime::siglip::testing;
using vrk_package::Binding;
using vrk_testing::ErrorIs;

Result<SiglipEncoderLayer> contract_layer(vrk_compiler::Schedule& schedule, HostTensorSet& host,
                                          const vrk_models::SiglipWeights& model, std::uint16_t rows,
                                          const vrk_compiler::MemoryPolicy& memory, const SiglipEncoderTuning& tuning) {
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

// ---------------------------------------------------------------- blocking failures

// Tuning values no row block can serve end the layer with the stage's text,
// after the stages before it were appended.
TEST(EncoderLayerBlockingFailureTest, TuningThatNoRowBlockServes) {
  struct Row {
    const char* name;
    SiglipEncoderTuning tuning;
    std::string message;
    const char* last_binding;
  };
  SiglipEncoderTuning wide_mlp_inner = default_tuning();
  // 1024-column inner blocks leave 16592 / 2048 = 8 rows per weight transfer,
  // fewer than the smallest row shard.
  wide_mlp_inner.mlp_up_inner_block_columns = 1024;
  SiglipEncoderTuning mlp_inner_beyond_hidden = default_tuning();
  // 128-column inner blocks of a 64-wide hidden state: the MLP-up GEMM's
  // shape has no row block for its selected output blocks.
  mlp_inner_beyond_hidden.mlp_up_inner_block_columns = 128;
  SiglipEncoderTuning qkv_blocks_of_128 = default_tuning();
  qkv_blocks_of_128.qkv_output_block_columns = 128;
  const std::vector<Row> rows = {
      {"MLP-up inner blocks of 1024", wide_mlp_inner, "MLP-up GEMM shape has no feasible row blocking",
       "encoder_layer_00.layer_norm2.affine"},
      {"MLP-up inner blocks of 128", mlp_inner_beyond_hidden,
       "MLP-up GEMM has no row blocking for its selected output blocks", "encoder_layer_00.layer_norm2.affine"},
      {"Q/K/V output blocks of 128", qkv_blocks_of_128,
       "GEMM output block width 128 must be supported, divide 192, and fit one weight transfer",
       "encoder_layer_00.layer_norm1.affine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_compiler::Schedule schedule;
    HostTensorSet host;
    const auto layer = contract_layer(schedule, host, tiny_model(), kSequence, encoder_policy(), row.tuning);
    ASSERT_FALSE(layer.has_value());
    EXPECT_THAT(layer, ErrorIs(row.message));
    ASSERT_FALSE(host.resident_bindings.empty());
    EXPECT_EQ(host.resident_bindings.back().name, row.last_binding);
  }
}

// ---------------------------------------------------------------- read order

// The tiny model with one tensor stored as 32-bit integers: the checkpoint
// opens (its shapes are right), and reading the tensor as floats fails.
struct ContractIntegerTensorModel {
  vrk_testing::TempDir directory{"encoder-reads"};
  std::optional<vrk_models::SiglipWeights> model;

  explicit ContractIntegerTensorModel(const std::string& tensor) {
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
      // The three Q/K/V weights before the fused GEMM, their biases after its
      // weight: read like every other tensor, never assumed readable.
      {"self_attn.q_proj.weight", "encoder_layer_00.layer_norm1.affine"},
      {"self_attn.k_proj.weight", "encoder_layer_00.layer_norm1.affine"},
      {"self_attn.v_proj.weight", "encoder_layer_00.layer_norm1.affine"},
      {"self_attn.q_proj.bias", "encoder_layer_00.qkv.weight"},
      {"self_attn.v_proj.bias", "encoder_layer_00.qkv.weight"},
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
    const ContractIntegerTensorModel fixture(name);
    ASSERT_TRUE(fixture.model.has_value());
    vrk_compiler::Schedule schedule;
    HostTensorSet host;
    const auto layer = contract_layer(schedule, host, *fixture.model, kSequence, encoder_policy(), default_tuning());
    ASSERT_FALSE(layer.has_value());
    EXPECT_THAT(layer, ErrorIs("invalid SigLIP model: " + name + " has I32 data, expected F32"));
    if (row.last_binding == nullptr) {
      EXPECT_TRUE(host.resident_bindings.empty());
      EXPECT_EQ(schedule.phases.size(), 2u);  // the first LayerNorm's exchange and compute
    } else {
      ASSERT_FALSE(host.resident_bindings.empty());
      EXPECT_EQ(host.resident_bindings.back().name, row.last_binding);
    }
  }
}

// ---------------------------------------------------------------- sizes beyond 16 bits

// A checkpoint of the given shape with every value 0, written next to its
// configuration: small enough to write in a test, wide where it must be.
struct ContractShape {
  std::uint32_t hidden = 4;
  std::uint32_t intermediate = 4;
  std::uint32_t image = 8;
  std::uint32_t patch = 8;
};

struct ContractSyntheticModel {
  vrk_testing::TempDir directory{"encoder-shape"};
  std::optional<vrk_models::SiglipWeights> model;

  explicit ContractSyntheticModel(const ContractShape& shape) {
    const std::uint64_t h = shape.hidden, i = shape.intermediate, p = shape.patch;
    const std::uint64_t grid = shape.image / shape.patch;
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors = {
        {"vision_model.embeddings.patch_embedding.weight", {h, 3, p, p}},
        {"vision_model.embeddings.patch_embedding.bias", {h}},
        {"vision_model.embeddings.position_embedding.weight", {grid * grid, h}},
    };
    const std::string layer = "vision_model.encoder.layers.0.";
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      tensors.push_back({layer + norm + ".weight", {h}});
      tensors.push_back({layer + norm + ".bias", {h}});
    }
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      tensors.push_back({layer + "self_attn." + projection + ".weight", {h, h}});
      tensors.push_back({layer + "self_attn." + projection + ".bias", {h}});
    }
    tensors.push_back({layer + "mlp.fc1.weight", {i, h}});
    tensors.push_back({layer + "mlp.fc1.bias", {i}});
    tensors.push_back({layer + "mlp.fc2.weight", {h, i}});
    tensors.push_back({layer + "mlp.fc2.bias", {h}});
    const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> heads = {
        {"vision_model.post_layernorm.weight", {h}},
        {"vision_model.post_layernorm.bias", {h}},
        {"vision_model.head.probe", {1, 1, h}},
        {"vision_model.head.attention.in_proj_weight", {3 * h, h}},
        {"vision_model.head.attention.in_proj_bias", {3 * h}},
        {"vision_model.head.attention.out_proj.weight", {h, h}},
        {"vision_model.head.attention.out_proj.bias", {h}},
        {"vision_model.head.layernorm.weight", {h}},
        {"vision_model.head.layernorm.bias", {h}},
        {"vision_model.head.mlp.fc1.weight", {i, h}},
        {"vision_model.head.mlp.fc1.bias", {i}},
        {"vision_model.head.mlp.fc2.weight", {h, i}},
        {"vision_model.head.mlp.fc2.bias", {h}},
    };
    tensors.insert(tensors.end(), heads.begin(), heads.end());

    std::string header = "{";
    std::uint64_t offset = 0;
    for (const auto& [name, dimensions] : tensors) {
      std::uint64_t elements = 1;
      for (const std::uint64_t d : dimensions) elements *= d;
      if (header.size() > 1) header += ",";
      header += fmt::format("\"{}\":{{\"dtype\":\"F32\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", name,
                            fmt::join(dimensions, ","), offset, offset + 4 * elements);
      offset += 4 * elements;
    }
    header += "}";
    std::vector<std::uint8_t> archive(8 + header.size() + offset, 0);
    const std::uint64_t header_size = header.size();
    for (int b = 0; b < 8; ++b) archive[b] = static_cast<std::uint8_t>(header_size >> (8 * b));
    std::memcpy(archive.data() + 8, header.data(), header.size());
    vrk_testing::write_file(directory.file("model.safetensors"), archive);
    vrk_testing::write_file(
        directory.file("config.json"),
        fmt::format("{{\"vision_config\": {{\"hidden_size\": {}, \"image_size\": {}, \"intermediate_size\": {}, "
                    "\"num_attention_heads\": 1, \"num_channels\": 3, \"num_hidden_layers\": 1, \"patch_size\": {}, "
                    "\"layer_norm_eps\": 1e-06}}}}",
                    shape.hidden, shape.image, shape.intermediate, shape.patch));
    auto opened = vrk_models::SiglipWeights::open(directory.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (opened) model.emplace(std::move(*opened));
  }
};

// 2048 / 8 = 256 patches a side: a sequence of 65536 rows, refused before
// the row count is compared; 255 a side (65025 rows) gets that far.
TEST(EncoderLayerNarrowingTest, SequenceLongerThanSixteenBits) {
  struct Row {
    std::uint32_t image;
    std::string message;
  };
  const std::vector<Row> rows = {
      {2048, "out of range integral type conversion attempted"},
      {2040, "SigLIP encoder rows must equal batch size times sequence length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    const ContractSyntheticModel fixture({.image = row.image});
    ASSERT_TRUE(fixture.model.has_value());
    vrk_compiler::Schedule schedule;
    schedule.tile_count = kTiles;
    HostTensorSet host;
    const auto layer = append_siglip_encoder_layer_batched_with_precision(
        schedule, {}, *fixture.model, 0, 1, 0, 4, kRowBlock, kTiles, encoder_policy(),
        all_linears(SiglipLinearPrecision::F16()), default_tuning(), true, false, host);
    ASSERT_FALSE(layer.has_value());
    EXPECT_THAT(layer, ErrorIs(row.message));
    EXPECT_TRUE(schedule.phases.empty());
  }
}

// An MLP of 65500 features pads to 65536 columns, which no 16-bit count
// holds: the head refuses it before appending anything. 65472 features fit.
TEST(EncoderLayerNarrowingTest, MapHeadMlpPaddedPastSixteenBits) {
  for (const std::uint32_t intermediate : {65500u, 65472u}) {
    SCOPED_TRACE(intermediate);
    const ContractSyntheticModel fixture({.intermediate = intermediate});
    ASSERT_TRUE(fixture.model.has_value());
    vrk_compiler::Schedule schedule;
    schedule.tile_count = kTiles;
    HostTensorSet host;
    const auto map = append_siglip_map_head(schedule, {}, *fixture.model, 1, kRowBlock, kTiles, kEncoderDataBase,
                                            kEncoderDataLimit, host);
    ASSERT_FALSE(map.has_value());
    const bool narrowing = map.error().message() == "out of range integral type conversion attempted";
    EXPECT_EQ(narrowing, intermediate == 65500u) << map.error().message();
    if (narrowing) {
      EXPECT_TRUE(schedule.phases.empty());
      EXPECT_TRUE(host.bindings.empty());
    }
  }
}

}  // namespace
}  // namespace vrk_runtime::siglip
