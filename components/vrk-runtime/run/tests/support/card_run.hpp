#pragma once

// The device run against a simulated card, with the bootloader file and the
// configuration image the card accepts.

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_runtime::sim_testing {

// A configuration image without register writes.
inline std::vector<std::uint8_t> empty_configuration() { return {'V', 'R', 'K', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0}; }

// `run_host_with_options` on the installed card `sim`.
inline Result<std::vector<std::uint8_t>> run_on(vrk_sim::Simulator& sim, const vrk_package::Application& app,
                                                std::span<const std::uint8_t> input, HostRunOptions options = {}) {
  return run_host_with_options(app, vrk_driver_test::bootloader_file(1024), empty_configuration(),
                               sim.config().device_path, input, options);
}

}  // namespace vrk_runtime::sim_testing
