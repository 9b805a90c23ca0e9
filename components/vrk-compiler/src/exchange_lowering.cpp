// Lowers every exchange phase of a schedule into statically timed per-tile
// programs: group the transfers, colour the groups that share a tile apart,
// order the colour slots by data dependency, then lay the slots one after the
// other in time on every tile and close all programs at the phase's horizon.

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/plan_builder.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_parallel/scratch.hpp"

namespace vrk_compiler {

namespace {

std::string debug_tile_rows(const detail::ComposedPhase& composed) {
  std::string out = "{";
  for (std::size_t i = 0; i < composed.tiles.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", composed.tiles[i],
                       vrk_base::debug_list(composed.program(i), [](std::uint32_t w) { return std::to_string(w); }));
  }
  return out + "}";
}

// Lays the ordered slots out in time: each slot starts one cycle after the
// previous slots' horizon, and every tile's program ends at the final one.
CompileResult<detail::ComposedPhase> compose_phase(std::size_t phase, std::span<const detail::PendingGroup> groups,
                                                   const std::vector<std::vector<std::size_t>>& epoch_groups,
                                                   const vrk_exchange::Topology& topology, const AllocationIndex& index,
                                                   bool keep_groups) {
  // A builder for each tile, found by tile; `tiles` lists those taking part.
  // Each thread keeps its builders from phase to phase: a phase touches over
  // a thousand tiles, and fresh builders would grow their words anew in every
  // one. A builder is reset when its tile first takes part, so a phase that
  // failed leaves nothing behind for the next.
  const vrk_parallel::Scratch<std::vector<vrk_exchange::PlanProgramBuilder>> builders_lease;
  std::vector<vrk_exchange::PlanProgramBuilder>& builders = *builders_lease;
  if (builders.size() < topology.tile_count()) builders.resize(topology.tile_count());
  std::vector<bool> taking_part(topology.tile_count());
  detail::ComposedPhase composed{.phase = phase, .has_epoch = !epoch_groups.empty()};
  std::vector<std::uint16_t>& tiles = composed.tiles;
  const auto builder = [&](std::uint16_t tile) -> vrk_exchange::PlanProgramBuilder& {
    if (!taking_part[tile]) {
      taking_part[tile] = true;
      builders[tile].reset();
      tiles.push_back(tile);
    }
    return builders[tile];
  };

  ExchangeCost& cost = composed.cost;
  cost.launches = epoch_groups.empty() ? 0 : 1;
  detail::GroupRows lowered;
  std::uint32_t horizon = 0;
  for (const std::vector<std::size_t>& slot : epoch_groups) {
    // A horizon too large for the next offset saturates; offset_plan refuses
    // any offset above one delay word.
    const std::uint32_t schedule_offset =
        horizon == 0 ? 0 : vrk_base::checked_add(horizon, std::uint32_t{1}).value_or(UINT32_MAX);
    std::uint32_t slot_horizon = horizon;
    for (std::size_t k = 0; k < slot.size(); ++k) {
      detail::prefetch_group_lookups(groups, slot, k, index);
      const detail::PendingGroup& group = groups[slot[k]];
      VRK_TRY(detail::lower_group(group, phase, schedule_offset, topology, index, lowered));
      // A row is timed from the phase start, so the program it ends takes
      // the row's cycles: the group is done when the last of them is.
      const auto append = [&](std::uint16_t tile, const vrk_exchange::Row& row) -> CompileResult<void> {
        vrk_exchange::PlanProgramBuilder& program = builder(tile);
        VRK_TRY(program.append_scheduled_row(row));
        slot_horizon = std::max(slot_horizon, program.event_cycles());
        return {};
      };
      VRK_TRY(append(group.source, lowered.rows.sender));
      for (std::size_t d = 0; d < group.destinations.size(); ++d) {
        VRK_TRY(append(group.destinations[d], lowered.rows.receivers[d]));
      }
      cost.payload_words += group.bytes / 4;
      if (keep_groups) {
        composed.groups.push_back(LoweredExchangeGroup{
            group.source, std::vector<std::uint16_t>(group.destinations.begin(), group.destinations.end()),
            group.tensor, group.bytes, ExchangeAddressing::Absolute, lowered.rows.sender, lowered.rows.receivers});
      }
    }
    horizon = slot_horizon;
  }

  cost.estimated_cycles = horizon;
  std::ranges::sort(tiles);
  // The programs are sized first, so that the phase's list is allocated at
  // its size (it lasts as long as the lowered programs), then closed into it.
  composed.starts.reserve(tiles.size() + 1);
  composed.starts.push_back(0);
  for (const std::uint16_t tile : tiles) {
    VRK_ASSIGN_OR_RETURN(const std::size_t size, builders[tile].finished_size(horizon));
    composed.starts.push_back(static_cast<std::uint32_t>(composed.starts.back() + size));
  }
  composed.words.reserve(composed.starts.back());
  for (const std::uint16_t tile : tiles) VRK_TRY(builders[tile].finish_into(horizon, composed.words));
  VRK_DEBUG("vrk_compiler", "composed exchange programs", {"horizon", horizon},
            {"tile_rows", vrk_base::log::display(debug_tile_rows(composed))});
  return composed;
}

CompileResult<detail::ComposedPhase> lower_exchange_phase(std::size_t phase, std::span<const Transfer> transfers,
                                                          const vrk_exchange::Topology& topology,
                                                          const AllocationIndex& index, bool keep_groups) {
  VRK_TRY(validate_transfers(transfers));
  VRK_TRY(detail::check_transfer_tiles(phase, transfers, topology.tile_count()));
  const detail::PhaseGroups phase_groups = detail::group_transfers(transfers);
  const std::span<const detail::PendingGroup> groups = phase_groups.groups;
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
CompileResult<std::vector<ComposedPhase>> lower_exchange_phases(const Schedule& schedule,
                                                                const vrk_exchange::Topology& topology,
                                                                const AllocationIndex& index, bool keep_groups) {
  if (topology.tile_count() < schedule.tile_count) return graph_error("exchange topology has too few tiles");
  std::vector<std::size_t> exchange_phases;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].is_exchange()) exchange_phases.push_back(p);
  }

  // Results stay in their slots (never in a moved-from local): g++ 12 misreads
  // the destruction of a moved-from local `std::expected`.
  std::vector<std::optional<CompileResult<ComposedPhase>>> results(exchange_phases.size());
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
    vrk_parallel::for_each_range(0, exchange_phases.size(), {.grain = 1, .exact = true},
                                 [&](vrk_parallel::Range range) {
                                   for (std::size_t i = range.begin(); i != range.end(); ++i) lower_one(i);
                                 });
  }

  std::vector<ComposedPhase> lowered;
  lowered.reserve(exchange_phases.size());
  std::uint64_t launches = 0;
  for (std::optional<CompileResult<ComposedPhase>>& result : results) {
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
  VRK_ASSIGN_OR_RETURN(std::vector<detail::ComposedPhase> composed,
                       detail::lower_exchange_phases(*this, topology, allocation_index, true));
  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(composed.size());
  for (detail::ComposedPhase& phase : composed) {
    LoweredExchangePhase& record = lowered.emplace_back(LoweredExchangePhase{phase.phase, {}, phase.cost});
    if (!phase.has_epoch) continue;
    LoweredExchangeEpoch& epoch = record.epochs.emplace_back();
    epoch.groups = std::move(phase.groups);
    epoch.cost = phase.cost;
    for (std::size_t i = 0; i < phase.tiles.size(); ++i) {
      const std::span<const std::uint32_t> program = phase.program(i);
      epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), phase.tiles[i],
                                   std::vector<std::uint32_t>(program.begin(), program.end()));
    }
  }
  return lowered;
}

}  // namespace vrk_compiler
