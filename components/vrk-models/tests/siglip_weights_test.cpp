/*
 * Tests config parsing and model loading for SigLIP vision weights. They use a small committed
 * model profile and zero-filled checkpoints written to scratch directories. Config tests pin exact
 * error texts, including line and column. Checkpoint tests build the tensor table in the same
 * order as validate's checks, then change shapes to show that the first wrong tensor in that order
 * is the one reported. Reference tests check the expected shapes of named reference tensors and
 * recompute a few stored values from the weights.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test_files.hpp"
#include "vrk_base/log.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_models {
namespace {

using vrk_testing::ErrorIs;
using vrk_testing::IsOk;
using testing::FakeTensor;
using testing::read_file;
using testing::safetensors_zero;
using testing::scratch_dir;
using testing::write_file;

// The profile's configuration is {64, 36, 100, 1e-6, 4, 3, 2, 8}, which gives a 4 x 4 grid and 16
// tokens; the reference file "reference-b1.safetensors" sits beside it.
const std::filesystem::path kProfile = ULMAR_SIGLIP_PROFILE_DIR;

// ---------------------------------------------------------------- config.json

TEST(SiglipConfigTest, DefaultsAndIgnoredKeys) {
  // "text_config" and "model_type" are ignored; "layer_norm_eps" and "num_channels" are absent, so
  // their defaults apply.
  auto file = SiglipConfigFile::parse(R"({"text_config": {"x": [1, 2]}, "vision_config": {
      "hidden_size": 768, "image_size": 224, "intermediate_size": 3072, "num_attention_heads": 12,
      "num_hidden_layers": 12, "patch_size": 16, "model_type": "siglip"}} )");
  ASSERT_THAT(file, IsOk());
  const auto& c = file->vision_config;
  // Fields in declaration order are hidden, image, intermediate, epsilon, heads, channels, layers
  // and patch; the array form uses the same order.
  EXPECT_EQ(c, (SiglipVisionConfig{768, 224, 3072, 1e-6F, 12, 3, 12, 16}));
  EXPECT_EQ(c.layer_norm_eps, default_layer_norm_epsilon);
  EXPECT_EQ(c.num_channels, default_image_channels);
}

TEST(SiglipConfigTest, NegativeZeroIsASizeOfZero) {
  // "-0" is accepted as an unsigned 0 in the sixth position, num_channels.
  auto file = SiglipConfigFile::parse("[[64, 36, 100, 0.5, 4, -0, 2, 8]]");
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->vision_config.num_channels, 0U);
}

TEST(SiglipConfigTest, ArrayFormInDeclarationOrder) {
  // The outer array is the file struct with its single field, vision_config; the inner array lists
  // that struct's fields in order.
  auto file = SiglipConfigFile::parse("[[64, 36, 100, 0.5, 4, 1, 2, 8]]");
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->vision_config, (SiglipVisionConfig{64, 36, 100, 0.5F, 4, 1, 2, 8}));
  // An object for the file with an array for vision_config is also accepted.
  auto mixed = SiglipConfigFile::parse(R"({"vision_config": [64, 36, 100, 1e-5, 4, 3, 2, 8]})");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->vision_config.layer_norm_eps, 1e-5F);
}

struct BadConfig {
  const char* label;
  const char* text;
  const char* message;
};

class BadConfigTest : public ::testing::TestWithParam<BadConfig> {};

// Every case is reported as a JSON error whose text names the first failing position.
TEST_P(BadConfigTest, FailsWithTheReadersText) {
  auto file = SiglipConfigFile::parse(GetParam().text);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), ModelError::Kind::Json);
  EXPECT_THAT(file, ErrorIs(GetParam().message));
}

// Builds a vision_config without "patch_size"; `extra` goes just before the closing braces, so the
// columns in the messages count into this text.
#define VISION(extra)                                                                     \
  R"({"vision_config": {"hidden_size": 64, "image_size": 36, "intermediate_size": 100, )" \
  R"("num_attention_heads": 4, "num_hidden_layers": 2)" extra "}}"

INSTANTIATE_TEST_SUITE_P(
    Config, BadConfigTest,
    ::testing::Values(
        BadConfig{"missing_vision_config", R"({"text_config": {}})",
                  "model metadata error: missing field `vision_config` at line 1 column 19"},
        BadConfig{"missing_patch_size", VISION(""),
                  "model metadata error: missing field `patch_size` at line 1 column 131"},
        BadConfig{"duplicate_key", VISION(R"(, "patch_size": 8, "hidden_size": 64)"),
                  "model metadata error: duplicate field `hidden_size` at line 1 column 162"},
        BadConfig{"float_size", VISION(R"(, "patch_size": 8.0)"),
                  "model metadata error: invalid type: floating point `8.0`, expected u64 at line 1 column 150"},
        BadConfig{"negative_size", VISION(R"(, "patch_size": -1)"),
                  "model metadata error: invalid value: integer `-1`, expected u64 at line 1 column 149"},
        BadConfig{"text_size", VISION(R"(, "patch_size": "8")"),
                  "model metadata error: invalid type: string \"8\", expected u64 at line 1 column 149"},
        BadConfig{"text_epsilon", VISION(R"(, "patch_size": 8, "layer_norm_eps": "small")"),
                  "model metadata error: invalid type: string \"small\", expected f32 at line 1 column 174"},
        BadConfig{"vision_not_struct", R"({"vision_config": 5})",
                  "model metadata error: invalid type: integer `5`, expected struct SiglipVisionConfig at line 1 "
                  "column 20"},
        BadConfig{"file_not_struct", R"("x")",
                  "model metadata error: invalid type: string \"x\", expected struct SiglipConfigFile at line 1 "
                  "column 3"},
        BadConfig{"short_array", R"({"vision_config": [64, 36, 100, 1e-6, 4, 3, 2]})",
                  "model metadata error: invalid length 7, expected struct SiglipVisionConfig with 8 elements at "
                  "line 1 column 46"},
        BadConfig{"trailing_text", R"({"vision_config": [64, 36, 100, 1e-6, 4, 3, 2, 8]} x)",
                  "model metadata error: parse error at line 1, column 52: syntax error while parsing value - "
                  "invalid literal; last read: '8]} x'; expected end of input"}),
    [](const auto& info) { return std::string(info.param.label); });

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(SiglipConfigTest, NestingDeeperThan128LevelsIsRefusedWhereItStarts) {
  struct Row {
    const char* name;
    std::string text;
    const char* message;
  };
  // Depth is counted per opening bracket. The 129th "[" is at column 129 whether or not the input
  // ever closes. Each object level `{"a":` is 5 characters, so the 129th brace is at column 5 *
  // 128 + 1 = 641. In the fourth row, the 34-character prefix holds 2 levels, and the 127th
  // bracket lands at column 34 + 127 = 161.
  const Row rows[] = {
      {"arrays_129", repeated("[", 129) + repeated("]", 129),
       "model metadata error: nesting deeper than 128 levels at line 1 column 129"},
      {"arrays_40000_unclosed", repeated("[", 40000),
       "model metadata error: nesting deeper than 128 levels at line 1 column 129"},
      {"objects", repeated(R"({"a":)", 200) + "1" + repeated("}", 200),
       "model metadata error: nesting deeper than 128 levels at line 1 column 641"},
      {"inside_the_config", R"({"vision_config": {"hidden_size": )" + repeated("[", 127) + repeated("]", 127) + "}}",
       "model metadata error: nesting deeper than 128 levels at line 1 column 161"},
      {"lines", repeated("[\n", 300), "model metadata error: nesting deeper than 128 levels at line 129 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto file = SiglipConfigFile::parse(row.text);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ModelError::Kind::Json);
    EXPECT_THAT(file, ErrorIs(row.message));
  }
}

// The type error falls on the sequence's last closing bracket: 34 prefix characters + 126 + 126 =
// column 286.
TEST(SiglipConfigTest, NestingOf128LevelsIsReadAndTypeErrorsStillNameTheirPlace) {
  // 128 levels in all: the root object, "vision_config" and 126 arrays.
  const std::string text =
      R"({"vision_config": {"hidden_size": )" + repeated("[", 126) + repeated("]", 126) + "}}";
  auto file = SiglipConfigFile::parse(text);
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file, ErrorIs("model metadata error: invalid type: sequence, expected u64 at line 1 column 286"));
}

// ---------------------------------------------------------------- checkpoints

TEST(SiglipWeightsTest, OpensTheCommittedModelAndLogsTheIndex) {
  // Captures info-level log lines; a successful open writes exactly one.
  vrk_base::log::Capture capture("info");
  auto weights = SiglipWeights::open(kProfile);
  ASSERT_THAT(weights, IsOk());
  EXPECT_EQ(weights->config(), (SiglipVisionConfig{64, 36, 100, 1e-6F, 4, 3, 2, 8}));
  // 36 / 8 = 4 patches per side with 4 pixels left over, so 4 * 4 = 16 tokens.
  EXPECT_EQ(weights->patch_grid(), (std::pair<std::uint64_t, std::uint64_t>{4, 4}));
  EXPECT_EQ(weights->sequence_length(), 16U);
  // The probe has shape [1, 1, 64], i.e. 64 floats.
  EXPECT_EQ(weights->tensor_f32("vision_model.head.probe").value().size(), 64U);

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("loaded SigLIP vision weight index image_size=36 patch_size=8 sequence_length=16 "
                          "hidden_size=64 layers=2 heads=4"),
            std::string::npos)
      << lines[0];
}

TEST(SiglipWeightsTest, LayerNames) {
  auto weights = SiglipWeights::open(kProfile);
  ASSERT_TRUE(weights.has_value());
  EXPECT_EQ(weights->layer_name(0, "mlp.fc1.bias").value(), "vision_model.encoder.layers.0.mlp.fc1.bias");
  EXPECT_EQ(weights->layer_name(1, "self_attn.out_proj.weight").value(),
            "vision_model.encoder.layers.1.self_attn.out_proj.weight");
  // The profile has 2 layers, so index 2 is one past the end.
  EXPECT_THAT(weights->layer_name(2, "mlp.fc1.bias"), ErrorIs("invalid SigLIP model: encoder layer 2 is outside 0..2"));
}

// A zero-filled checkpoint of the given shape, every table tensor in order.
struct Shape {
  // Defaults give a grid of 8 / 4 = 2 patches per side and a sequence length of 4; hidden 16 is
  // divisible by 2 heads.
  std::uint64_t h = 16, heads = 2, i = 8, layers = 2, p = 4, image = 8, ch = 3;
};

// The order must match validate's checks exactly; ChecksFollowTheTableOrder depends on it.
std::vector<FakeTensor> table_tensors(const Shape& s) {
  const std::uint64_t g = s.image / s.p;
  std::vector<FakeTensor> t = {
      {"vision_model.embeddings.patch_embedding.weight", {s.h, s.ch, s.p, s.p}},
      {"vision_model.embeddings.patch_embedding.bias", {s.h}},
      {"vision_model.embeddings.position_embedding.weight", {g * g, s.h}},
  };
  for (std::uint64_t l = 0; l < s.layers; ++l) {
    auto pre = fmt::format("vision_model.encoder.layers.{}.", l);
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      t.push_back({pre + norm + ".weight", {s.h}});
      t.push_back({pre + norm + ".bias", {s.h}});
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      t.push_back({pre + "self_attn." + proj + ".weight", {s.h, s.h}});
      t.push_back({pre + "self_attn." + proj + ".bias", {s.h}});
    }
    t.push_back({pre + "mlp.fc1.weight", {s.i, s.h}});
    t.push_back({pre + "mlp.fc1.bias", {s.i}});
    t.push_back({pre + "mlp.fc2.weight", {s.h, s.i}});
    t.push_back({pre + "mlp.fc2.bias", {s.h}});
  }
  const std::vector<FakeTensor> tail = {
      {"vision_model.post_layernorm.weight", {s.h}},
      {"vision_model.post_layernorm.bias", {s.h}},
      {"vision_model.head.probe", {1, 1, s.h}},
      {"vision_model.head.attention.in_proj_weight", {3 * s.h, s.h}},
      {"vision_model.head.attention.in_proj_bias", {3 * s.h}},
      {"vision_model.head.attention.out_proj.weight", {s.h, s.h}},
      {"vision_model.head.attention.out_proj.bias", {s.h}},
      {"vision_model.head.layernorm.weight", {s.h}},
      {"vision_model.head.layernorm.bias", {s.h}},
      {"vision_model.head.mlp.fc1.weight", {s.i, s.h}},
      {"vision_model.head.mlp.fc1.bias", {s.i}},
      {"vision_model.head.mlp.fc2.weight", {s.h, s.i}},
      {"vision_model.head.mlp.fc2.bias", {s.h}},
  };
  t.insert(t.end(), tail.begin(), tail.end());
  return t;
}

// A heads_override of 0 keeps s.heads; any other value replaces it, e.g. 7 heads do not divide a
// hidden size of 16.
std::string config_json(const Shape& s, std::uint64_t heads_override = 0) {
  return fmt::format(R"({{"vision_config": {{"hidden_size": {}, "image_size": {}, "intermediate_size": {},
    "num_attention_heads": {}, "num_channels": {}, "num_hidden_layers": {}, "patch_size": {}}}}})",
                     s.h, s.image, s.i, heads_override ? heads_override : s.heads, s.ch, s.layers, s.p);
}

// Each call writes into a new scratch directory, so checkpoints never share files.
std::filesystem::path write_checkpoint(const std::string& config, const std::vector<FakeTensor>& tensors) {
  auto dir = scratch_dir();
  write_file(dir / "config.json", config);
  write_file(dir / "model.safetensors", safetensors_zero(tensors));
  return dir;
}

// Replaces the shape of every tensor with that name; other tensors are unchanged.
std::vector<FakeTensor> with_shape(std::vector<FakeTensor> tensors, const std::string& name,
                                   std::vector<std::uint64_t> shape) {
  for (auto& t : tensors)
    if (t.name == name) t.shape = std::move(shape);
  return tensors;
}

TEST(SiglipWeightsTest, ZeroFilledCheckpointPasses) {
  Shape s;
  auto weights = SiglipWeights::open(write_checkpoint(config_json(s), table_tensors(s)));
  ASSERT_THAT(weights, IsOk());
  EXPECT_EQ(weights->sequence_length(), 4U);
}

TEST(SiglipWeightsTest, ReportsTheFirstWrongTensorInTableOrder) {
  Shape s;
  // Layer 1's first MLP bias is wrong, and so is a later head tensor: the
  // bias is reported, the head is never looked at.
  auto tensors = with_shape(table_tensors(s), "vision_model.encoder.layers.1.mlp.fc1.bias", {9});
  // [1, 16] differs from the expected [1, 1, 16], but the probe is checked after the layers.
  tensors = with_shape(std::move(tensors), "vision_model.head.probe", {1, 16});
  auto weights = SiglipWeights::open(write_checkpoint(config_json(s), tensors));
  ASSERT_FALSE(weights.has_value());
  EXPECT_THAT(weights,
              ErrorIs("invalid SigLIP model: vision_model.encoder.layers.1.mlp.fc1.bias has shape [9], expected [8]"));

  // A tensor of rank 3 where rank 4 is expected fails the same whole-vector comparison.
  auto head = SiglipWeights::open(write_checkpoint(
      config_json(s), with_shape(table_tensors(s), "vision_model.embeddings.patch_embedding.weight", {16, 3, 4})));
  EXPECT_THAT(
      head,
      ErrorIs("invalid SigLIP model: vision_model.embeddings.patch_embedding.weight has shape [16, 3, 4], expected "
              "[16, 3, 4, 4]"));
}

// Every tensor of the table in turn is the first wrong one: it and all later
// tensors have a wrong shape, and exactly it is reported.
TEST(SiglipWeightsTest, ChecksFollowTheTableOrder) {
  Shape s;
  const auto tensors = table_tensors(s);
  // 3 embedding tensors + 16 per layer * 2 layers + 13 tail tensors = 48.
  ASSERT_EQ(tensors.size(), 3U + 16U * s.layers + 13U);
  for (std::size_t first = 0; first < tensors.size(); ++first) {
    auto doctored = tensors;
    // Appending 1 changes the rank, e.g. [16] becomes [16, 1], so every tensor from `first` onward
    // mismatches.
    for (std::size_t k = first; k < doctored.size(); ++k) doctored[k].shape.push_back(1);
    auto weights = SiglipWeights::open(write_checkpoint(config_json(s), doctored));
    ASSERT_FALSE(weights.has_value()) << tensors[first].name;
    EXPECT_THAT(weights,
                ErrorIs(fmt::format("invalid SigLIP model: {} has shape [{}], expected [{}]", tensors[first].name,
                                    fmt::join(doctored[first].shape, ", "), fmt::join(tensors[first].shape, ", "))));
  }
}

TEST(SiglipWeightsTest, MissingTensorIsASafeTensorsError) {
  Shape s;
  auto tensors = table_tensors(s);
  // Removes the last table entry, head.mlp.fc2.bias, so every earlier check passes and only the
  // final lookup fails.
  tensors.pop_back();
  auto weights = SiglipWeights::open(write_checkpoint(config_json(s), tensors));
  ASSERT_FALSE(weights.has_value());
  EXPECT_EQ(weights.error().kind(), ModelError::Kind::SafeTensors);
  EXPECT_THAT(weights, ErrorIs("SafeTensors error: tensor `vision_model.head.mlp.fc2.bias` not found"));
  // The first link of the error chain is the archive's read context, of the form "read
  // \"…/model.safetensors\"".
  EXPECT_EQ(weights.error().source_chain().front().rfind("read \"", 0), 0u);
  EXPECT_TRUE(weights.error().source_chain().front().ends_with("/model.safetensors\""));
}

TEST(SiglipWeightsTest, DimensionChecksComeBeforeAnyTensor) {
  Shape s;
  const std::string divisibility =
      "invalid SigLIP model: vision dimensions and layer counts must be positive and heads must divide hidden size";
  // No tensors at all: the configuration alone is refused.
  EXPECT_THAT(SiglipWeights::open(write_checkpoint(config_json(s, 7), {})), ErrorIs(divisibility));
  Shape zero_layers = s;
  zero_layers.layers = 0;
  EXPECT_THAT(SiglipWeights::open(write_checkpoint(config_json(zero_layers), {})), ErrorIs(divisibility));
  Shape small_image = s;
  // Image 3 with patch 4 would give a grid of 0 patches.
  small_image.image = 3;
  EXPECT_THAT(SiglipWeights::open(write_checkpoint(config_json(small_image), {})),
              ErrorIs("invalid SigLIP model: image size 3 is smaller than patch size 4"));
}

TEST(SiglipWeightsTest, EmptyPatchProjection) {
  Shape s;
  // With 0 channels the table writes [16, 0, 4, 4], which matches the expected shape and then
  // reaches the empty-projection check.
  s.ch = 0;
  EXPECT_THAT(SiglipWeights::open(write_checkpoint(config_json(s), table_tensors(s))),
              ErrorIs("invalid SigLIP model: patch projection is empty"));
  auto other = with_shape(table_tensors(s), "vision_model.embeddings.patch_embedding.weight", {16, 1, 4, 4});
  EXPECT_THAT(SiglipWeights::open(write_checkpoint(config_json(s), other)),
              ErrorIs("invalid SigLIP model: vision_model.embeddings.patch_embedding.weight has shape [16, 1, 4, 4], "
                      "expected [16, 0, 4, 4]"));
}

TEST(SiglipWeightsTest, HalfPrecisionWeightPassesShapesAndFailsOnRead) {
  Shape s;
  auto tensors = table_tensors(s);
  // Index 5 is layer 0's layer_norm2.weight; validate checks only shapes, so the dtype is caught
  // when the tensor is read.
  tensors[5].dtype = "F16";
  auto weights = SiglipWeights::open(write_checkpoint(config_json(s), tensors));
  ASSERT_THAT(weights, IsOk());
  EXPECT_THAT(weights->tensor_f32(tensors[5].name),
              ErrorIs("invalid SigLIP model: " + tensors[5].name + " has F16 data, expected F32"));
}

TEST(SiglipWeightsTest, GridWithLeftoverPixels) {
  Shape s;
  // The position embedding stays [4, 16], so the checkpoint matches a grid of 2.
  s.image = 10;  // 2 patches of 4 and 2 pixels left over
  auto weights = SiglipWeights::open(write_checkpoint(config_json(s), table_tensors(s)));
  ASSERT_THAT(weights, IsOk());
  EXPECT_EQ(weights->patch_grid(), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  EXPECT_EQ(weights->sequence_length(), 4U);
}

// Doctored copies of the committed model.
std::filesystem::path doctored_profile(const std::string& config) {
  auto dir = scratch_dir();
  std::filesystem::copy_file(kProfile / "model.safetensors", dir / "model.safetensors");
  write_file(dir / "config.json", config);
  return dir;
}

TEST(SiglipWeightsTest, DoctoredCommittedModel) {
  std::string config = read_file(kProfile / "config.json");
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string out = config;
    auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  auto duplicate =
      SiglipWeights::open(doctored_profile(replace("\"image_size\": 36,", "\"image_size\": 36, \"image_size\": 36,")));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), ModelError::Kind::Json);
  EXPECT_THAT(duplicate, ErrorIs("model metadata error: duplicate field `image_size` at line 5 column 34"));

  auto small = SiglipWeights::open(doctored_profile(replace("\"image_size\": 36", "\"image_size\": 7")));
  EXPECT_THAT(small, ErrorIs("invalid SigLIP model: image size 7 is smaller than patch size 8"));

  // The first table entry that uses the intermediate size is layer 0's mlp.fc1.weight, stored as
  // [100, 64].
  auto wider =
      SiglipWeights::open(doctored_profile(replace("\"intermediate_size\": 100", "\"intermediate_size\": 128")));
  EXPECT_THAT(
      wider, ErrorIs("invalid SigLIP model: vision_model.encoder.layers.0.mlp.fc1.weight has shape [100, 64], expected "
                     "[128, 64]"));

  // With the configuration valid, the open of the missing "model.safetensors" fails with ENOENT.
  auto no_tensors_dir = scratch_dir() / "config_only";
  std::filesystem::create_directories(no_tensors_dir);
  write_file(no_tensors_dir / "config.json", config);
  auto no_tensors = SiglipWeights::open(no_tensors_dir);
  ASSERT_FALSE(no_tensors.has_value());
  EXPECT_EQ(no_tensors.error().kind(), ModelError::Kind::Io);
  EXPECT_THAT(no_tensors, ErrorIs("I/O error: No such file or directory"));

  // An empty directory fails on "config.json", which is read first.
  auto no_config = SiglipWeights::open(scratch_dir());
  EXPECT_THAT(no_config, ErrorIs("I/O error: No such file or directory"));
}

// "config.json" is parsed as it is read: a file without end or without JSON
// fails at its first bytes, a FIFO without a writer at once (it reads as
// empty), and nothing but white space may follow the value.
TEST(SiglipWeightsTest, ConfigurationIsReadAsItIsParsed) {
  const std::string config = read_file(kProfile / "config.json");
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  // The first row is refused at open because /dev/zero is a device. With no writer, the FIFO reads
  // as empty input. The sparse file's error is at column 1, the same text as for empty input. The
  // NUL byte after the value is reported at its own line and column.
  const std::vector<Row> rows{
      {"device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); },
       "I/O error: not a regular file"},
      {"fifo", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "model metadata error: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"sparse 5 GB",
       [](const std::filesystem::path& at) {
         write_file(at, "");
         std::filesystem::resize_file(at, std::uintmax_t{5} << 30);
       },
       "model metadata error: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"zero byte after the value", [&](const std::filesystem::path& at) { write_file(at, config + std::string(1, '\0')); },
       "model metadata error: trailing characters at line " +
           std::to_string(std::ranges::count(config, '\n') + 1) + " column " +
           std::to_string(config.size() - config.rfind('\n'))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dir = scratch_dir();
    // Every row gets a new directory holding the committed weights, so only the configuration
    // differs between rows.
    std::filesystem::copy_file(kProfile / "model.safetensors", dir / "model.safetensors");
    row.make(dir / "config.json");
    auto weights = SiglipWeights::open(dir);
    ASSERT_FALSE(weights.has_value());
    EXPECT_EQ(weights.error().message(), row.error);
  }
  // White space after the value is fine.
  const auto dir = scratch_dir();
  std::filesystem::copy_file(kProfile / "model.safetensors", dir / "model.safetensors");
  // Spaces, tabs, carriage returns and newlines may follow the value.
  write_file(dir / "config.json", config + " \n\t\r\n");
  EXPECT_THAT(SiglipWeights::open(dir), IsOk());
}

// The bound of 16 MiB is a size the file may have: white space up to it is
// read, one byte more is refused where the bound was reached.
TEST(SiglipWeightsTest, ConfigurationOfExactlyTheBoundIsRead) {
  constexpr std::size_t kBound = std::size_t{16} << 20;  // 16777216
  const std::string config = read_file(kProfile / "config.json");
  for (const std::size_t size : {kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    const auto dir = scratch_dir();
    std::filesystem::copy_file(kProfile / "model.safetensors", dir / "model.safetensors");
    std::string text = config + "\n";
    // The text is padded with spaces on a new last line up to exactly `size` bytes.
    text.resize(size, ' ');
    write_file(dir / "config.json", text);
    auto weights = SiglipWeights::open(dir);
    if (size == kBound) {
      EXPECT_THAT(weights, IsOk());
      continue;
    }
    // The bound's last byte is the column: the padding line holds all of
    // the bytes after the configuration's last line break.
    const std::size_t lines = static_cast<std::size_t>(std::ranges::count(text, '\n'));
    EXPECT_THAT(weights,
                ErrorIs("model metadata error: JSON text longer than 16777216 bytes at line " +
                        std::to_string(lines + 1) + " column " + std::to_string(kBound - (config.size() + 1))));
  }
}

TEST(SiglipWeightsTest, AMissingModelNamesTheFileItReads) {
  const auto dir = scratch_dir() / "nowhere";
  auto weights = SiglipWeights::open(dir);
  ASSERT_FALSE(weights.has_value());
  EXPECT_EQ(weights.error().message(), "I/O error: No such file or directory");
  // The chain holds the read context with the quoted path, then the OS error text for errno 2.
  EXPECT_EQ(weights.error().source_chain(),
            (std::vector<std::string>{"read \"" + (dir / "config.json").string() + "\"",
                                      "No such file or directory (os error 2)"}));
}

// ---------------------------------------------------------------- reference file

TEST(SiglipReferenceTest, TensorsOfTheWrongShapeAreRefusedByName) {
  auto weights = SiglipWeights::open(kProfile);
  ASSERT_THAT(weights, IsOk());
  const SiglipVisionConfig& config = weights->config();
  // Names map to expected shapes from the configuration; names outside the known set, such as
  // "encoder_layer_0", give nullopt.
  EXPECT_EQ(reference_tensor_shape(config, "pixel_values"), (std::vector<std::uint64_t>{1, 3, 36, 36}));
  EXPECT_EQ(reference_tensor_shape(config, "encoder_layer_26"), (std::vector<std::uint64_t>{1, 16, 64}));
  EXPECT_EQ(reference_tensor_shape(config, "encoder_layer_00_mlp_gelu"), (std::vector<std::uint64_t>{1, 16, 100}));
  EXPECT_EQ(reference_tensor_shape(config, "pooler_output"), (std::vector<std::uint64_t>{1, 64}));
  EXPECT_EQ(reference_tensor_shape(config, "encoder_layer_0"), std::nullopt);
  EXPECT_EQ(reference_tensor_shape(config, "embedding"), std::nullopt);

  const auto path = scratch_dir() / "reference.safetensors";
  // Each tensor here differs from the expected shape in some dimension, except encoder_layer_02
  // and the absent pixel_values.
  write_file(path, safetensors_zero({{"encoder_layer_00", {1, 64, 16}},
                                     {"encoder_layer_01", {2, 8, 64}},
                                     {"encoder_layer_02", {1, 16, 64}},
                                     {"encoder_layer_03", {2, 16, 64}},
                                     {"post_layernorm", {2, 2, 16}},
                                     {"pooler_output", {64}}}));
  auto reference = TensorArchive::open(path);
  ASSERT_THAT(reference, IsOk());
  // The expected shape comes from the configuration, and the reader compares the stored shape with
  // it in full.
  const auto read = [&](const char* name) {
    return reference_tensor_f32(*reference, name, reference_tensor_shape(config, name).value());
  };
  EXPECT_EQ(read("encoder_layer_00").error().message(),
            "invalid SigLIP model: reference encoder_layer_00 has shape [1, 64, 16], expected [1, 16, 64]");
  EXPECT_EQ(read("encoder_layer_01").error().message(),
            "invalid SigLIP model: reference encoder_layer_01 has shape [2, 8, 64], expected [1, 16, 64]");
  // Only the leading dimension differs.
  EXPECT_EQ(read("encoder_layer_03").error().message(),
            "invalid SigLIP model: reference encoder_layer_03 has shape [2, 16, 64], expected [1, 16, 64]");
  EXPECT_EQ(read("post_layernorm").error().message(),
            "invalid SigLIP model: reference post_layernorm has shape [2, 2, 16], expected [1, 16, 64]");
  EXPECT_EQ(read("pooler_output").error().message(),
            "invalid SigLIP model: reference pooler_output has shape [64], expected [1, 64]");
  // A known name absent from this archive fails as not found, not as a shape error.
  EXPECT_EQ(read("pixel_values").error().message(), "SafeTensors error: tensor `pixel_values` not found");
  // [1, 16, 64] is 1024 floats.
  EXPECT_EQ(read("encoder_layer_02").value().size(), 16u * 64u);
}

TEST(SiglipReferenceTest, HoldsEveryNamedTensor) {
  auto reference = TensorArchive::open(kProfile / "reference-b1.safetensors");
  ASSERT_THAT(reference, IsOk());
  const std::map<std::string, std::vector<std::uint64_t>> expected = {
      {"pixel_values", {1, 3, 36, 36}},
      {"embedding", {1, 16, 64}},
      {"encoder_layer_00_norm2", {1, 16, 64}},
      {"encoder_layer_00_mlp_gelu", {1, 16, 100}},
      {"encoder_layer_00", {1, 16, 64}},
      {"encoder_layer_01", {1, 16, 64}},
      {"encoder_layer_26", {1, 16, 64}},
      {"post_layernorm", {1, 16, 64}},
      {"pooler_output", {1, 64}},
  };
  for (const auto& [name, shape] : expected) {
    EXPECT_EQ(reference->tensor_shape(name).value(), shape) << name;
    EXPECT_TRUE(reference->tensor_f32(name).has_value()) << name;
  }
  // The final hidden state is stored under the name the heads-only run reads.
  EXPECT_EQ(reference->tensor_f32("encoder_layer_26").value(), reference->tensor_f32("encoder_layer_01").value());
}

// Recomputes a few reference values from the weights: the patch embedding of
// two tokens (one touches the discarded edge) and the post LayerNorm of one row.
TEST(SiglipReferenceTest, AgreesWithTheModel) {
  auto weights = SiglipWeights::open(kProfile);
  auto reference = TensorArchive::open(kProfile / "reference-b1.safetensors");
  ASSERT_TRUE(weights.has_value() && reference.has_value());
  const auto pixels = reference->tensor_f32("pixel_values").value();
  const auto embedding = reference->tensor_f32("embedding").value();
  const auto patch_w = weights->tensor_f32("vision_model.embeddings.patch_embedding.weight").value();
  const auto patch_b = weights->tensor_f32("vision_model.embeddings.patch_embedding.bias").value();
  const auto position = weights->tensor_f32("vision_model.embeddings.position_embedding.weight").value();
  // H is the hidden size, C the channels, P the patch size, IMG the image side and G = 36 / 8 = 4
  // patches per side.
  const std::size_t H = 64, C = 3, P = 8, IMG = 36, G = 4;
  // Token 0 is grid row 0, column 0. Token 7 is row 1, column 3, covering pixels x 24..31, next to
  // the unused columns 32..35.
  for (std::size_t token : {std::size_t{0}, std::size_t{7}}) {
    // Samples 8 of the 64 hidden channels: 0, 9, …, 63.
    for (std::size_t n = 0; n < H; n += 9) {
      double sum = patch_b[n] + position[token * H + n];
      for (std::size_t c = 0; c < C; ++c)
        for (std::size_t y = 0; y < P; ++y)
          for (std::size_t x = 0; x < P; ++x) {
            // The weight is laid out as [H, C, P, P] and the pixels as [C, IMG, IMG], with the
            // batch of 1 dropped.
            std::size_t py = (token / G) * P + y, px = (token % G) * P + x;
            sum += double(patch_w[((n * C + c) * P + y) * P + x]) * pixels[(c * IMG + py) * IMG + px];
          }
      EXPECT_NEAR(embedding[token * H + n], sum, 1e-5) << token << "," << n;
    }
  }

  const auto hidden = reference->tensor_f32("encoder_layer_26").value();
  const auto post = reference->tensor_f32("post_layernorm").value();
  const auto gamma = weights->tensor_f32("vision_model.post_layernorm.weight").value();
  const auto beta = weights->tensor_f32("vision_model.post_layernorm.bias").value();
  const std::size_t row = 5;
  // LayerNorm over the 64 values of token 5, using the population variance and the configuration's
  // epsilon of 1e-6.
  double mean = 0, var = 0;
  for (std::size_t k = 0; k < H; ++k) mean += hidden[row * H + k];
  mean /= H;
  for (std::size_t k = 0; k < H; ++k) var += (hidden[row * H + k] - mean) * (hidden[row * H + k] - mean);
  var /= H;
  for (std::size_t k = 0; k < H; ++k) {
    double want = (hidden[row * H + k] - mean) / std::sqrt(var + 1e-6) * gamma[k] + beta[k];
    EXPECT_NEAR(post[row * H + k], want, 1e-5) << k;
  }
}

}  // namespace
}  // namespace vrk_models
