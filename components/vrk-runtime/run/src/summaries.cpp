// Diagnostic summaries of a device that misbehaved: the supervisor states
// of the package's tiles and the first words of its host data regions, each
// item read through the tile debug interface. Reads that stop a running
// context resume it afterwards, so a summary leaves the tiles as it found
// them; a failed read becomes part of the text, never an error.

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

#include "driver_forms.hpp"
#include "vrk_base/display.hpp"
#include "vrk_driver/tile_exception.hpp"
#include "vrk_runtime/run/device_run.hpp"

namespace vrk_runtime {
namespace {

using vrk_driver::Device;
using vrk_driver::DriverError;

// Lists are shown by at most this many tiles or entries, except the active
// contexts, which show every active tile.
constexpr std::size_t kListed = 8;
constexpr std::size_t kSourceSlices = 16;
// Worker context whose view of tile memory a read uses when the supervisor
// is inactive.
constexpr std::uint32_t kReadingWorker = 1;

std::string error_item(const DriverError& error) { return fmt::format("error({})", error.message()); }

std::string quoted_list(const std::vector<std::string>& items) {
  return vrk_base::debug_list(items, [](const std::string& item) { return vrk_base::debug_str(item); });
}

std::string number_list(const std::vector<std::uint32_t>& items) {
  return vrk_base::debug_list(items, [](std::uint32_t item) { return std::to_string(item); });
}

// The word at `address`: through the supervisor, or through a worker when
// the supervisor is inactive (state 0).
std::expected<std::uint32_t, DriverError> read_word(const Device& device, std::uint16_t tile,
                                                    std::uint32_t supervisor_state, std::uint32_t address) {
  if (supervisor_state != 0) return device.read_tile_word(tile, address);
  return device.read_tile_word_from_inactive_context(tile, kReadingWorker, address);
}

std::string program_counter_text(const std::expected<std::uint32_t, DriverError>& pc) {
  return pc ? fmt::format("0x{:x}", *pc) : error_item(pc.error());
}

std::string exception_entry(const Device& device, std::uint16_t tile) {
  const auto status = device.read_tile_context_status(tile, 0);
  const auto pc = device.read_tile_program_counter(tile, 0);
  if (!status) return fmt::format("{}:status={},pc={}", tile, error_item(status.error()), program_counter_text(pc));
  return fmt::format("{}:{}@{}", tile, vrk_driver::TileException::from_status(*status).architecture_name(),
                     program_counter_text(pc));
}

std::string milestone_entry(const Device& device, const vrk_package::TileImage& image,
                            const std::expected<std::uint32_t, DriverError>& state) {
  const auto tile = static_cast<std::uint16_t>(image.physical_tile);
  if (!state) return fmt::format("{}:{}", tile, error_item(state.error()));
  // The word after the tile's completion word; wraps like the device's own
  // 32-bit address arithmetic.
  const auto word = read_word(device, tile, *state, image.diagnostic_address + 4u);
  return word ? fmt::format("{}:0x{:x}", tile, *word) : fmt::format("{}:{}", tile, error_item(word.error()));
}

std::string active_contexts_entry(const Device& device, std::uint16_t tile) {
  std::vector<std::uint32_t> states;
  for (std::uint32_t context = 0; context < vrk_driver::kTileContexts; ++context) {
    const auto state = device.tile_context_state(tile, context);
    if (!state) return fmt::format("{}:{}", tile, error_item(state.error()));
    states.push_back(*state);
  }
  std::vector<std::string> workers;
  for (std::uint32_t context = 1; context < vrk_driver::kTileContexts; ++context) {
    if (states[context] != 3) continue;
    const auto status = device.read_tile_worker_status(tile, context);
    const auto pc = device.read_tile_program_counter(tile, context);
    if (status && pc) {
      workers.push_back(fmt::format("c{}:{}@0x{:x}", context,
                                    vrk_driver::TileException::from_status(*status).architecture_name(), *pc));
    } else {
      workers.push_back(fmt::format("c{}:status={},pc={}", context, detail::read_outcome_debug(status), detail::read_outcome_debug(pc)));
    }
  }
  return fmt::format("{}:{}/{}", tile, number_list(states), quoted_list(workers));
}

}  // namespace

std::string supervisor_state_summary(const Device& device, const vrk_package::Application& app) {
  std::vector<std::expected<std::uint32_t, DriverError>> states;
  states.reserve(app.tiles.size());
  std::array<std::size_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> listed;
  std::size_t errors = 0;
  for (const auto& image : app.tiles) {
    const auto tile = static_cast<std::uint16_t>(image.physical_tile);
    states.push_back(device.tile_context_state(tile, 0));
    const auto& state = states.back();
    if (!state) {
      ++errors;
      continue;
    }
    // Two bits: 0 inactive, 1 active, 2 stopped, 3 stopped on an exception.
    const std::uint32_t s = *state & 3u;
    ++counts[s];
    if (listed[s].size() < kListed) listed[s].push_back(tile);
  }

  std::vector<std::string> exceptions;
  for (std::size_t i = 0; i < app.tiles.size() && exceptions.size() < kListed; ++i) {
    if (states[i] && (*states[i] & 3u) == 3) {
      exceptions.push_back(exception_entry(device, static_cast<std::uint16_t>(app.tiles[i].physical_tile)));
    }
  }

  std::vector<std::string> active;
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    if (states[i] && (*states[i] & 3u) == 1) {
      active.push_back(active_contexts_entry(device, static_cast<std::uint16_t>(app.tiles[i].physical_tile)));
    }
  }

  std::vector<std::string> milestones;
  for (std::size_t i = 0; i < app.tiles.size() && i < kListed; ++i) {
    milestones.push_back(milestone_entry(device, app.tiles[i], states[i]));
  }

  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={}, active_contexts={}, milestones={}",
      counts[0], number_list(listed[0]), counts[1], number_list(listed[1]), counts[2], number_list(listed[2]),
      counts[3], number_list(listed[3]), errors, quoted_list(exceptions), quoted_list(active), quoted_list(milestones));
}

std::string host_source_summary(const Device& device, const vrk_package::Application& app) {
  std::vector<std::string> entries;
  for (const auto* list : {&app.inputs, &app.outputs}) {
    for (const vrk_package::Binding& binding : *list) {
      if (binding.name == "runtime-completion") continue;
      for (const vrk_package::RegionSlice& slice : binding.slices) {
        if (entries.size() == kSourceSlices) break;
        const auto tile = static_cast<std::uint16_t>(slice.tile);
        const auto state = device.tile_context_state(tile, 0);
        const auto word = state ? read_word(device, tile, *state, slice.tile_address)
                                : std::expected<std::uint32_t, DriverError>(std::unexpected(state.error()));
        entries.push_back(fmt::format("{}@{}:{:#x}={}", binding.name, tile, slice.tile_address,
                                      word ? fmt::format("0x{:08x}", *word) : error_item(word.error())));
      }
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

vrk_base::Error generated_call_error(const Device& device, const vrk_package::Application& app,
                                     const vrk_package::HostCall& call, const DriverError& error) {
  std::string states = supervisor_state_summary(device, app);
  std::string sources = host_source_summary(device, app);
  return vrk_base::Error(fmt::format("generated host call {}: {}; supervisor states: {}; device outputs: {}", call.name,
                                     error.message(), states, sources),
                         error.source_chain());
}

}  // namespace vrk_runtime
