#include "vrk_sim/ulmar_on_card.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {
namespace {

void append_u32(const ulmar::DeviceRunOutput::Append& append, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  append(bytes);
}

// VRK_SIM_THREADS, or nothing when unset or empty.
std::optional<std::size_t> card_threads() {
  const auto threads = vrk_base::settings::raw_value("VRK_SIM_THREADS");
  if (!threads || threads->empty()) return std::nullopt;
  const std::string text(*threads);
  char* end = nullptr;
  const unsigned long count = std::strtoul(text.c_str(), &end, 10);
  // A setting, not an invariant: the report names the value, not a source line.
  if (*end != '\0' || count > 1024) {
    vrk_base::fatal(vrk_base::Error(
        "VRK_SIM_THREADS is not a thread count",
        {"VRK_SIM_THREADS=" + vrk_base::debug_str(*threads) + ": accepts a whole number from 0 (every core) to 1024"}));
  }
  return count;
}

}  // namespace

void run_ulmar_on_card(const ulmar::PackageChange& change) {
  SimConfig config{.execute_tiles = true};
  // Set only during the device run, which the road starts once every check
  // has passed.
  ulmar::DeviceRunOutput::Append recording;
  ulmar::DeviceRunHooks hooks;
  if (const auto path = vrk_base::settings::raw_value("VRK_SIM_HOST_WRITES"); path && !path->empty()) {
    hooks.output = ulmar::DeviceRunOutput{
        .variable = "VRK_SIM_HOST_WRITES",
        .attach = [&recording](ulmar::DeviceRunOutput::Append append) { recording = std::move(append); }};
    config.machine.host_writes = [&recording](std::uint16_t tile, std::uint32_t host_offset,
                                              std::span<const std::uint8_t> bytes) {
      if (!recording) return;
      append_u32(recording, tile);
      append_u32(recording, host_offset);
      append_u32(recording, static_cast<std::uint32_t>(bytes.size()));
      recording(bytes);
    };
  }
  if (const auto threads = card_threads()) config.machine.threads = *threads;
  Simulator simulator(std::move(config));
  hooks.before_run = [&simulator, &change](const vrk_package::Application& app) {
    std::optional<vrk_package::Application> changed = change ? change(app) : std::nullopt;
    simulator.describe_images(changed ? *changed : app);
    return changed;
  };
  // Nothing here reads the trace: the register accesses of some hundred
  // thousand host phases would only fill memory.
  simulator.set_trace_registers(false);
  const auto installed = simulator.install();
  ulmar::main(ulmar::Teardown::Release, hooks);
}

}  // namespace vrk_sim
