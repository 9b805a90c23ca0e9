// The reference tensors that a run compares with, and the shapes they must
// have for the model they belong to.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"
#include "vrk_models/siglip.hpp"

namespace vrk_models {
namespace {

// For example, {1, 196, 768} gives "[1, 196, 768]".
std::string reference_shape_text(const std::vector<std::uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// "encoder_layer_" followed by two or more decimal digits: one layer's
// hidden state.
bool is_layer_output(std::string_view name) {
  // For example, "encoder_layer_05" matches, while "encoder_layer_5" and "encoder_layer_00_norm2"
  // do not, because '_' is not a digit.
  constexpr std::string_view kPrefix = "encoder_layer_";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view digits = name.substr(kPrefix.size());
  return digits.size() >= 2 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// For a config with image_size 224 and patch_size 16, grid is 14 and the sequence is 196, so a
// layer output has shape [1, 196, hidden_size]. Unknown names give nullopt.
std::optional<std::vector<std::uint64_t>> reference_tensor_shape(const SiglipVisionConfig& config,
                                                                  std::string_view name) {
  const std::uint64_t hidden = config.hidden_size;
  if (name == "pixel_values") return std::vector<std::uint64_t>{1, config.num_channels, config.image_size, config.image_size};
  if (name == "pooler_output") return std::vector<std::uint64_t>{1, hidden};
  // pixel_values and pooler_output do not need the patch grid. Every other name needs it, and a
  // zero patch size would make the division below undefined.
  if (config.patch_size == 0) return std::nullopt;
  const std::uint64_t grid = config.image_size / config.patch_size;
  const auto sequence = vrk_base::checked_mul(grid, grid);
  // If grid times grid overflows, there is no shape.
  if (!sequence) return std::nullopt;
  if (is_layer_output(name) || name == "encoder_layer_00_norm2" || name == "post_layernorm")
    return std::vector<std::uint64_t>{1, *sequence, hidden};
  if (name == "encoder_layer_00_mlp_gelu") return std::vector<std::uint64_t>{1, *sequence, config.intermediate_size};
  return std::nullopt;
}

// The shape is checked before the values are read, so a mismatch reports both shapes. An error
// from tensor_shape, such as a missing name, is passed on unchanged.
std::expected<std::vector<float>, ModelError> reference_tensor_f32(const TensorArchive& reference,
                                                                   std::string_view name,
                                                                   const std::vector<std::uint64_t>& expected) {
  VRK_ASSIGN_OR_RETURN(const auto shape, reference.tensor_shape(name));
  if (shape != expected)
    return std::unexpected(ModelError::invalid(fmt::format("reference {} has shape {}, expected {}", name,
                                                           reference_shape_text(shape),
                                                           reference_shape_text(expected))));
  return reference.tensor_f32(name);
}

}  // namespace vrk_models
