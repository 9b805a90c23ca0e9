// The allocator memory profile: binding intervals per physical tile with
// running maxima of their ends, the producing and reading commands per
// tile, then each tile's allocations ordered and named.

#include "vrk_runtime/profile/memory_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "vrk_base/try.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::KernelCommand;
using vrk_compiler::Schedule;
using vrk_package::memory_profile::MemoryProfile;
using vrk_package::memory_profile::MemoryRegion;
using vrk_package::memory_profile::TileMemory;

// Builds the allocator's memory profile for a schedule: each allocation on a scheduled logical
// tile becomes a named region, ordered by address and then lifetime. Host and output binding
// slices are gathered per physical tile into intervals sorted by start, with a running maximum of
// their ends. That lets the bindings overlapping an allocation be found with one binary search and
// a short backward walk. Compute commands are gathered per logical tile into sorted producer and
// consumer lists, which are consulted only when no binding overlaps an allocation. The card
// topology maps each logical tile to the physical tile whose intervals it reads; an unmappable
// tile or a binding slice off the card fails the whole profile.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A binding slice's bytes in tile memory.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Points at the owning binding's name inside the graph, so the intervals must not outlive the
  // graph passed to `binding_intervals`.
  const std::string* name = nullptr;
};

// One physical tile's intervals sorted by (start, end), and entry i of
// `reach` the largest end among the first i + 1.
struct TileIntervals {
  std::vector<Interval> intervals;
  // Nondecreasing, so a walk backwards from any index can stop at the first entry not above an
  // address: no interval at or before that entry ends past the address.
  std::vector<std::uint32_t> reach;
};

// Clamps [start, start + size) to 32 bits: a size above the u32 maximum counts as the maximum, and
// a sum that would wrap becomes the maximum. So start = max - 10 with size 100 ends at max rather
// than wrapping to 89.
std::uint32_t saturating_end(std::uint32_t start, std::uint64_t size) {
  const std::uint32_t length = size > kU32Max ? kU32Max : static_cast<std::uint32_t>(size);
  return length > kU32Max - start ? kU32Max : start + length;
}

// A slice on a tile at or beyond `tile_count` fails the call, naming its binding; the slice
// reported is the first one in list order.
Result<std::vector<TileIntervals>> binding_intervals(const ExecutableGraph& graph, std::size_t tile_count) {
  std::vector<TileIntervals> tiles(tile_count);
  const auto lists = {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs};
  // Counted first, so that every list is allocated once.
  std::vector<std::size_t> counts(tile_count, 0);
  // Out-of-range slices are skipped here only to keep the count in bounds; the fill loop below
  // reports them as errors.
  for (const auto* list : lists)
    for (const vrk_package::Binding& binding : *list)
      for (const vrk_package::RegionSlice& slice : binding.slices)
        if (slice.tile < tile_count) ++counts[slice.tile];
  for (std::size_t t = 0; t < tile_count; ++t) tiles[t].intervals.reserve(counts[t]);
  for (const auto* list : lists) {
    for (const vrk_package::Binding& binding : *list) {
      for (const vrk_package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= tile_count) {
          return std::unexpected(vrk_base::Error(
              fmt::format("binding {} has a slice on physical tile {} outside the card", binding.name, slice.tile)));
        }
        tiles[slice.tile].intervals.push_back(
            Interval{slice.tile_address, saturating_end(slice.tile_address, slice.size), &binding.name});
      }
    }
  }
  for (TileIntervals& tile : tiles) {
    std::ranges::stable_sort(tile.intervals, [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    tile.reach.resize(tile.intervals.size());
    std::uint32_t reach = 0;
    // Ends 8, 6, 20 after sorting give reach 8, 8, 20.
    for (std::size_t i = 0; i < tile.intervals.size(); ++i) tile.reach[i] = reach = std::max(reach, tile.intervals[i].end);
  }
  return tiles;
}

// Uses the command's `label` metadata when present, else its specialization's operation name; the
// view refers into the command, so it is valid only while the schedule is.
std::string_view command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? std::string_view(label->second) : command.specialization->operation.view();
}

// Per logical tile, the commands that produce or read each tensor, sorted by
// their key with the schedule's order kept among equal keys, so that a
// binary search finds the first. Flat sorted lists per tile instead of one
// hash map: the profile visits every allocation of a tile in turn.
struct Producer {
  std::size_t tensor = 0;
  const KernelCommand* command = nullptr;
};
struct Consumer {
  std::size_t phase = 0;  // the staging phase: the command runs in the next one
  std::size_t tensor = 0;
  const KernelCommand* command = nullptr;
};
struct TileCommands {
  std::vector<Producer> producers;
  std::vector<Consumer> consumers;
};

// Every compute command on a scheduled tile is a producer of its output, whatever its phase;
// commands whose tile is at or beyond the schedule's tile count are dropped from both lists.
std::vector<TileCommands> tile_commands(const Schedule& schedule) {
  std::vector<TileCommands> tiles(schedule.tile_count);
  // Only compute phases that follow a phase with staging buffers are read
  // for consumers.
  std::vector<bool> staged(schedule.phases.size(), false);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_exchange_staging() && allocation.kind.phase() < staged.size()) {
      staged[allocation.kind.phase()] = true;
    }
  }
  // Two passes over the commands: count, then fill lists allocated once.
  const auto visit = [&](auto&& producer, auto&& consumer) {
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      const auto* compute = schedule.phases[p].compute();
      if (!compute) continue;
      // Phase 0 has no earlier phase staging for it, so it never yields consumers; each input of a
      // consuming command is recorded under phase p - 1, the phase number its staging allocations
      // carry.
      const bool consumes = p > 0 && staged[p - 1];
      for (const KernelCommand& command : compute->commands) {
        if (command.tile >= tiles.size()) continue;
        producer(command);
        if (!consumes) continue;
        for (const auto& input : command.inputs) consumer(p - 1, input, command);
      }
    }
  };
  // `first` counts producers and `second` counts consumers, per tile; both passes must visit the
  // same commands for the reservations to match the fills.
  std::vector<std::pair<std::size_t, std::size_t>> counts(tiles.size());
  visit([&](const KernelCommand& command) { ++counts[command.tile].first; },
        [&](std::size_t, vrk_compiler::TensorId, const KernelCommand& command) { ++counts[command.tile].second; });
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    tiles[t].producers.reserve(counts[t].first);
    tiles[t].consumers.reserve(counts[t].second);
  }
  visit([&](const KernelCommand& command) {
          tiles[command.tile].producers.push_back(Producer{command.output.value, &command});
        },
        [&](std::size_t phase, vrk_compiler::TensorId input, const KernelCommand& command) {
          tiles[command.tile].consumers.push_back(Consumer{phase, input.value, &command});
        });
  for (TileCommands& tile : tiles) {
    // Stable, so among commands producing the same tensor, the earliest in phase and then command
    // order comes first.
    std::ranges::stable_sort(tile.producers, {}, &Producer::tensor);
    std::ranges::stable_sort(tile.consumers, [](const Consumer& a, const Consumer& b) {
      return a.phase != b.phase ? a.phase < b.phase : a.tensor < b.tensor;
    });
  }
  return tiles;
}

// Null when no command on this tile produces the tensor; otherwise lower_bound lands on the
// earliest such command in schedule order.
const KernelCommand* first_producer(const TileCommands& tile, std::size_t tensor) {
  const auto found = std::ranges::lower_bound(tile.producers, tensor, {}, &Producer::tensor);
  return found != tile.producers.end() && found->tensor == tensor ? found->command : nullptr;
}

// Matches phase and tensor together, the key the consumer list is sorted by; a read of the same
// tensor following a different staging phase does not match.
const KernelCommand* first_consumer(const TileCommands& tile, std::size_t phase, std::size_t tensor) {
  const auto found = std::ranges::lower_bound(tile.consumers, std::pair{phase, tensor}, {}, [](const Consumer& c) {
    return std::pair{c.phase, c.tensor};
  });
  return found != tile.consumers.end() && found->phase == phase && found->tensor == tensor ? found->command
                                                                                             : nullptr;
}

// Rules 2 to 4 of the name: the producer's name found by `producer_name`
// (nothing when no command produces it), else the consumer found by
// `consumer`, else by kind.
template <class ProducerName, class FindConsumer>
std::string unbound_allocation_name(const Allocation& allocation, ProducerName&& producer_name,
                                    FindConsumer&& consumer) {
  // A producer name wins for every kind, staging buffers included; the kind decides only when no
  // producer name exists.
  if (std::optional<std::string> name = producer_name()) return std::move(*name);
  switch (allocation.kind.tag()) {
    case AllocationKind::Tag::Home:
      return fmt::format("tensor {} home", allocation.tensor.value);
    case AllocationKind::Tag::HomeAlias:
      return fmt::format("tensor {} alias of {}", allocation.tensor.value, allocation.kind.source().value);
    case AllocationKind::Tag::ExchangeStaging:
      // A staging buffer is named after its reader if one is found, else after its tensor and
      // phase, e.g. "tensor 7 staging for phase 3".
      if (const KernelCommand* command = consumer()) return fmt::format("input to {}", command_label(*command));
      return fmt::format("tensor {} staging for phase {}", allocation.tensor.value, allocation.kind.phase());
  }
  return {};
}

// Called here only with at least one name; a single name is copied as is, and more are joined with
// ", ".
std::string joined(std::span<const std::string_view> names) {
  if (names.size() == 1) return std::string(names.front());
  return fmt::format("{}", fmt::join(names, ", "));
}

const char* category(AllocationKind kind) {
  switch (kind.tag()) {
    case AllocationKind::Tag::Home:
      return "home";
    case AllocationKind::Tag::HomeAlias:
      return "home_alias";
    case AllocationKind::Tag::ExchangeStaging:
      return "exchange_staging";
  }
  return "home";
}

// The bindings whose slices overlap [address, address + size): a binary
// search for the last interval that starts before the end, then backwards
// until the running maximum shows that no earlier interval reaches the
// address. Each name once, in ascending byte order.
void overlapping_bindings(const TileIntervals& tile, const Allocation& allocation,
                          std::vector<std::string_view>& names) {
  names.clear();
  const std::uint32_t start = allocation.address;
  // A zero-size allocation has end = start, so it matches only intervals that start before its
  // address and end after it.
  const std::uint32_t end = saturating_end(start, allocation.size);
  const auto& intervals = tile.intervals;
  // Counts the intervals that start before the allocation's end; only these can overlap, since the
  // list is sorted by start. With intervals [0,8), [4,6), [10,20) and an allocation [7,9), i = 2:
  // [4,6) is skipped because it ends at or before 7, and [0,8) is kept.
  std::size_t i = static_cast<std::size_t>(
      std::ranges::partition_point(intervals, [end](const Interval& interval) { return interval.start < end; }) -
      intervals.begin());
  while (i > 0) {
    --i;
    // Every interval at or before i ends no later than reach[i], so none of them can touch the
    // allocation.
    if (tile.reach[i] <= start) break;
    // An earlier interval with a later end can still overlap, so the walk continues past this one.
    if (intervals[i].end <= start) continue;
    names.push_back(*intervals[i].name);
  }
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  const std::string_view label = command_label(command);
  // Only `gemm_` operations with both block metadata keys get a block name; any other command, or
  // one lacking either key, is named after its label.
  if (command.specialization->operation.view().starts_with("gemm_")) {
    const auto row = command.metadata.find("output_block_row");
    const auto column = command.metadata.find("output_block_column");
    if (row != command.metadata.end() && column != command.metadata.end()) {
      return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
    }
  }
  return fmt::format("output of {}", label);
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names, const OutputNames& output_names) {
  // Caller-supplied binding names take precedence and are joined in the given order, without
  // sorting or deduplication.
  if (!binding_names.empty()) return fmt::format("{}", fmt::join(binding_names, ", "));
  const auto producer_name = [&]() -> std::optional<std::string> {
    // Looked up by logical tile and tensor together, so an output name given for another tile does
    // not apply.
    const auto named = output_names.find(TileTensor{allocation.tile, allocation.tensor});
    if (named == output_names.end()) return std::nullopt;
    return named->second;
  };
  // The reader is found by scanning the next phase's compute commands and returning the first one
  // on this tile that lists the tensor as an input. If the allocation's phase is the last phase,
  // or the next phase is not a compute phase, there is no reader.
  return unbound_allocation_name(allocation, producer_name, [&]() -> const KernelCommand* {
    const Schedule& schedule = graph.schedule;
    const std::size_t phase = allocation.kind.phase();
    if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
    const auto* next = schedule.phases[phase + 1].compute();
    if (!next) return nullptr;
    for (const KernelCommand& command : next->commands) {
      if (command.tile == allocation.tile && std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
        return &command;
      }
    }
    return nullptr;
  });
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  // The topology fixes both the physical tile count used for binding intervals and the
  // logical-to-physical map used below.
  const auto topology = vrk_exchange::Topology::k710();
  const Schedule& schedule = graph.schedule;
  VRK_ASSIGN_OR_RETURN(const auto intervals, binding_intervals(graph, topology.tile_count()));
  const std::vector<TileCommands> commands = tile_commands(schedule);

  // Allocation indices grouped by logical tile, in allocation order within
  // a tile: tile t's indices are order[first[t] .. first[t + 1]).
  std::vector<std::size_t> first(std::size_t{schedule.tile_count} + 1, 0);
  // A counting sort: first[t + 1] starts as tile t's count, and the prefix sum turns first[t] into
  // tile t's start. For allocation tiles 1, 0, 1 on two tiles, first becomes 0, 1, 3 and order 1,
  // 0, 2. Allocations on tiles beyond the schedule's count are left out of the profile.
  for (const Allocation& allocation : schedule.allocations)
    if (allocation.tile < schedule.tile_count) ++first[allocation.tile + 1u];
  for (std::size_t t = 0; t < schedule.tile_count; ++t) first[t + 1] += first[t];
  std::vector<std::size_t> order(first.back());
  {
    // Per-tile write cursors start at each tile's first slot; filling in index order keeps
    // allocation order within a tile, which the stable sort below uses to break ties.
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
      const std::uint16_t tile = schedule.allocations[i].tile;
      if (tile < schedule.tile_count) order[next[tile]++] = i;
    }
  }

  MemoryProfile profile;
  profile.memory_base = vrk_package::kTileMemoryBase;
  profile.memory_size = vrk_package::kTileMemorySize;
  profile.tiles.reserve(schedule.tile_count);
  // Reused for every allocation, so the name list's storage is not reallocated each time.
  std::vector<std::string_view> bound;
  for (std::uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    // A logical tile the topology cannot map fails the whole profile.
    VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(logical));
    const TileIntervals& tile_intervals = intervals[physical];
    const TileCommands& tile_commands = commands[logical];
    // Regions ordered by (address, live_from, live_until), allocation order
    // among equal keys: the indices are sorted, not the built regions.
    const std::span<std::size_t> tile_order(order.data() + first[logical], order.data() + first[logical + 1]);
    std::ranges::stable_sort(tile_order, [&](std::size_t a, std::size_t b) {
      const Allocation& x = schedule.allocations[a];
      const Allocation& y = schedule.allocations[b];
      if (x.address != y.address) return x.address < y.address;
      if (x.live_from != y.live_from) return x.live_from < y.live_from;
      return x.live_until < y.live_until;
    });
    TileMemory tile{.logical_tile = logical, .physical_tile = physical, .regions = {}};
    tile.regions.reserve(tile_order.size());
    for (const std::size_t index : tile_order) {
      const Allocation& allocation = schedule.allocations[index];
      overlapping_bindings(tile_intervals, allocation, bound);
      std::string name;
      // A binding overlapping the allocation names it outright; the producer and consumer lookups
      // run only for allocations outside every binding slice.
      if (!bound.empty()) {
        name = joined(bound);
      } else {
        const auto producer_name = [&]() -> std::optional<std::string> {
          const KernelCommand* producer = first_producer(tile_commands, allocation.tensor.value);
          if (!producer) return std::nullopt;
          return allocation_command_name(*producer);
        };
        name = unbound_allocation_name(allocation, producer_name, [&] {
          return first_consumer(tile_commands, allocation.kind.phase(), allocation.tensor.value);
        });
      }
      tile.regions.push_back(MemoryRegion{.address = allocation.address,
                                          .size = allocation.size,
                                          .category = category(allocation.kind),
                                          .name = std::move(name),
                                          .tensor = allocation.tensor.value,
                                          .live_from = allocation.live_from,
                                          .live_until = allocation.live_until});
    }
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace vrk_runtime
