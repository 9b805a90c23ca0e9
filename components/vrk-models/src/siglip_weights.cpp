/*
 * Opens a SigLIP vision model directory by reading "config.json" through a streaming JSON reader
 * and memory-mapping "model.safetensors" as a TensorArchive. It then checks the configuration's
 * dimensions and the shape of each expected tensor before the weights are handed out. validate
 * runs the arithmetic checks first, so a bad configuration is refused before any tensor is looked
 * up. It then walks a fixed table of tensor names in order and returns the first missing or
 * misshapen one. patch_grid, sequence_length and layer_name rely on those checks having passed,
 * and tensor reads are passed through to the archive.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "input_file.hpp"
#include "json_reader.hpp"
#include "safetensors.hpp"

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_models/siglip.hpp"

namespace vrk_models {
namespace {

// "config.json" is a few hundred bytes; far more is not a configuration.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// Parses "config.json" as it is read, so that a file that never ends or
// holds no JSON at all is refused after its first bytes.
std::expected<SiglipConfigFile, ModelError> read_config(const std::filesystem::path& path) {
  // RegularOrPipe lets a FIFO through in blocking mode, while directories, devices and other
  // non-regular files are refused before any byte is read.
  VRK_ASSIGN_OR_RETURN(const int fd, detail::open_input_file(path, detail::InputKind::RegularOrPipe));
  // The reader stops with a JSON error once the text passes kMaxConfigBytes, so an endless or huge
  // input costs at most that much reading.
  detail::JsonInput input(fd, kMaxConfigBytes);
  auto config = SiglipConfigFile::read(input);
  ::close(fd);
  // Only I/O failures get the file's read context attached; JSON errors keep their own line and
  // column text unchanged.
  if (!config && config.error().kind() == ModelError::Kind::Io) {
    IoError error = config.error().io();
    error.context = detail::read_context(path);
    return std::unexpected(ModelError(std::move(error)));
  }
  return config;
}

// For example, {16, 3, 4} becomes "[16, 3, 4]", the form used in every shape error text.
std::string shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::expected<void, ModelError> invalid(std::string text) {
  return std::unexpected(ModelError::invalid(std::move(text)));
}

// Compares the whole vectors, so both the rank and each dimension must match; the message names
// the tensor and both shapes.
std::expected<void, ModelError> check_shape(std::string_view name, const std::vector<std::uint64_t>& shape,
                                            const std::vector<std::uint64_t>& expected) {
  if (shape != expected)
    return invalid(fmt::format("{} has shape {}, expected {}", name, shape_text(shape), shape_text(expected)));
  return {};
}

}  // namespace

// The configuration is read before the archive is opened, so a directory missing both files
// reports "config.json".
std::expected<SiglipWeights, ModelError> SiglipWeights::open(const std::filesystem::path& model_directory) {
  VRK_ASSIGN_OR_RETURN(auto config, read_config(model_directory / "config.json"));
  VRK_ASSIGN_OR_RETURN(auto archive, TensorArchive::open(model_directory / "model.safetensors"));
  // The weights hold only the archive and the vision part of the configuration; validate checks
  // that pair before the object is returned.
  SiglipWeights weights(std::move(archive), config.vision_config);
  VRK_TRY(weights.validate());
  const auto& c = weights.config_;
  // sequence_length is only called after validate has proven that g * g does not overflow.
  VRK_INFO("vrk_models", "loaded SigLIP vision weight index", {"image_size", c.image_size},
           {"patch_size", c.patch_size}, {"sequence_length", weights.sequence_length()}, {"hidden_size", c.hidden_size},
           {"layers", c.num_hidden_layers}, {"heads", c.num_attention_heads});
  return weights;
}

std::expected<void, ModelError> SiglipWeights::validate() const {
  using vrk_base::checked_mul;
  const auto& c = config_;
  const std::uint64_t h = c.hidden_size;
  const std::uint64_t i = c.intermediate_size;
  const std::uint64_t ch = c.num_channels;
  const std::uint64_t p = c.patch_size;
  // Zero values and a head count that does not divide hidden size are refused before any tensor
  // lookup, e.g. hidden 16 with 7 heads leaves 16 % 7 = 2.
  if (c.image_size == 0 || p == 0 || h == 0 || c.num_hidden_layers == 0 || c.num_attention_heads == 0 ||
      h % c.num_attention_heads != 0)
    return invalid("vision dimensions and layer counts must be positive and heads must divide hidden size");
  // A grid of zero patches would leave nothing to encode and later divide by zero.
  if (c.image_size < p) return invalid(fmt::format("image size {} is smaller than patch size {}", c.image_size, p));
  // Patch length is channels * p * p, with each product checked for overflow. A channel count of 0
  // passes here and is refused only after the patch embedding's shape check.
  auto patch_area = checked_mul(p, p);
  auto patch_length = patch_area ? checked_mul(ch, *patch_area) : std::nullopt;
  if (!patch_length) return invalid("patch length overflow");
  // The grid floors, so leftover pixels are dropped: image 10 with patch 4 gives g = 2 and s = 4.
  const std::uint64_t g = c.image_size / p;
  auto s = checked_mul(g, g);
  if (!s) return invalid("sequence length overflow");
  // 3h is the row count of the head's fused in_proj weight and bias.
  auto h3 = checked_mul(std::uint64_t{3}, h);
  if (!h3) return invalid("head projection size overflow");

  // One index of the archive's header for all of the checks: a full-size
  // model has some 450 tensors, and each lookup of the archive searches its
  // whole list.
  const detail::SafeTensorHeader& header = tensors_.header();
  // The keys view names held in the archive's header and are only used while that header is alive
  // within this call.
  std::unordered_map<std::string_view, const std::vector<std::uint64_t>*> shapes;
  shapes.reserve(header.tensors.size());
  // The first of equal names, as a lookup finds it.
  for (const detail::TensorEntry& entry : header.tensors) shapes.emplace(entry.name, &entry.shape);
  // A missing name becomes a SafeTensors TensorNotFound error carrying the archive's read context;
  // a present name is compared with check_shape.
  auto require = [&](const std::string& name, std::vector<std::uint64_t> expected) -> std::expected<void, ModelError> {
    const auto found = shapes.find(name);
    if (found == shapes.end())
      return std::unexpected(ModelError(
          SafeTensorError(SafeTensorError::Kind::TensorNotFound, name).with_context(tensors_.read_context())));
    return check_shape(name, *found->second, expected);
  };
// Each use returns the first failure from validate, so the order of the lines below is the order
// in which errors are reported.
#define REQUIRE_SHAPE(name, ...)                                  \
  do {                                                            \
    if (auto ok = require((name), {__VA_ARGS__}); !ok) return ok; \
  } while (0)

  REQUIRE_SHAPE("vision_model.embeddings.patch_embedding.weight", h, ch, p, p);
  REQUIRE_SHAPE("vision_model.embeddings.patch_embedding.bias", h);
  REQUIRE_SHAPE("vision_model.embeddings.position_embedding.weight", *s, h);
  // Placed after the patch embedding check, so with zero channels a tensor of another shape is
  // still reported by its shape. Only a matching empty tensor of shape [h, 0, p, p] reaches this
  // line.
  if (*patch_length == 0) return invalid("patch projection is empty");

  // Each layer needs 16 tensors: 4 for the two norms, 8 for the attention projections and 4 for
  // the MLP.
  for (std::uint64_t layer = 0; layer < c.num_hidden_layers; ++layer) {
    const std::string prefix = fmt::format("vision_model.encoder.layers.{}", layer);
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      REQUIRE_SHAPE(fmt::format("{}.{}.weight", prefix, norm), h);
      REQUIRE_SHAPE(fmt::format("{}.{}.bias", prefix, norm), h);
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      REQUIRE_SHAPE(fmt::format("{}.self_attn.{}.weight", prefix, proj), h, h);
      REQUIRE_SHAPE(fmt::format("{}.self_attn.{}.bias", prefix, proj), h);
    }
    REQUIRE_SHAPE(prefix + ".mlp.fc1.weight", i, h);
    REQUIRE_SHAPE(prefix + ".mlp.fc1.bias", i);
    REQUIRE_SHAPE(prefix + ".mlp.fc2.weight", h, i);
    REQUIRE_SHAPE(prefix + ".mlp.fc2.bias", h);
  }

  REQUIRE_SHAPE("vision_model.post_layernorm.weight", h);
  REQUIRE_SHAPE("vision_model.post_layernorm.bias", h);
  REQUIRE_SHAPE("vision_model.head.probe", 1, 1, h);
  REQUIRE_SHAPE("vision_model.head.attention.in_proj_weight", *h3, h);
  REQUIRE_SHAPE("vision_model.head.attention.in_proj_bias", *h3);
  REQUIRE_SHAPE("vision_model.head.attention.out_proj.weight", h, h);
  REQUIRE_SHAPE("vision_model.head.attention.out_proj.bias", h);
  REQUIRE_SHAPE("vision_model.head.layernorm.weight", h);
  REQUIRE_SHAPE("vision_model.head.layernorm.bias", h);
  REQUIRE_SHAPE("vision_model.head.mlp.fc1.weight", i, h);
  REQUIRE_SHAPE("vision_model.head.mlp.fc1.bias", i);
  REQUIRE_SHAPE("vision_model.head.mlp.fc2.weight", h, i);
  REQUIRE_SHAPE("vision_model.head.mlp.fc2.bias", h);
#undef REQUIRE_SHAPE
  return {};
}

// Valid indexes are 0 to num_hidden_layers - 1; for a 2-layer model, index 2 yields "encoder layer
// 2 is outside 0..2".
std::expected<std::string, ModelError> SiglipWeights::layer_name(std::uint64_t layer, std::string_view suffix) const {
  if (layer >= config_.num_hidden_layers)
    return std::unexpected(
        ModelError::invalid(fmt::format("encoder layer {} is outside 0..{}", layer, config_.num_hidden_layers)));
  return fmt::format("vision_model.encoder.layers.{}.{}", layer, suffix);
}

// Returns the number of patches per side and the pixels left over, e.g. image 36 and patch 8 give
// {4, 4}.
std::pair<std::uint64_t, std::uint64_t> SiglipWeights::patch_grid() const {
  VRK_ASSERT(config_.patch_size != 0);
  return {config_.image_size / config_.patch_size, config_.image_size % config_.patch_size};
}

// Repeats validate's overflow check as an assertion, so calling this on unvalidated weights fails
// loudly rather than wrapping.
std::uint64_t SiglipWeights::sequence_length() const {
  const std::uint64_t g = patch_grid().first;
  auto s = vrk_base::checked_mul(g, g);
  VRK_ASSERT_MSG(s.has_value(), "validated sequence length");
  return *s;
}

// This and the next two accessors use the archive's own lookup, which searches its tensor list in
// order.
std::expected<std::vector<float>, ModelError> SiglipWeights::tensor_f32(std::string_view name) const {
  return tensors_.tensor_f32(name);
}

std::expected<F32View, ModelError> SiglipWeights::tensor_f32_view(std::string_view name) const {
  return tensors_.tensor_f32_view(name);
}

std::expected<std::vector<std::uint64_t>, ModelError> SiglipWeights::tensor_shape(std::string_view name) const {
  return tensors_.tensor_shape(name);
}

// Looks the name up through the archive rather than validate's index, so a missing name surfaces
// as the archive's TensorNotFound error.
std::expected<void, ModelError> SiglipWeights::require_shape(std::string_view name,
                                                             const std::vector<std::uint64_t>& expected) const {
  VRK_ASSIGN_OR_RETURN(auto shape, tensors_.tensor_shape(name));
  return check_shape(name, shape, expected);
}

}  // namespace vrk_models
