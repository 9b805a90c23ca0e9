#pragma once

// Running a packaged application on the accelerator: load it, start its host
// exchange session, run its "initialize" call once and its "graph" call once
// per invocation, complete the final acknowledgement, check the completion
// word and return the outputs of all invocations. On failure the text
// carries two summaries read from the tiles through their debug interface.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_driver/device.hpp"
#include "vrk_driver/error.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/run/options.hpp"

namespace vrk_runtime {

// Runs `app` on the device node `device_path` with the host `input`: every
// invocation's input bytes one after another, then the resident bytes.
// Returns the "graph" call's output of every invocation, concatenated. Blocks
// every signal of the calling thread for good (unless the package has no
// host calls at all, which fails first). Whatever the outcome, the session
// and then the device are released; the tiles stay as the run left them.
Result<std::vector<std::uint8_t>> run_host_with_options(const vrk_package::Application& app,
                                                        std::span<const std::uint8_t> bootloader,
                                                        std::span<const std::uint8_t> configuration,
                                                        std::string_view device_path,
                                                        std::span<const std::uint8_t> input, HostRunOptions options);

// The leading bytes of `input` that the call's input slices span; "host
// input is shorter than generated call range" when `input` is shorter.
Result<std::span<const std::uint8_t>> call_input(const vrk_package::HostCall& call,
                                                 std::span<const std::uint8_t> input);

// After the last invocation's phases: acknowledges at most twice, each time
// waiting up to 1 s (on the platform clock, 100 us between polls) for the
// device to take it, and stops early once the completion tile has finished.
Result<void> finish_host_graph(const vrk_driver::Device& device, const vrk_package::Application& app);

// Waits up to 1 s for the completion tile's supervisor to stop at its
// completion trap, then checks that the completion word reads 1.
Result<void> verify_runtime_completion(const vrk_driver::Device& device, const vrk_package::Application& app);

// Whether the tile's supervisor is stopped on its exception (state 3). A
// timed-out read counts as not yet.
std::expected<bool, vrk_driver::DriverError> completion_reached(const vrk_driver::Device& device,
                                                                std::uint16_t physical_tile);

// The error of a failed host call, with both summaries.
vrk_base::Error generated_call_error(const vrk_driver::Device& device, const vrk_package::Application& app,
                                     const vrk_package::HostCall& call, const vrk_driver::DriverError& error);

// Supervisor states of the package's tiles: counts and the first 8 tiles per
// state, read errors, the first 8 supervisor exceptions, the contexts of
// every tile whose supervisor is active, and the first 8 tiles' milestones.
// Never fails: a failed read becomes an "error(...)" item.
std::string supervisor_state_summary(const vrk_driver::Device& device, const vrk_package::Application& app);

// The first word of each of the first 16 slices of the package's input and
// output bindings, "runtime-completion" left out. Never fails.
std::string host_source_summary(const vrk_driver::Device& device, const vrk_package::Application& app);

}  // namespace vrk_runtime
