#pragma once

// The executable's road: configure from the environment, build the SigLIP
// schedule, compile the device objects, package, run on the device and
// verify the outputs against the reference tensors. Both roads return on
// success (status 0) and end the process on any failure (status 101, the
// report on standard error).

#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace ulmar {

// The whole run. Takes no arguments and reads nothing from standard input;
// hands over to `run_map_only` when VRK_SIGLIP_MAP_ONLY is set.
void main();

// Builds, runs and checks only the post LayerNorm and the MAP head (or the
// post LayerNorm alone with VRK_SIGLIP_POST_NORM_ONLY), fed with the
// reference hidden state "encoder_layer_26".
void run_map_only(const vrk_models::SiglipWeights& model, const vrk_models::TensorArchive& reference);

}  // namespace ulmar
