/*
 * Splits one input into a config text, a checkpoint and a reference file, writes the first two
 * into a temporary model directory for this process, and opens that directory as SigLIP weights.
 * When the model opens, each tensor the graph builders name is looked up and, if it is F32, its
 * length is compared with its checked shape. The remaining bytes, held in an in-memory file, are
 * then opened as a tensor archive, and the reference tensors are read through the shape check. The
 * directory is created once and overwritten for each input.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory_file.hpp"
#include "targets.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace ulmar_fuzz {
namespace {

// Layers whose tensors are read: enough to cover the lookups without making a
// checkpoint of many layers cost more per input.
constexpr std::uint64_t kLayersRead = 3;

constexpr const char* kModelTensors[] = {
    "vision_model.embeddings.patch_embedding.weight",
    "vision_model.embeddings.patch_embedding.bias",
    "vision_model.embeddings.position_embedding.weight",
    "vision_model.post_layernorm.weight",
    "vision_model.head.probe",
    "vision_model.head.attention.in_proj_weight",
    "vision_model.head.mlp.fc2.bias",
};

// The next piece of the input: a 4-byte little-endian length, then that many
// bytes; nothing when the input is shorter.
std::optional<Input> take(Input& input) {
  if (input.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  // Bytes 3 down to 0 are shifted in, so the length is little-endian: 05 00 00 00 gives 5.
  for (int i = 3; i >= 0; --i) length = length << 8 | input[static_cast<std::size_t>(i)];
  input = input.subspan(4);
  // The four length bytes are already consumed here, but the caller gives up on the input as soon
  // as a piece is missing.
  if (length > input.size()) return std::nullopt;
  const Input piece = input.first(length);
  input = input.subspan(length);
  return piece;
}

void write(const std::filesystem::path& path, Input bytes) {
  // Truncation matters because the same files are rewritten for every input: a shorter input must
  // not keep the tail of an earlier one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

// A model directory of this process, rewritten for every input and removed
// when the process ends.
class ModelDirectory {
 public:
  ModelDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ulmar-fuzz-model-XXXXXX").string();
    // mkdtemp creates the directory and replaces the XXXXXX in place, so path_ takes the rewritten
    // pattern.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    path_ = pattern;
  }
  ~ModelDirectory() {
    std::error_code ignored;
    // The non-throwing overload is used, so a removal that fails at process end is ignored.
    std::filesystem::remove_all(path_, ignored);
  }
  ModelDirectory(const ModelDirectory&) = delete;
  ModelDirectory& operator=(const ModelDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& model_directory() {
  // A function-local static gives one directory per process, created on first use and removed by
  // its destructor at exit.
  static const ModelDirectory directory;
  return directory.path();
}

std::optional<std::uint64_t> elements(const std::vector<std::uint64_t>& shape) {
  // An empty shape gives 1, and {2, 3} gives 6. Once checked_mul yields nothing, later dimensions
  // keep nothing, so an overflowing shape never compares equal to a length.
  std::optional<std::uint64_t> count = 1;
  for (const std::uint64_t dimension : shape) {
    if (!count) return std::nullopt;
    count = vrk_base::checked_mul(*count, dimension);
  }
  return count;
}

// The model's tensors as the graph builders read them: the open model has
// checked their shapes, so an F32 tensor holds exactly its elements.
void read_model(const vrk_models::SiglipWeights& model) {
  std::vector<std::string> names(std::begin(kModelTensors), std::end(kModelTensors));
  // Only the first kLayersRead layers are checked, or fewer when the model has fewer.
  const std::uint64_t layers = std::min(model.config().num_hidden_layers, kLayersRead);
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    for (const char* suffix : vrk_models::kLayerTensorSuffixes) {
      auto name = model.layer_name(layer, suffix);
      if (!name) fail("a layer below the layer count has no name: " + name.error().message());
      names.push_back(*name);
    }
  }
  for (const std::string& name : names) {
    auto shape = model.tensor_shape(name);
    if (!shape) fail("a validated tensor is missing: " + shape.error().message());
    auto values = model.tensor_f32_view(name);
    if (!values) continue;  // not F32: the builders' error
    if (elements(*shape) != values->size()) fail("a validated F32 tensor's length differs from its shape: " + name);
  }
}

// The reference tensors that the roads read, through the shape check.
void read_reference(const vrk_models::SiglipVisionConfig& config, const vrk_models::TensorArchive& reference) {
  std::vector<std::string> names{"pixel_values",     "encoder_layer_00", "encoder_layer_00_norm2",
                                 "encoder_layer_00_mlp_gelu", "encoder_layer_26", "post_layernorm",
                                 "pooler_output"};
  // The name of the last layer is added only for a count of 1 to 1000; a count of 27, for example,
  // adds encoder_layer_26.
  if (config.num_hidden_layers > 0 && config.num_hidden_layers <= 1000)
    names.push_back(fmt::format("encoder_layer_{:02}", config.num_hidden_layers - 1));
  for (const std::string& name : names) {
    const auto expected = vrk_models::reference_tensor_shape(config, name);
    if (!expected) {
      // A missing expected shape is tolerated for a zero patch size and for pixel_values and
      // pooler_output; for every other name it fails.
      if (config.patch_size != 0 && name != "pixel_values" && name != "pooler_output")
        fail("no reference shape for " + name);
      continue;
    }
    auto values = vrk_models::reference_tensor_f32(reference, name, *expected);
    if (values) {
      // An accepted read must come from a tensor whose stored shape is exactly the expected one.
      if (reference.tensor_shape(name).value() != *expected) fail("a reference of another shape is accepted: " + name);
      if (elements(*expected) != values->size()) fail("a reference's length differs from its shape: " + name);
    } else if (values.error().kind() == vrk_models::ModelError::Kind::Invalid) {
      const std::string text = values.error().message();
      const bool shape_text = text.starts_with("invalid SigLIP model: reference " + name + " has shape ");
      const bool type_text = text.ends_with("data, expected F32");
      if (!shape_text && !type_text) fail("unexpected reference error: " + text);
      if (shape_text && reference.tensor_shape(name).value() == *expected) fail("a right shape is refused: " + name);
    }
  }
}

}  // namespace

int reference_pair(Input input) {
  const auto config = take(input);
  // The checkpoint is taken only after a config, and missing either ends the input.
  const auto checkpoint = config ? take(input) : std::nullopt;
  if (!checkpoint) return 0;
  const std::filesystem::path& directory = model_directory();
  write(directory / "config.json", *config);
  write(directory / "model.safetensors", *checkpoint);
  auto model = vrk_models::SiglipWeights::open(directory);
  if (!model) return 0;
  read_model(*model);

  // Whatever follows the two pieces is the reference file, without a length prefix.
  const MemoryFile file(input);
  auto reference = vrk_models::TensorArchive::open(file.path());
  if (reference) read_reference(model->config(), *reference);
  return 0;
}

}  // namespace ulmar_fuzz
