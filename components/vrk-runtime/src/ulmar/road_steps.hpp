#pragma once

// The steps both roads share once their graph is built: the host input image,
// the optional package and input files, and the device run.

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace ulmar::detail {

// The per-invocation bytes of `host` `invocations` times, then its resident
// bytes, in one reservation of the checked total.
std::vector<std::uint8_t> host_input_image(const vrk_runtime::siglip::HostTensorSet& host, std::uint32_t invocations);

// VRK_SIGLIP_PACKAGE_OUTPUT gets the package, then VRK_SIGLIP_INPUT_OUTPUT the
// host input image, each only when set.
void write_requested_outputs(const vrk_package::Application& app, std::span<const std::uint8_t> host_input);

// Runs `app` on the device with the kit, configuration, bootloader, device
// node and run options of the environment; the outputs of every invocation.
std::vector<std::uint8_t> run_on_device(const vrk_package::Application& app, std::span<const std::uint8_t> host_input);

}  // namespace ulmar::detail
