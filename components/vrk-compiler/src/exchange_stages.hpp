#pragma once

// The stages of the exchange lowering, in the order lower_exchanges_with_index
// runs them for each exchange phase.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler::detail {

// The transfers of one phase that share (source tile, tensor, bytes).
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations{};  // ascending, no duplicates
};

// Tracks, phase by phase, which (tensor, tile) locations hold data that an
// earlier exchange phase staged and that is still live (exchange_staging.cpp).
class StagingAvailability {
 public:
  explicit StagingAvailability(const Schedule& schedule);

  // Moves to phase `phase`; phases are entered in order, each once.
  CompileResult<void> enter_phase(std::size_t phase);

  bool contains(TensorTile location) const { return counts_.contains(location); }

 private:
  std::vector<std::vector<TensorTile>> additions_;
  std::vector<std::vector<TensorTile>> removals_;
  // A location stays available while any of its staging buffers is.
  std::unordered_map<TensorTile, std::size_t, TensorTileHash> counts_;
};

// Whether a location can send at the start of a phase: staged by an earlier
// phase and live now, or holding a home of the tensor on that tile.
bool available_before_phase(const StagingAvailability& staging, const AllocationIndex& index,
                            TensorTile location);

// Refuses a transfer naming a tile the topology does not have, before any
// per-tile table is indexed with it (exchange_groups.cpp).
CompileResult<void> check_transfer_tiles(std::size_t phase, std::span<const Transfer> transfers,
                                         std::size_t topology_tiles);

// Merges the transfers into groups in the order their keys first appear.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// Groups that share a tile, as source or destination; in compressed rows,
// group g's neighbours are neighbours[offsets[g] .. offsets[g + 1]).
struct ConflictGraph {
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> neighbours;

  std::size_t degree(std::size_t group) const { return offsets[group + 1] - offsets[group]; }
  std::span<const std::size_t> adjacent(std::size_t group) const {
    return std::span(neighbours).subspan(offsets[group], degree(group));
  }
};

ConflictGraph build_conflict_graph(std::span<const PendingGroup> groups, std::size_t topology_tiles);

// Saturation-first colouring; the groups of each colour slot in group order
// (exchange_coloring.cpp).
CompileResult<std::vector<std::vector<std::size_t>>> color_groups(std::span<const PendingGroup> groups,
                                                                  const ConflictGraph& graph);

// Orders the slots so that a group runs only after its source location has
// received the data (exchange_slots.cpp).
CompileResult<std::vector<std::vector<std::size_t>>> order_slots(std::size_t phase,
                                                                 std::span<const PendingGroup> groups,
                                                                 std::vector<std::vector<std::size_t>> slots,
                                                                 const StagingAvailability& staging,
                                                                 const AllocationIndex& index);

// Builds a group's final rows for the slot starting at `schedule_offset`
// (exchange_rows.cpp).
CompileResult<LoweredExchangeGroup> lower_group(const PendingGroup& group, std::size_t phase,
                                                std::uint32_t schedule_offset,
                                                const vrk_exchange::Topology& topology,
                                                const AllocationIndex& index,
                                                const StagingAvailability& staging);

}  // namespace vrk_compiler::detail
