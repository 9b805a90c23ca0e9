// Orders the colour slots of a phase so that a tile forwards data only in a
// slot after the one in which it receives them.
//
// The next slot is always the lowest colour whose groups all have their source
// available. Availability only grows, so each slot keeps a count of its
// groups still waiting, each waiting group is filed under its source location,
// and a location that receives data releases its waiters once: the ordering
// costs one visit per group and per destination. Most phases send only data
// their sources held before the phase; their slots keep colour order at once.

#include <functional>
#include <queue>
#include <string>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "key_numbering.hpp"

namespace vrk_compiler::detail {

CompileResult<std::vector<std::vector<std::size_t>>> order_slots(std::size_t phase,
                                                                 std::span<const PendingGroup> groups,
                                                                 std::vector<std::vector<std::size_t>> slots,
                                                                 const AllocationIndex& index) {
  // The source locations that wait for data of this phase, numbered, with the
  // slot of each waiting group (a slot once per group it has waiting there).
  KeyNumbering<TensorTile, TensorTileHash> waiting_locations;
  std::vector<std::vector<std::size_t>> waiting_slots;
  std::vector<bool> held_before(groups.size(), true);
  std::vector<std::size_t> waiting_groups(slots.size(), 0);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    const std::vector<std::size_t>& slot = slots[s];
    for (std::size_t k = 0; k < slot.size(); ++k) {
      // The sources of the groups ahead, asked for in two steps as
      // prefetch_group_lookups does.
      if (const std::size_t ahead = k + 2 * kLookupsAhead; ahead < slot.size())
        index.prefetch_slot(groups[slot[ahead]].tensor, groups[slot[ahead]].source);
      if (const std::size_t ahead = k + kLookupsAhead; ahead < slot.size())
        index.prefetch_first(groups[slot[ahead]].tensor, groups[slot[ahead]].source);
      const std::size_t g = slot[k];
      const TensorTile source{groups[g].tensor, groups[g].source};
      if (available_before_phase(index, source, phase)) continue;
      held_before[g] = false;
      ++waiting_groups[s];
      const auto [location, inserted] = waiting_locations.insert(source);
      if (inserted) waiting_slots.emplace_back();
      waiting_slots[location].push_back(s);
    }
  }
  if (waiting_locations.size() == 0) return slots;

  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (waiting_groups[s] == 0) ready.push(s);
  }
  std::vector<bool> received(waiting_locations.size(), false);
  const auto available = [&](std::size_t g) {
    return held_before[g] || received[*waiting_locations.find(TensorTile{groups[g].tensor, groups[g].source})];
  };

  std::vector<bool> done(slots.size(), false);
  std::vector<std::vector<std::size_t>> epoch_groups;
  epoch_groups.reserve(slots.size());
  while (epoch_groups.size() < slots.size()) {
    if (ready.empty()) {
      std::string missing;
      for (std::size_t s = 0; s < slots.size(); ++s) {
        if (done[s]) continue;
        for (std::size_t g : slots[s]) {
          if (available(g)) continue;
          if (!missing.empty()) missing += ", ";
          missing += fmt::format("tensor {} on tile {}", groups[g].tensor.value, groups[g].source);
        }
      }
      return graph_error(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                     phase, missing));
    }
    const std::size_t s = ready.top();
    ready.pop();
    done[s] = true;
    for (std::size_t g : slots[s]) {
      for (std::uint16_t destination : groups[g].destinations) {
        const std::optional<std::size_t> location = waiting_locations.find(TensorTile{groups[g].tensor, destination});
        if (!location || received[*location]) continue;
        received[*location] = true;
        for (std::size_t waiter : waiting_slots[*location]) {
          if (--waiting_groups[waiter] == 0) ready.push(waiter);
        }
      }
    }
    epoch_groups.push_back(std::move(slots[s]));
  }
  return epoch_groups;
}

}  // namespace vrk_compiler::detail
