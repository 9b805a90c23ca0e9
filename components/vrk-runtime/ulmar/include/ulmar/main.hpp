#pragma once

// The executable's road: configure from the environment, build the SigLIP
// schedule, compile the device objects, package, run on the device and
// verify the outputs against the reference tensors. Both roads return on
// success (status 0) and end the process on any failure (status 101, the
// report on standard error): their steps pass a failure up to `main`, which
// reports it while everything the run built is still held.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vrk_models/siglip.hpp"
#include "vrk_models/tensor_archive.hpp"
#include "vrk_package/application.hpp"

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
// road's outputs before any work. When the device run starts, `attach` gets
// the function that appends bytes to the file, and once the run has
// returned an empty one: from then on nothing may append. The road writes
// the file as it writes its own outputs: a write that fails ends the run,
// once the device run has returned, with the file named and the system's
// error. The file is kept whether the device run fails or not, and a
// stopped run leaves the previous one.
struct DeviceRunOutput {
  using Append = std::function<void(std::span<const std::uint8_t> bytes)>;
  std::string variable;
  std::function<void(Append append)> attach;
};

// Sees the package the road is about to run and hands back the package to
// run in its place, or nothing to run it as built.
using PackageChange = std::function<std::optional<vrk_package::Application>(const vrk_package::Application& app)>;

// What an executable adds to the road's device run: the executable for the
// card adds nothing, those of the simulated card a recording of its host
// writes and, for a measurement, a changed package. A build-only run
// attaches no output and changes no package.
struct DeviceRunHooks {
  // A recording of the run, if the executable makes one.
  std::optional<DeviceRunOutput> output;
  // Called once, as the device run starts: after the files the road writes
  // before it (the package file holds the package as built) and the run's
  // inputs are read, before the recording is created. The package it hands
  // back is the one loaded and run.
  PackageChange before_run;
};

// The whole run. Takes no arguments and reads nothing from standard input;
// hands over to `run_map_only` when VRK_SIGLIP_MAP_ONLY is set.
void main(Teardown teardown = Teardown::Release, const DeviceRunHooks& device_run = {});

// Builds, runs and checks only the post LayerNorm and the MAP head (or the
// post LayerNorm alone with VRK_SIGLIP_POST_NORM_ONLY), fed with the
// reference hidden state "encoder_layer_26". Any failure ends the process
// (status 101).
void run_map_only(const vrk_models::SiglipWeights& model, const vrk_models::TensorArchive& reference);

}  // namespace ulmar
