// Orders the colour slots of a phase so that a tile forwards data only in a
// slot after the one in which it receives them.
//
// The next slot is always the lowest colour whose groups all have their source
// available. Availability only grows, so each slot keeps a count of its
// groups still waiting, each waiting group is filed under its source location,
// and a location that receives data releases its waiters once: the ordering
// costs one visit per group and per destination.

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "exchange_stages.hpp"

namespace vrk_compiler::detail {

CompileResult<std::vector<std::vector<std::size_t>>> order_slots(std::size_t phase,
                                                                 std::span<const PendingGroup> groups,
                                                                 std::vector<std::vector<std::size_t>> slots,
                                                                 const StagingAvailability& staging,
                                                                 const AllocationIndex& index) {
  std::unordered_set<TensorTile, TensorTileHash> received;
  auto available = [&](const PendingGroup& group) {
    const TensorTile source{group.tensor, group.source};
    return received.contains(source) || available_before_phase(staging, index, source);
  };

  std::vector<std::size_t> waiting_groups(slots.size(), 0);
  std::unordered_map<TensorTile, std::vector<std::size_t>, TensorTileHash> waiting_slots;
  std::set<std::size_t> ready;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    for (std::size_t g : slots[s]) {
      if (available(groups[g])) continue;
      ++waiting_groups[s];
      waiting_slots[TensorTile{groups[g].tensor, groups[g].source}].push_back(s);
    }
    if (waiting_groups[s] == 0) ready.insert(s);
  }

  std::vector<bool> done(slots.size(), false);
  std::vector<std::vector<std::size_t>> epoch_groups;
  epoch_groups.reserve(slots.size());
  while (epoch_groups.size() < slots.size()) {
    if (ready.empty()) {
      std::string missing;
      for (std::size_t s = 0; s < slots.size(); ++s) {
        if (done[s]) continue;
        for (std::size_t g : slots[s]) {
          if (available(groups[g])) continue;
          if (!missing.empty()) missing += ", ";
          missing += fmt::format("tensor {} on tile {}", groups[g].tensor.value, groups[g].source);
        }
      }
      return graph_error(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                     phase, missing));
    }
    const std::size_t s = *ready.begin();
    ready.erase(ready.begin());
    done[s] = true;
    for (std::size_t g : slots[s]) {
      for (std::uint16_t destination : groups[g].destinations) {
        const TensorTile location{groups[g].tensor, destination};
        if (!received.insert(location).second) continue;
        auto it = waiting_slots.find(location);
        if (it == waiting_slots.end()) continue;
        for (std::size_t waiter : it->second) {
          if (--waiting_groups[waiter] == 0) ready.insert(waiter);
        }
        waiting_slots.erase(it);
      }
    }
    epoch_groups.push_back(std::move(slots[s]));
  }
  return epoch_groups;
}

}  // namespace vrk_compiler::detail
