// The package's static host exchange: transfers of every host binding,
// staging of host-to-tile transfers that end above the host exchange
// window, and the "initialize" and "graph" calls.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>

#include "package_stages.hpp"
#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/host_packet.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

namespace {

bool is_staged(const StaticHostTransfer& transfer) {
  return std::uint64_t{transfer.tile_address} + transfer.bytes > kHostToTileLimit;
}

// Before each host phase its active tiles copy the phase's packet words to
// [0x50000, 0x50180) and send them while the host's data arrive: data put
// there in place may cover none of their own phase's packet words (the host
// writes each packet's data once its header is sent, before the later
// headers go out), and an earlier phase's data would be overwritten by a
// later phase's copy.
Result<void> check_packet_area(std::span<const StaticHostTransfer> transfers) {
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const StaticHostTransfer& transfer = transfers[i];
    if (transfer.direction != HostDirection::ToTile) continue;
    const std::uint64_t end = std::uint64_t{transfer.tile_address} + transfer.bytes;
    if (transfer.tile_address >= kHostPacketAreaEnd || end <= kHostPacketAreaBase) continue;
    const bool overwritten = std::any_of(transfers.begin() + static_cast<std::ptrdiff_t>(i) + 1, transfers.end(),
                                         [&](const StaticHostTransfer& later) {
                                           return host_phase_is_active(transfer.physical_tile, later);
                                         });
    if (overwritten)
      return vrk_base::failure(
          fmt::format("host transfer to physical tile {} at 0x{:x}..0x{:x} overlaps the host packet area",
                      transfer.physical_tile, transfer.tile_address, end));
    VRK_ASSIGN_OR_RETURN(const HostPhaseProgram own,
                         host_phase_instructions(transfer.physical_tile, transfer, kHostPacketAddress));
    VRK_ASSIGN_OR_RETURN(const std::uint32_t packets, host_packet_destination(transfer.physical_tile, transfer));
    const std::uint64_t packets_end = packets + 4 * std::uint64_t{(own.packet_words ? own.packet_words->size() : 0)};
    if (transfer.tile_address < packets_end && packets < end)
      return vrk_base::failure(
          fmt::format("host transfer to physical tile {} at 0x{:x}..0x{:x} overlaps the packet words of its "
                      "own host phase at 0x{:x}..0x{:x}",
                      transfer.physical_tile, transfer.tile_address, end, packets, packets_end));
  }
  return {};
}

// Every transfer to a tile must have a packet plan. Tens of thousands at
// full size: they are planned on oneTBB's workers, and the first in order
// without a plan reports its error.
Result<void> check_host_to_tile_plans(std::span<const StaticHostTransfer> transfers) {
  const auto plan = [&](std::size_t i) {
    const StaticHostTransfer& transfer = transfers[i];
    return vrk_exchange::plan_host_to_tile(transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                                           transfer.bytes);
  };
  const std::size_t first_failure =
      vrk_parallel::first_failing_index(transfers.size(), [&](std::size_t i) { return !plan(i); });
  if (first_failure == transfers.size()) return {};
  // Planned again for its error: a plan depends on the transfer alone.
  auto failed = plan(first_failure);
  VRK_ASSERT(!failed.has_value());
  return std::unexpected(vrk_base::Error(std::move(failed).error()));
}

}  // namespace

Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) return 0u;
  const auto twice = vrk_base::checked_mul(transfers, 2u);
  if (!twice) return vrk_base::failure("host phase count overflow");
  return *twice - 1;
}

Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph, std::uint32_t invocations) {
  StaticHostLayout layout;
  if (graph.host_weights.empty() && graph.host_inputs.empty() && graph.host_outputs.empty()) return layout;

  std::uint64_t weight_file_cursor = 0;
  std::uint64_t input_file_cursor = 0;
  std::uint64_t output_file_cursor = 0;
  std::vector<vrk_package::HostSlice> weight_inputs;
  std::vector<vrk_package::HostSlice> call_inputs;
  std::vector<vrk_package::HostSlice> call_outputs;
  VRK_TRY(append_host_bindings(graph.host_weights, HostDirection::ToTile, weight_file_cursor, layout.weights,
                               weight_inputs));
  VRK_TRY(append_host_bindings(graph.host_inputs, HostDirection::ToTile, input_file_cursor, layout.inputs,
                               call_inputs));
  VRK_TRY(append_host_bindings(graph.host_outputs, HostDirection::ToHost, output_file_cursor, layout.outputs,
                               call_outputs));

  // Staging: one slot, the same on every staging tile, as long as the
  // largest staged transfer; the staged phases use it one after another.
  std::uint32_t staging_bytes = 0;
  std::set<std::uint16_t> staging_tiles;
  for (const auto* list : {&layout.weights, &layout.inputs})
    for (const StaticHostTransfer& transfer : *list)
      if (is_staged(transfer)) {
        staging_bytes = std::max(staging_bytes, transfer.bytes);
        staging_tiles.insert(transfer.physical_tile);
      }
  std::optional<std::uint32_t> slot;
  if (staging_bytes != 0) {
    VRK_ASSIGN_OR_RETURN(slot, allocate_low_runtime_range(graph.schedule, staging_bytes, staging_tiles, {}));
  }
  for (auto* list : {&layout.weights, &layout.inputs}) {
    // Failures in the order of planning each transfer once it is staged.
    std::size_t unstaged = list->size();
    for (std::size_t i = 0; i < list->size(); ++i) {
      StaticHostTransfer& transfer = (*list)[i];
      if (!is_staged(transfer)) continue;
      if (!slot) {
        unstaged = i;
        break;
      }
      transfer.copy_destination = transfer.tile_address;
      transfer.tile_address = *slot;
    }
    VRK_TRY(check_host_to_tile_plans(std::span(*list).first(unstaged)));
    if (unstaged != list->size()) return vrk_base::failure("missing host staging allocation");
  }

  std::vector<StaticHostTransfer> all;
  all.reserve(layout.weights.size() + layout.inputs.size() + layout.outputs.size());
  for (const auto* list : {&layout.weights, &layout.inputs, &layout.outputs})
    all.insert(all.end(), list->begin(), list->end());
  VRK_TRY(check_packet_area(all));

  const std::size_t weight_count = layout.weights.size();
  const std::size_t input_count = layout.inputs.size();

  // A call that runs once needs no handshake after its last data phase; a
  // repeated call needs it to start the next invocation.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t graph_transfers,
                       vrk_base::narrow_or_error<std::uint32_t>(input_count + layout.outputs.size()));
  std::uint32_t graph_phases = 0;
  if (invocations == 1) {
    VRK_ASSIGN_OR_RETURN(graph_phases, host_transfer_phase_count(graph_transfers));
  } else {
    const auto twice = vrk_base::checked_mul(graph_transfers, 2u);
    if (!twice) return vrk_base::failure("host graph phase count overflow");
    graph_phases = *twice;
  }

  vrk_package::HostExchange& protocol = layout.protocol;
  if (weight_count != 0) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t weight_transfers, vrk_base::narrow_or_error<std::uint32_t>(weight_count));
    const auto phases = vrk_base::checked_mul(weight_transfers, 2u);
    if (!phases) return vrk_base::failure("host initialization phase count overflow");
    protocol.calls.push_back({"initialize", 0, *phases, std::move(weight_inputs), {}, 1});
  }
  protocol.calls.push_back({"graph", 0, graph_phases, std::move(call_inputs), std::move(call_outputs), invocations});
  protocol.startup_mark = kHostStartupMark;
  protocol.command_page = kHostCommandPage;
  protocol.command_offset = 0;
  protocol.pages = {{kHostCommandPage, kHostPageSize}, {kHostDataPage, kHostPageSize}};
  protocol.attach_order = {kHostCommandPage, kHostDataPage};
  layout.staging_address = slot.value_or(0);
  return layout;
}

}  // namespace vrk_runtime
