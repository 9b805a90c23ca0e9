// Lowers every exchange phase of a schedule into statically timed per-tile
// programs: group the transfers, colour the groups that share a tile apart,
// order the colour slots by data dependency, then lay the slots one after the
// other in time on every tile and close all programs at the phase's horizon.

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/plan_builder.hpp"

namespace vrk_compiler {

namespace {

std::string debug_tile_rows(const std::map<std::uint16_t, std::vector<std::uint32_t>>& tile_rows) {
  std::string out = "{";
  for (const auto& [tile, words] : tile_rows) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", tile, vrk_base::debug_list(words, [](std::uint32_t w) { return std::to_string(w); }));
  }
  return out + "}";
}

// The cycle, from the phase start, at which the group's last participant is done.
CompileResult<std::uint32_t> group_cycles(const LoweredExchangeGroup& group) {
  VRK_ASSIGN_OR_RETURN(std::uint32_t last, vrk_exchange::plan_event_cycles(group.sender));
  for (const vrk_exchange::Row& row : group.receivers) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t cycles, vrk_exchange::plan_event_cycles(row));
    last = std::max(last, cycles);
  }
  return last;
}

// Lays the ordered slots out in time: each slot starts one cycle after the
// previous slots' horizon, and every tile's program ends at the final one.
CompileResult<LoweredExchangePhase> compose_phase(std::size_t phase, std::span<const detail::PendingGroup> groups,
                                                  const std::vector<std::vector<std::size_t>>& epoch_groups,
                                                  const vrk_exchange::Topology& topology,
                                                  const AllocationIndex& index,
                                                  const detail::StagingAvailability& staging) {
  std::map<std::uint16_t, vrk_exchange::PlanProgramBuilder> builders;

  LoweredExchangeEpoch epoch;
  epoch.cost.launches = epoch_groups.empty() ? 0 : 1;
  std::uint32_t horizon = 0;
  for (const std::vector<std::size_t>& slot : epoch_groups) {
    // A horizon too large for the next offset saturates; offset_plan refuses
    // any offset above one delay word.
    const std::uint32_t schedule_offset =
        horizon == 0 ? 0 : vrk_base::checked_add(horizon, std::uint32_t{1}).value_or(UINT32_MAX);
    std::uint32_t slot_horizon = horizon;
    for (std::size_t g : slot) {
      VRK_ASSIGN_OR_RETURN(LoweredExchangeGroup lowered,
                           detail::lower_group(groups[g], phase, schedule_offset, topology, index, staging));
      VRK_TRY(builders[lowered.source_tile].append_scheduled_row(lowered.sender));
      for (std::size_t d = 0; d < lowered.destination_tiles.size(); ++d) {
        VRK_TRY(builders[lowered.destination_tiles[d]].append_scheduled_row(lowered.receivers[d]));
      }
      VRK_ASSIGN_OR_RETURN(const std::uint32_t cycles, group_cycles(lowered));
      slot_horizon = std::max(slot_horizon, cycles);
      epoch.cost.payload_words += lowered.bytes / 4;
      epoch.groups.push_back(std::move(lowered));
    }
    horizon = slot_horizon;
  }

  epoch.cost.estimated_cycles = horizon;
  for (auto& [tile, builder] : builders) {
    VRK_ASSIGN_OR_RETURN(std::vector<std::uint32_t> words, std::move(builder).finish(horizon));
    epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), tile, std::move(words));
  }
  VRK_DEBUG("vrk_compiler", "composed exchange programs", {"horizon", horizon},
            {"tile_rows", vrk_base::log::display(debug_tile_rows(epoch.tile_rows))});

  LoweredExchangePhase record{phase, {}, epoch.cost};
  if (!epoch.groups.empty()) record.epochs.push_back(std::move(epoch));
  return record;
}

CompileResult<LoweredExchangePhase> lower_exchange_phase(std::size_t phase, std::span<const Transfer> transfers,
                                                         const vrk_exchange::Topology& topology,
                                                         const AllocationIndex& index,
                                                         const detail::StagingAvailability& staging) {
  VRK_TRY(validate_transfers(transfers));
  VRK_TRY(detail::check_transfer_tiles(phase, transfers, topology.tile_count()));
  const std::vector<detail::PendingGroup> groups = detail::group_transfers(transfers);
  const detail::ConflictGraph graph = detail::build_conflict_graph(groups, topology.tile_count());
  VRK_ASSIGN_OR_RETURN(auto slots, detail::color_groups(groups, graph));
  VRK_ASSIGN_OR_RETURN(const auto epoch_groups, detail::order_slots(phase, groups, std::move(slots), staging, index));
  return compose_phase(phase, groups, epoch_groups, topology, index, staging);
}

}  // namespace

CompileResult<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const vrk_exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  if (topology.tile_count() < tile_count) return graph_error("exchange topology has too few tiles");
  detail::StagingAvailability staging(*this);
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    VRK_TRY(staging.enter_phase(p));
    const ExchangePhase* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    VRK_ASSIGN_OR_RETURN(LoweredExchangePhase record,
                         lower_exchange_phase(p, exchange->transfers, topology, allocation_index, staging));
    launches += record.cost.launches;
    lowered.push_back(std::move(record));
  }
  VRK_INFO("vrk_compiler", "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches});
  return lowered;
}

}  // namespace vrk_compiler
