#pragma once

// The stages of the exchange lowering, in the order lower_exchanges_with_index
// runs them for each exchange phase.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler::detail {

// The transfers of one phase that share (source tile, tensor, bytes). The
// destinations lie in their phase's `PhaseGroups`.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;
  std::span<const std::uint16_t> destinations{};  // ascending, no duplicates
};

// The groups of one phase and the list their destinations lie in: one list
// for the phase rather than one per group, of which a full-size build has
// hundreds of thousands.
struct PhaseGroups {
  std::vector<PendingGroup> groups;
  std::vector<std::uint16_t> destinations;
};

// One exchange phase's tile programs, side by side: the tiles that take part
// ascending in `tiles`, and tiles[i]'s program at words[starts[i] ..
// starts[i + 1]). One flat list per phase rather than a list per tile: the
// per-tile lowering keeps `words` as its row store, as it is.
struct ComposedPhase {
  std::size_t phase = 0;
  ExchangeCost cost{};
  bool has_epoch = false;                      // whether the phase has transfers
  std::vector<LoweredExchangeGroup> groups{};  // when asked for, in lowering order
  std::vector<std::uint16_t> tiles{};
  std::vector<std::uint32_t> starts{};
  std::vector<std::uint32_t> words{};

  std::span<const std::uint32_t> program(std::size_t i) const {
    return std::span(words).subspan(starts[i], starts[i + 1] - starts[i]);
  }
};

// Whether a location can send at the start of phase `phase`: a receive buffer
// that an earlier exchange phase filled and that is live at `phase` holds the
// data, or the tile holds a home of the tensor (exchange_staging.cpp). Asks
// nothing of any other phase, so the phases lower independently.
bool available_before_phase(const AllocationIndex& index, TensorTile location, std::size_t phase);

// Whether a receive buffer of `index` holds its data for sending at the start
// of phase `phase`: from the phase after the exchange that fills it (and not
// before its lifetime starts) until its lifetime ends.
bool staged_before_phase(const AllocationIndex& index, const IndexedAllocation& allocation, std::size_t phase);

// Lowers every exchange phase of the schedule, in phase order, and logs the
// "lowered exchange schedule" event; without `keep_groups` the phases hold
// no groups, only the tile programs (exchange_lowering.cpp).
CompileResult<std::vector<ComposedPhase>> lower_exchange_phases(const Schedule& schedule,
                                                                const vrk_exchange::Topology& topology,
                                                                const AllocationIndex& index, bool keep_groups);

// Refuses a transfer naming a tile the topology does not have, before any
// per-tile table is indexed with it (exchange_groups.cpp).
CompileResult<void> check_transfer_tiles(std::size_t phase, std::span<const Transfer> transfers,
                                         std::size_t topology_tiles);

// Merges the transfers into groups in the order their keys first appear.
PhaseGroups group_transfers(std::span<const Transfer> transfers);

// Groups that share a tile, as source or destination; in compressed rows,
// group g's neighbours are neighbours[offsets[g] .. offsets[g + 1]). A phase
// has fewer than 2^32 - 1 groups: the neighbours, tens of millions in the
// densest phases, take 32 bits each.
struct ConflictGraph {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> neighbours;

  std::size_t degree(std::size_t group) const { return offsets[group + 1] - offsets[group]; }
  std::span<const std::uint32_t> adjacent(std::size_t group) const {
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
                                                                 const AllocationIndex& index);

// Asks for the memory that the index lookups of lowering the groups
// `order[at + kLookupsAhead]` and `order[at + 2 * kLookupsAhead]` read (the
// source and every destination of each lie together, by tensor), in two
// steps, so that a loop over `order` that calls this at each `at` finds the
// lookups of its group in cache. Only a hint: no result changes
// (exchange_rows.cpp).
inline constexpr std::size_t kLookupsAhead = 4;
void prefetch_group_lookups(std::span<const PendingGroup> groups, std::span<const std::size_t> order, std::size_t at,
                            const AllocationIndex& index);

// What lowering a group writes, kept from one group to the next so that its
// lists keep their capacity: a phase lowers thousands of groups.
struct GroupRows {
  vrk_exchange::MulticastPlan rows;  // the receivers follow the group's destinations
  std::vector<std::uint32_t> destination_addresses;
};

// Builds a group's final rows for the slot starting at `schedule_offset` into
// `out.rows` (exchange_rows.cpp); `out` is unspecified on failure.
CompileResult<void> lower_group(const PendingGroup& group, std::size_t phase, std::uint32_t schedule_offset,
                                const vrk_exchange::Topology& topology, const AllocationIndex& index, GroupRows& out);

}  // namespace vrk_compiler::detail
