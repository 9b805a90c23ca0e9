#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk_models/error.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace vrk_models {

namespace detail {
class JsonInput;
}

inline constexpr float default_layer_norm_epsilon = 1e-6F;

// The tensors of one encoder layer, as suffixes of `SiglipWeights::layer_name`.
inline constexpr const char* kLayerTensorSuffixes[] = {
    "layer_norm1.weight",      "layer_norm1.bias",        "layer_norm2.weight",        "layer_norm2.bias",
    "self_attn.q_proj.weight", "self_attn.q_proj.bias",   "self_attn.k_proj.weight",   "self_attn.k_proj.bias",
    "self_attn.v_proj.weight", "self_attn.v_proj.bias",   "self_attn.out_proj.weight", "self_attn.out_proj.bias",
    "mlp.fc1.weight",          "mlp.fc1.bias",            "mlp.fc2.weight",            "mlp.fc2.bias",
};
inline constexpr std::uint64_t default_image_channels = 3;

// The `vision_config` object of "config.json".
struct SiglipVisionConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t image_size = 0;
  std::uint64_t intermediate_size = 0;
  float layer_norm_eps = default_layer_norm_epsilon;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_channels = default_image_channels;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t patch_size = 0;

  friend bool operator==(const SiglipVisionConfig&, const SiglipVisionConfig&) = default;
};

// The top-level object of "config.json"; other top-level keys are ignored.
struct SiglipConfigFile {
  SiglipVisionConfig vision_config;

  // Reads one JSON value (an object, or an array in field order) followed
  // only by white space. Repeated keys are refused.
  static std::expected<SiglipConfigFile, ModelError> parse(std::string_view text);
  // The same, reading the bytes from `input` as the parser needs them.
  static std::expected<SiglipConfigFile, ModelError> read(detail::JsonInput& input);
};

// An opened, validated SigLIP vision checkpoint.
class SiglipWeights {
 public:
  // Reads "config.json" and maps "model.safetensors" under `model_directory`,
  // then checks every tensor the encoder and the heads read.
  static std::expected<SiglipWeights, ModelError> open(const std::filesystem::path& model_directory);

  const TensorArchive& tensors() const noexcept { return tensors_; }
  const SiglipVisionConfig& config() const noexcept { return config_; }

  std::expected<void, ModelError> validate() const;

  // "vision_model.encoder.layers.{layer}.{suffix}".
  std::expected<std::string, ModelError> layer_name(std::uint64_t layer, std::string_view suffix) const;
  // (patches per image side, pixels left over at the edge).
  std::pair<std::uint64_t, std::uint64_t> patch_grid() const;
  // Patches per image.
  std::uint64_t sequence_length() const;

  std::expected<std::vector<float>, ModelError> tensor_f32(std::string_view name) const;
  // The same values read in place from the mapping, without a copy.
  std::expected<F32View, ModelError> tensor_f32_view(std::string_view name) const;
  std::expected<std::vector<std::uint64_t>, ModelError> tensor_shape(std::string_view name) const;
  std::expected<void, ModelError> require_shape(std::string_view name,
                                                const std::vector<std::uint64_t>& expected) const;

 private:
  SiglipWeights(TensorArchive tensors, SiglipVisionConfig config) : tensors_(std::move(tensors)), config_(config) {}

  TensorArchive tensors_;
  SiglipVisionConfig config_;
};

// The shape of the reference tensor `name` for a model of `config`:
// "pixel_values" [1, Ch, image, image]; every "encoder_layer_NN" (two or more
// digits), "encoder_layer_00_norm2" and "post_layernorm" [1, S, H];
// "encoder_layer_00_mlp_gelu" [1, S, I]; "pooler_output" [1, H]. Nothing for
// any other name.
std::optional<std::vector<std::uint64_t>> reference_tensor_shape(const SiglipVisionConfig& config,
                                                                  std::string_view name);

// The values of the reference tensor `name` of `reference`, refused with
// `Invalid` "reference {} has shape {}, expected {}" when its shape is not
// `expected`, and like `tensor_f32` otherwise.
std::expected<std::vector<float>, ModelError> reference_tensor_f32(const TensorArchive& reference,
                                                                   std::string_view name,
                                                                   const std::vector<std::uint64_t>& expected);

}  // namespace vrk_models
