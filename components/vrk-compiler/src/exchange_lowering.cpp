// Lowers every exchange phase of a schedule into statically timed per-tile
// programs: group the transfers, colour the groups that share a tile apart,
// order the colour slots by data dependency, then lay the slots one after the
// other in time on every tile and close all programs at the phase's horizon.

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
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

// Lays the ordered slots out in time: each slot starts one cycle after the
// previous slots' horizon, and every tile's program ends at the final one.
CompileResult<LoweredExchangePhase> compose_phase(std::size_t phase, std::span<const detail::PendingGroup> groups,
                                                  const std::vector<std::vector<std::size_t>>& epoch_groups,
                                                  const vrk_exchange::Topology& topology,
                                                  const AllocationIndex& index, bool keep_groups) {
  // A builder for each tile that takes part, found by tile; `tiles` lists them.
  std::vector<std::optional<vrk_exchange::PlanProgramBuilder>> builders(topology.tile_count());
  std::vector<std::uint16_t> tiles;
  const auto builder = [&](std::uint16_t tile) -> vrk_exchange::PlanProgramBuilder& {
    std::optional<vrk_exchange::PlanProgramBuilder>& slot = builders[tile];
    if (!slot) {
      slot.emplace();
      tiles.push_back(tile);
    }
    return *slot;
  };

  LoweredExchangeEpoch epoch;
  epoch.cost.launches = epoch_groups.empty() ? 0 : 1;
  std::uint32_t horizon = 0;
  for (const std::vector<std::size_t>& slot : epoch_groups) {
    // A horizon too large for the next offset saturates; offset_plan refuses
    // any offset above one delay word.
    const std::uint32_t schedule_offset =
        horizon == 0 ? 0 : vrk_base::checked_add(horizon, std::uint32_t{1}).value_or(UINT32_MAX);
    std::uint32_t slot_horizon = horizon;
    for (std::size_t k = 0; k < slot.size(); ++k) {
      detail::prefetch_group_lookups(groups, slot, k, index);
      const std::size_t g = slot[k];
      VRK_ASSIGN_OR_RETURN(LoweredExchangeGroup lowered,
                           detail::lower_group(groups[g], phase, schedule_offset, topology, index));
      // A row is timed from the phase start, so the program it ends takes
      // the row's cycles: the group is done when the last of them is.
      const auto append = [&](std::uint16_t tile, const vrk_exchange::Row& row) -> CompileResult<void> {
        vrk_exchange::PlanProgramBuilder& program = builder(tile);
        VRK_TRY(program.append_scheduled_row(row));
        slot_horizon = std::max(slot_horizon, program.event_cycles());
        return {};
      };
      VRK_TRY(append(lowered.source_tile, lowered.sender));
      const std::vector<std::uint16_t>& destinations = groups[g].destinations;
      for (std::size_t d = 0; d < destinations.size(); ++d) VRK_TRY(append(destinations[d], lowered.receivers[d]));
      epoch.cost.payload_words += lowered.bytes / 4;
      if (keep_groups) {
        lowered.destination_tiles = destinations;
        epoch.groups.push_back(std::move(lowered));
      }
    }
    horizon = slot_horizon;
  }

  epoch.cost.estimated_cycles = horizon;
  std::ranges::sort(tiles);
  for (std::uint16_t tile : tiles) {
    VRK_ASSIGN_OR_RETURN(std::vector<std::uint32_t> words, std::move(*builders[tile]).finish(horizon));
    epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), tile, std::move(words));
  }
  VRK_DEBUG("vrk_compiler", "composed exchange programs", {"horizon", horizon},
            {"tile_rows", vrk_base::log::display(debug_tile_rows(epoch.tile_rows))});

  LoweredExchangePhase record{phase, {}, epoch.cost};
  if (!epoch_groups.empty()) record.epochs.push_back(std::move(epoch));
  return record;
}

CompileResult<LoweredExchangePhase> lower_exchange_phase(std::size_t phase, std::span<const Transfer> transfers,
                                                         const vrk_exchange::Topology& topology,
                                                         const AllocationIndex& index, bool keep_groups) {
  VRK_TRY(validate_transfers(transfers));
  VRK_TRY(detail::check_transfer_tiles(phase, transfers, topology.tile_count()));
  const std::vector<detail::PendingGroup> groups = detail::group_transfers(transfers);
  const detail::ConflictGraph graph = detail::build_conflict_graph(groups, topology.tile_count());
  VRK_ASSIGN_OR_RETURN(auto slots, detail::color_groups(groups, graph));
  VRK_ASSIGN_OR_RETURN(const auto epoch_groups, detail::order_slots(phase, groups, std::move(slots), index));
  return compose_phase(phase, groups, epoch_groups, topology, index, keep_groups);
}

}  // namespace

namespace detail {

// The phases share nothing but read-only inputs, so they lower on oneTBB's
// workers, each into its own slot. With debug events on they lower one after
// the other, so that the events come in phase order and on the caller's
// thread.
CompileResult<std::vector<LoweredExchangePhase>> lower_exchange_phases(const Schedule& schedule,
                                                                       const vrk_exchange::Topology& topology,
                                                                       const AllocationIndex& index,
                                                                       bool keep_groups) {
  if (topology.tile_count() < schedule.tile_count) return graph_error("exchange topology has too few tiles");
  std::vector<std::size_t> exchange_phases;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].is_exchange()) exchange_phases.push_back(p);
  }

  // Results stay in their slots (never in a moved-from local): g++ 12 misreads
  // the destruction of a moved-from local `std::expected`.
  std::vector<std::optional<CompileResult<LoweredExchangePhase>>> results(exchange_phases.size());
  // Phases above the lowest failure found so far are skipped: only the first
  // failure in phase order is reported.
  std::atomic<std::size_t> first_failure = exchange_phases.size();
  const auto lower_one = [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    const std::size_t p = exchange_phases[i];
    results[i].emplace(lower_exchange_phase(p, schedule.phases[p].exchange()->transfers, topology, index, keep_groups));
    if (!*results[i]) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
  };
  if (vrk_base::log::enabled(vrk_base::log::Level::Debug, "vrk_compiler")) {
    for (std::size_t i = 0; i < exchange_phases.size() && first_failure.load() == exchange_phases.size(); ++i) {
      lower_one(i);
    }
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, exchange_phases.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) lower_one(i);
                      },
                      tbb::simple_partitioner());
  }

  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(exchange_phases.size());
  std::uint64_t launches = 0;
  for (std::optional<CompileResult<LoweredExchangePhase>>& result : results) {
    // A skipped phase lies after a failed one, which returns first.
    VRK_ASSERT(result.has_value());
    if (!*result) return std::unexpected(std::move(result->error()));
    launches += (*result)->cost.launches;
    lowered.push_back(std::move(**result));
  }
  VRK_INFO("vrk_compiler", "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches});
  return lowered;
}

}  // namespace detail

CompileResult<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const vrk_exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  return detail::lower_exchange_phases(*this, topology, allocation_index, true);
}

}  // namespace vrk_compiler
