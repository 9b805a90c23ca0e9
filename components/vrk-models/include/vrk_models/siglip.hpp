#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk_models/error.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace vrk_models {

inline constexpr float default_layer_norm_epsilon = 1e-6F;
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

}  // namespace vrk_models
