#pragma once

// The executable's road: configure from the environment, build the SigLIP
// schedule, compile the device objects, package, run on the device and
// verify the outputs against the reference tensors. Both roads return on
// success (status 0) and end the process on any failure (status 101, the
// report on standard error): their steps pass a failure up to `main`, which
// reports it while everything the run built is still held.

#include <functional>
#include <string>

#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"

namespace ulmar {

// How a successful run ends.
enum class Teardown {
  // `main` frees what the run built and returns.
  Release,
  // Once every output is written and the log flushed, the process ends with
  // status 0 without freeing: a full-size run holds millions of small
  // objects whose freeing takes about a second, and the system reclaims the
  // memory at once. Only for an executable's `main`, as its last act.
  Exit,
};

// Ends the process (status 101) with one line saying where the configuration
// comes from when the command line holds any argument after the program
// name: the road reads only its environment, and an argument such as
// "--help" would otherwise start a run.
void refuse_arguments(int argc);

// A file that an executable writes during the device run (a recording of
// it), named by the environment variable `variable`. It is checked with the
// road's outputs before any work; when the device run starts, `attach` gets
// the descriptor to write to, and after it -1, once the run has returned:
// from then on nothing may write to it. The file is kept whether the run
// fails or not, and a stopped run leaves the previous one.
struct DeviceRunOutput {
  std::string variable;
  std::function<void(int fd)> attach;
};

// The whole run. Takes no arguments and reads nothing from standard input;
// hands over to `run_map_only` when VRK_SIGLIP_MAP_ONLY is set.
void main(Teardown teardown = Teardown::Release, const DeviceRunOutput* device_output = nullptr);

// Builds, runs and checks only the post LayerNorm and the MAP head (or the
// post LayerNorm alone with VRK_SIGLIP_POST_NORM_ONLY), fed with the
// reference hidden state "encoder_layer_26". Any failure ends the process
// (status 101).
void run_map_only(const vrk_models::SiglipWeights& model, const vrk_models::TensorArchive& reference);

}  // namespace ulmar
