#pragma once

// Values that the device cannot be given. The host encoders turn a NaN or an
// infinity into a binary16 NaN or infinity without complaint, and such a
// value only shows at the output check, where it blames the device. The run
// refuses them before anything is staged, naming the tensor and the index.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_runtime/blocked_data.hpp"

namespace ulmar {

// Ends the run with "{tensor} holds {value} at element {index}" at the first
// value of `values` that is not finite, and, when `binary16` is set, with
// "{tensor} holds {value} at element {index}, beyond the binary16 range" at
// the first one that binary16 cannot hold (it would round to an infinity).
// Returns the bits of the largest magnitude among the values, all finite.
std::uint32_t refuse_unusable_values(std::string_view tensor, vrk_models::F32View values, bool binary16);
// The index of that value, `values.size()` when every value is usable.
std::size_t first_unusable_value(vrk_models::F32View values, bool binary16);

// The same for the weights that each stage of a road stages, each called
// before that stage: the patch projection and the position embedding
// (binary16); the tensors of encoder layers 0 .. `layer_count` - 1 (binary16
// with 16-bit weight storage; the 8-bit storage scales its blocks); the post
// LayerNorm's and the MAP head's (binary16). The layers' check returns the
// largest magnitude of each of their tensors, which their 8-bit scales need.
void refuse_unusable_embedding_weights(const vrk_models::SiglipWeights& model);
vrk_runtime::blocked_data::KnownMagnitudes refuse_unusable_layer_weights(const vrk_models::SiglipWeights& model,
                                                                         std::size_t layer_count, bool binary16);
void refuse_unusable_head_weights(const vrk_models::SiglipWeights& model);

}  // namespace ulmar
