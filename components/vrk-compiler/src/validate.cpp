// The allocation check of a finished schedule: every allocation lies on a
// tile of the schedule without passing 32 bits, every alias is backed by its
// source's home, and no two allocations live at the same phase overlap on
// one tile (a sweep over lifetime events per tile, keeping the live ranges
// ordered by address); aliases find their sources through the schedule's
// tensor index.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache_state.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

namespace {

std::uint32_t saturated_end(const Allocation& a) {
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

// "0x{address}..0x{end}@{from}..{until} {kind}"
std::string describe(const Allocation& a) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {}", a.address, saturated_end(a), a.live_from, a.live_until,
                     a.kind.debug());
}

// The first three commands that write or read `tensor`, as "phase:operation:role".
std::string usage(const Schedule& schedule, TensorId tensor) {
  std::vector<std::string> uses;
  for (std::size_t p = 0; p < schedule.phases.size() && uses.size() < 3; ++p) {
    const ComputePhase* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (uses.size() == 3) break;
      if (command.output == tensor ||
          std::find(command.inputs.begin(), command.inputs.end(), tensor) != command.inputs.end()) {
        uses.push_back(fmt::format("{}:{}:{}", p, command.specialization.operation.view(),
                                   command.specialization.role.view()));
      }
    }
  }
  return fmt::format("{}", fmt::join(uses, ", "));
}

// Home-like (Home and HomeAlias) allocations of one (tensor, tile) in
// ascending index order, from the schedule's tensor index (whose chains run
// newest first).
void home_like_of(const detail::TensorAllocationCache& tensors, std::span<const Allocation> list, TensorTile key,
                  std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t i = tensors.newest(key.tensor); i != detail::TensorAllocationCache::kNone; i = tensors.previous[i]) {
    if (list[i].tile == key.tile && list[i].kind.has_home_address()) out.push_back(i);
  }
  std::reverse(out.begin(), out.end());
}

struct Event {
  std::size_t phase;
  bool starts;
  std::size_t index;
};

}  // namespace

CompileResult<void> Schedule::validate_allocations() const {
  const std::span<const Allocation> list = allocations;
  // Only aliases consult the schedule's tensor index, brought up to date at
  // the first alias.
  detail::TensorAllocationCache& tensors = identity.caches().tensors;
  std::unique_lock<std::mutex> tensors_lock;
  std::vector<std::size_t> homes;

  std::vector<std::size_t> per_tile_count(tile_count, 0);
  std::vector<std::size_t> swept;  // indices of Home and ExchangeStaging allocations that take part in the sweep
  swept.reserve(list.size());

  for (std::size_t i = 0; i < list.size(); ++i) {
    const Allocation& a = list[i];
    if (a.tile >= tile_count) {
      return memory_error(fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                                      a.tensor.value, a.tile, tile_count));
    }
    if (std::uint64_t{a.address} + a.size > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error(fmt::format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile));
    }
    if (a.size == 0 || a.live_from >= a.live_until) continue;
    if (!a.kind.is_home_alias()) {
      swept.push_back(i);
      ++per_tile_count[a.tile];
      continue;
    }

    if (!tensors_lock.owns_lock()) {
      tensors_lock = detail::lock_cache(tensors.mutex);
      tensors.update(allocations);
    }
    const TensorId source = a.kind.source();
    const std::uint32_t alias_end = a.address + a.size;
    home_like_of(tensors, list, TensorTile{source, a.tile}, homes);
    const bool backed = std::ranges::any_of(homes, [&](std::size_t c) {
      const Allocation& candidate = list[c];
      return candidate.address <= a.address && alias_end <= saturated_end(candidate) &&
             candidate.live_from <= a.live_from && a.live_until <= candidate.live_until;
    });
    if (backed) continue;

    std::vector<std::string> local;
    for (std::size_t c : homes) local.push_back(describe(list[c]));
    std::vector<std::string> global;
    for (const Allocation& other : list) {
      if (other.tensor == source) global.push_back(fmt::format("tile{}:{}", other.tile, describe(other)));
    }
    return memory_error(fmt::format(
        "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} (local: {}; global: {})",
        a.tensor.value, a.address, alias_end, a.live_from, a.live_until, a.tile, source.value,
        fmt::join(local, ", "), fmt::join(global, ", ")));
  }

  // Group the swept allocations by tile (counting sort keeps index order).
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
  for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] = tile_start[t] + per_tile_count[t];
  std::vector<std::size_t> by_tile(swept.size());
  {
    std::vector<std::size_t> fill(tile_start.begin(), tile_start.end() - 1);
    for (std::size_t i : swept) by_tile[fill[list[i].tile]++] = i;
  }

  std::vector<Event> events;
  // The live allocations of the tile ordered by (address, index): a sorted
  // vector, which at a few hundred live allocations per tile costs less than
  // a tree node per event.
  std::vector<std::pair<std::uint32_t, std::size_t>> active;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    events.clear();
    active.clear();
    for (std::size_t k = tile_start[tile]; k < tile_start[tile + 1]; ++k) {
      const std::size_t i = by_tile[k];
      events.push_back(Event{list[i].live_from, true, i});
      if (list[i].live_until != kOpenLifetime) events.push_back(Event{list[i].live_until, false, i});
    }
    // At one phase every ending allocation leaves before a starting one
    // enters; equal (phase, starts) keys go in allocation order so that the
    // reported pair never depends on how the sort breaks ties.
    std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
      if (x.phase != y.phase) return x.phase < y.phase;
      if (x.starts != y.starts) return !x.starts;
      return x.index < y.index;
    });

    for (const Event& event : events) {
      const Allocation& a = list[event.index];
      const std::pair<std::uint32_t, std::size_t> key{a.address, event.index};
      auto next = std::lower_bound(active.begin(), active.end(), key);
      if (!event.starts) {
        if (next != active.end() && *next == key) active.erase(next);
        continue;
      }
      std::optional<std::size_t> conflict;
      if (next != active.begin()) {
        auto previous = std::prev(next);
        if (a.address < list[previous->second].address + list[previous->second].size) conflict = previous->second;
      }
      if (!conflict && next != active.end() && list[next->second].address < a.address + a.size) {
        conflict = next->second;
      }
      if (!conflict) {
        active.insert(next, key);
        continue;
      }
      const Allocation& b = list[*conflict];
      return memory_error(fmt::format(
          "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} and "
          "0x{:x}..0x{:x} at phases {}..{}",
          a.tensor.value, a.kind.debug(), usage(*this, a.tensor), b.tensor.value, b.kind.debug(),
          usage(*this, b.tensor), tile, a.address, a.address + a.size, a.live_from, a.live_until, b.address,
          b.address + b.size, b.live_from, b.live_until));
    }
  }
  return {};
}

}  // namespace vrk_compiler
