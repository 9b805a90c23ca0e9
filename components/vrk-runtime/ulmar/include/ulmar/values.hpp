#pragma once

// Values that the device cannot be given. The host encoders turn a NaN or an
// infinity into a binary16 NaN or infinity without complaint, and such a
// value only shows at the output check, where it blames the device. The run
// refuses them before anything is staged, naming the tensor and the index.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_runtime/blocked_data.hpp"
#include "vrk_runtime/siglip/precision.hpp"

namespace ulmar {

// Fails with "{tensor} holds {value} at element {index}" at the first value
// of `values` that is not finite, and, when `binary16` is set, with
// "{tensor} holds {value} at element {index}, beyond the binary16 range" at
// the first one that binary16 cannot hold (it would round to an infinity).
// Returns the bits of the largest magnitude among the values, all finite.
std::expected<std::uint32_t, vrk_base::Error> refuse_unusable_values(std::string_view tensor,
                                                                     vrk_models::F32View values, bool binary16);
// The index of that value, `values.size()` when every value is usable.
std::size_t first_unusable_value(vrk_models::F32View values, bool binary16);

// The same for the weights that each stage of a road stages, each called
// before that stage: the patch projection and the position embedding
// (binary16); the post LayerNorm's and the MAP head's (binary16).
std::expected<void, vrk_base::Error> refuse_unusable_embedding_weights(const vrk_models::SiglipWeights& model);
std::expected<void, vrk_base::Error> refuse_unusable_head_weights(const vrk_models::SiglipWeights& model);

// The same for the tensors of encoder layers 0 .. `layer_count` - 1, each as
// it is stored with its layer's precisions: a bias or LayerNorm parameter,
// or the weight of a linear of precision `F16`, must stay finite in
// binary16; the weight of an 8-bit linear of precision `F143Expanded` is
// expanded on the device to its f143 byte times 2^scale, and a magnitude
// from 63488 up expands to an infinity: "{tensor} holds {value} at element
// {index}, which its 8-bit storage expands to {inf or -inf}"; that of a
// linear of precision `F143Native` is multiplied as its f143 bytes and
// must only be finite. Checked on oneTBB's workers while the layers are
// planned: the check reads the whole checkpoint on every core,
// where planning runs on one thread and needs only the layer it plans. The
// layers are checked in order up to the first unusable value, so a run ends
// with the report a check of every layer before planning would give.
class LayerWeightCheck {
 public:
  // Checks one layer, adding the largest magnitude of each of its tensors
  // to `known`; may be called on any thread, once per layer.
  using CheckLayer = std::function<std::expected<void, vrk_base::Error>(
      std::size_t layer, vrk_runtime::blocked_data::KnownMagnitudes& known)>;

  // Starts the check of layers 0 .. `layer_precisions.size()` - 1 of
  // `model`, which must outlive it.
  LayerWeightCheck(const vrk_models::SiglipWeights& model,
                   const std::vector<vrk_runtime::siglip::SiglipEncoderPrecision>& layer_precisions);
  // Starts `check` on layers 0 .. `layer_count` - 1.
  LayerWeightCheck(std::size_t layer_count, CheckLayer check);
  // Waits for the check to end.
  ~LayerWeightCheck();
  LayerWeightCheck(const LayerWeightCheck&) = delete;
  LayerWeightCheck& operator=(const LayerWeightCheck&) = delete;

  // Once layer `layer` is checked (by the calling thread when no worker
  // has taken it up yet): the check's error when it holds an unusable value,
  // throws again what the check threw on whichever thread it ran; otherwise
  // the largest magnitude of each of its tensors, which their 8-bit scales
  // need, owned by this check. The layers are asked for in order, 0 first.
  std::expected<const vrk_runtime::blocked_data::KnownMagnitudes*, vrk_base::Error> wait(std::size_t layer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ulmar
