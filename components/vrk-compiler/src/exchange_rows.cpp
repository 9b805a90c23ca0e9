// Builds one multicast group's final rows: chooses the buffer it sends from
// and the buffers it lands in, plans the transfer and patches the addresses.
// Appending the rows to the tiles' programs is left to the composition.

#include <string>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/exchange.hpp"

namespace vrk_compiler::detail {

namespace {

// The buffer a group sends from on its source tile. Data the tile held before
// the phase go out of an earlier receive buffer or the home; data the tile
// only receives in this phase (a relay) go out of this phase's receive buffer.
CompileResult<std::uint32_t> source_address(const PendingGroup& group, std::size_t phase,
                                            const AllocationIndex& index) {
  const IndexedAllocation* same_phase = nullptr;
  const IndexedAllocation* earlier = nullptr;
  const IndexedAllocation* home = nullptr;
  bool staged = false;
  for (const IndexedAllocation& allocation : index.filed(group.tensor, group.source)) {
    if (allocation.staging()) {
      staged = staged || staged_before_phase(index, allocation, phase);
      const std::size_t filled_by = index.filled_by(allocation);
      if (filled_by == phase) {
        if (same_phase == nullptr) same_phase = &allocation;
      } else if (filled_by < phase) {
        const auto [live_from, live_until] = index.lifetime(allocation);
        if (earlier == nullptr && live_from <= phase && phase < live_until) earlier = &allocation;
      }
    } else if (home == nullptr) {
      home = &allocation;  // whatever its lifetime, see available_before_phase
    }
  }
  // available_before_phase, from the walk just made.
  const bool held_before = home != nullptr || staged;
  const IndexedAllocation* const preference[3] = {held_before ? earlier : same_phase, held_before ? home : earlier,
                                                  held_before ? same_phase : home};
  for (const IndexedAllocation* candidate : preference) {
    if (candidate != nullptr) return candidate->address;
  }
  return memory_error(
      fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source));
}

// The destinations and the tensor's allocations both ascend by tile, so one
// walk over the tensor's allocations finds every receive buffer.
CompileResult<void> destination_addresses(const PendingGroup& group, std::size_t phase, const AllocationIndex& index,
                                          std::vector<std::uint32_t>& addresses) {
  const std::span<const IndexedAllocation> filed = index.filed(group.tensor);
  addresses.clear();
  auto at = filed.begin();
  for (std::uint16_t destination : group.destinations) {
    while (at != filed.end() && at->tile < destination) ++at;
    const IndexedAllocation* buffer = nullptr;
    for (; at != filed.end() && at->tile == destination; ++at) {
      if (buffer == nullptr && at->staging() && index.filled_by(*at) == phase) buffer = &*at;
    }
    if (buffer == nullptr) {
      return memory_error(
          fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor.value, destination));
    }
    addresses.push_back(buffer->address);
  }
  return {};
}

std::string debug_words(std::span<const std::uint32_t> words) {
  return vrk_base::debug_list(words, [](std::uint32_t word) { return std::to_string(word); });
}

}  // namespace

void prefetch_group_lookups(std::span<const PendingGroup> groups, std::span<const std::size_t> order, std::size_t at,
                            const AllocationIndex& index) {
  const auto ask = [&](std::size_t position, bool slots) {
    if (position >= order.size()) return;
    const PendingGroup& group = groups[order[position]];
    if (slots) {
      index.prefetch_slot(group.tensor, group.source);
    } else {
      index.prefetch_first(group.tensor, group.source);
    }
  };
  if (at == 0) {
    // The groups before the first ahead of the loop.
    for (std::size_t position = 0; position < 2 * kLookupsAhead; ++position) ask(position, true);
    for (std::size_t position = 0; position < kLookupsAhead; ++position) ask(position, false);
  }
  ask(at + 2 * kLookupsAhead, true);
  ask(at + kLookupsAhead, false);
}

CompileResult<void> lower_group(const PendingGroup& group, std::size_t phase, std::uint32_t schedule_offset,
                                const vrk_exchange::Topology& topology, const AllocationIndex& index, GroupRows& out) {
  if (group.bytes == 0 || group.bytes % 4 != 0) {
    return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor.value));
  }
  const std::uint32_t words = group.bytes / 4;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t source, source_address(group, phase, index));
  VRK_TRY(destination_addresses(group, phase, index, out.destination_addresses));

  vrk_exchange::MulticastPlan& rows = out.rows;
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    VRK_ASSIGN_OR_RETURN(const vrk_exchange::Plan plan,
                         topology.point_to_point(group.source, group.destinations.front(), words));
    VRK_ASSIGN_OR_RETURN(const std::uint16_t source_physical, topology.physical(group.source));
    VRK_ASSIGN_OR_RETURN(const vrk_exchange::Row receiver,
                         vrk_exchange::finalize_point_receiver(plan.receiver, source_physical));
    rows.sender = plan.sender;
    rows.receivers.clear();
    rows.receivers.push_back(receiver);
  } else {
    // Planned from the phase start; the slot's start is applied to every row.
    VRK_TRY(topology.multicast(group.source, group.destinations, words, 0, rows));
    VRK_TRY(vrk_exchange::offset_plan(rows.sender, schedule_offset));
    for (vrk_exchange::Row& row : rows.receivers) VRK_TRY(vrk_exchange::offset_plan(row, schedule_offset));
  }

  VRK_TRY(vrk_exchange::patch_sender_address(rows.sender, source));
  for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
    VRK_TRY(vrk_exchange::patch_receiver_address(rows.receivers[i], out.destination_addresses[i]));
  }

  VRK_DEBUG("vrk_compiler", "lowered multicast rows", {"source", group.source},
            {"destinations", vrk_base::log::display(vrk_base::debug_list(
                                 group.destinations, [](std::uint16_t t) { return std::to_string(t); }))},
            {"destination_addresses", vrk_base::log::display(debug_words(out.destination_addresses))},
            {"sender", vrk_base::log::display(debug_words(rows.sender))},
            {"receivers", vrk_base::log::display(vrk_base::debug_list(
                              rows.receivers, [](const vrk_exchange::Row& row) { return debug_words(row); }))});
  return {};
}

}  // namespace vrk_compiler::detail
