#include "ulmar/values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "ulmar/fatal.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/half.hpp"

namespace ulmar {
namespace {

constexpr const char* kHeadTensors[] = {
    "vision_model.post_layernorm.weight",
    "vision_model.post_layernorm.bias",
    "vision_model.head.probe",
    "vision_model.head.attention.in_proj_weight",
    "vision_model.head.attention.in_proj_bias",
    "vision_model.head.attention.out_proj.weight",
    "vision_model.head.attention.out_proj.bias",
    "vision_model.head.layernorm.weight",
    "vision_model.head.layernorm.bias",
    "vision_model.head.mlp.fc1.weight",
    "vision_model.head.mlp.fc1.bias",
    "vision_model.head.mlp.fc2.weight",
    "vision_model.head.mlp.fc2.bias",
};

// A tensor that cannot be read as F32 values is left to the stage that reads
// it, which reports the model's error.
void refuse_tensor(const vrk_models::SiglipWeights& model, const std::string& name, bool binary16) {
  if (const auto values = model.tensor_f32_view(name)) refuse_unusable_values(name, *values, binary16);
}

}  // namespace

void refuse_unusable_values(std::string_view tensor, vrk_models::F32View values, bool binary16) {
  for (std::size_t index = 0; index < values.size(); ++index) {
    const float value = values[index];
    if (!std::isfinite(value))
      fail(vrk_base::Error(fmt::format("{} holds {} at element {}", tensor, vrk_base::display_f32(value), index)));
    if (binary16 && !std::isfinite(vrk_base::f16_bits_to_f32(vrk_base::f32_to_f16_bits(value))))
      fail(vrk_base::Error(fmt::format("{} holds {} at element {}, beyond the binary16 range", tensor,
                                       vrk_base::display_f32(value), index)));
  }
}

void refuse_unusable_embedding_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : {"vision_model.embeddings.patch_embedding.weight",
                           "vision_model.embeddings.patch_embedding.bias",
                           "vision_model.embeddings.position_embedding.weight"})
    refuse_tensor(model, name, true);
}

void refuse_unusable_layer_weights(const vrk_models::SiglipWeights& model, std::size_t layer_count, bool binary16) {
  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    for (const char* suffix : vrk_models::kLayerTensorSuffixes)
      refuse_tensor(model, value_or_exit(model.layer_name(layer, suffix)), binary16);
  }
}

void refuse_unusable_head_weights(const vrk_models::SiglipWeights& model) {
  for (const char* name : kHeadTensors) refuse_tensor(model, name, true);
}

}  // namespace ulmar
