// The allocator memory profile: binding intervals per physical tile with
// running maxima of their ends, producer names per (tile, tensor), then each
// tile's allocations named and ordered.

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

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A binding slice's bytes in tile memory.
struct Interval {
  // The start of the slice in tile memory.
  std::uint32_t start = 0;
  // An exclusive end, clamped by saturating_end.
  std::uint32_t end = 0;
  // This points at the binding's name inside the graph, so it is valid only while the graph lives.
  const std::string* name = nullptr;
};

// One physical tile's intervals sorted by (start, end), and entry i of
// `reach` the largest end among the first i + 1.
struct TileIntervals {
  std::vector<Interval> intervals;
  // `reach` lets a backward scan stop as soon as no earlier interval can reach the address.
  std::vector<std::uint32_t> reach;
};

// Both the size and the sum are clamped to 32 bits. For example, start 0xFFFFFF00 with size 0x200
// gives 0xFFFFFFFF.
std::uint32_t saturating_end(std::uint32_t start, std::uint64_t size) {
  const std::uint32_t length = size > kU32Max ? kU32Max : static_cast<std::uint32_t>(size);
  return length > kU32Max - start ? kU32Max : start + length;
}

// Collects the slices of the four binding lists, indexed by slice.tile as a physical tile. A slice
// on a tile at or beyond tile_count fails the whole call.
Result<std::vector<TileIntervals>> binding_intervals(const ExecutableGraph& graph, std::size_t tile_count) {
  std::vector<TileIntervals> tiles(tile_count);
  for (const auto* list : {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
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
    // The sort is by start, then by end; being stable, it keeps list order for identical ranges.
    std::ranges::stable_sort(tile.intervals, [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    tile.reach.resize(tile.intervals.size());
    std::uint32_t reach = 0;
    // This is a running maximum. For example, intervals (0,10), (4,6) and (8,20) give reach 10, 10
    // and 20.
    for (std::size_t i = 0; i < tile.intervals.size(); ++i) tile.reach[i] = reach = std::max(reach, tile.intervals[i].end);
  }
  return tiles;
}

// The first command of the compute phases that produces each tensor on each tile.
OutputNames output_names(const Schedule& schedule) {
  OutputNames names;
  for (const auto& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (!compute) continue;
    for (const KernelCommand& command : compute->commands) {
      const TileTensor key{command.tile, command.output};
      // Only the first command is kept, in phase order and then command order, for each (tile,
      // tensor).
      if (!names.contains(key)) names.emplace(key, allocation_command_name(command));
    }
  }
  return names;
}

// The name of a staging buffer's consumer: the first command of the next
// compute phase on the buffer's tile that reads the buffer's tensor.
struct ConsumerKey {
  // This is the phase of the staging allocation; the consumer is looked for in the phase after it.
  std::size_t phase = 0;
  TileTensor input;
  friend bool operator==(const ConsumerKey&, const ConsumerKey&) = default;
};
struct ConsumerKeyHash {
  std::size_t operator()(const ConsumerKey& key) const noexcept {
    // Equal keys hash equally, since both the input and the phase feed the hash.
    return TileTensorHash{}(key.input) ^ (key.phase * 0xC2B2AE3D27D4EB4Fu);
  }
};
using Consumers = std::unordered_map<ConsumerKey, const KernelCommand*, ConsumerKeyHash>;

std::string_view command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  // A "label" metadata entry is preferred; otherwise the operation name is used.
  return label != command.metadata.end() ? std::string_view(label->second) : command.specialization.operation.view();
}

// Only compute phases that follow a phase with staging buffers are indexed.
Consumers staging_consumers(const Schedule& schedule) {
  // Staging phases at or beyond the phase count are ignored, so every index set stays in bounds.
  std::vector<bool> staged(schedule.phases.size() + 1, false);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_exchange_staging() && allocation.kind.phase() < schedule.phases.size()) {
      staged[allocation.kind.phase()] = true;
    }
  }
  Consumers consumers;
  // The last phase has no following phase, so it is never indexed.
  for (std::size_t p = 0; p + 1 < schedule.phases.size(); ++p) {
    if (!staged[p]) continue;
    const auto* next = schedule.phases[p + 1].compute();
    if (!next) continue;
    for (const KernelCommand& command : next->commands) {
      // emplace keeps the first command for each key, which matches the forward scan in
      // allocation_profile_name.
      for (const auto& input : command.inputs) consumers.emplace(ConsumerKey{p, TileTensor{command.tile, input}}, &command);
    }
  }
  return consumers;
}

// Rules 2 to 4 of the name, with the consumer found by `consumer`.
template <class FindConsumer>
std::string unbound_allocation_name(const Allocation& allocation, const OutputNames& names, FindConsumer&& consumer) {
  // A producing command's name takes precedence over every kind-based name.
  if (const auto named = names.find(TileTensor{allocation.tile, allocation.tensor}); named != names.end()) {
    return named->second;
  }
  switch (allocation.kind.tag()) {
    case AllocationKind::Tag::Home:
      return fmt::format("tensor {} home", allocation.tensor.value);
    case AllocationKind::Tag::HomeAlias:
      return fmt::format("tensor {} alias of {}", allocation.tensor.value, allocation.kind.source().value);
    case AllocationKind::Tag::ExchangeStaging:
      // The consumer is searched for only for staging buffers. Without one, the tensor and phase
      // form the name.
      if (const KernelCommand* command = consumer()) return fmt::format("input to {}", command_label(*command));
      return fmt::format("tensor {} staging for phase {}", allocation.tensor.value, allocation.kind.phase());
  }
  // This is reached only for a tag that matches no case, and it gives an empty name.
  return {};
}

std::string joined(std::span<const std::string_view> names) { return fmt::format("{}", fmt::join(names, ", ")); }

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
  // partition_point finds the first interval that starts at or after the end, so every interval
  // before it starts before the end. For example, allocation 5..9 against the intervals above
  // starts at i = 3. The backward walk then collects 8..20, 4..6 and 0..10, because each ends
  // after 5.
  names.clear();
  const std::uint32_t start = allocation.address;
  const std::uint32_t end = saturating_end(start, allocation.size);
  const auto& intervals = tile.intervals;
  std::size_t i = static_cast<std::size_t>(
      std::ranges::partition_point(intervals, [end](const Interval& interval) { return interval.start < end; }) -
      intervals.begin());
  while (i > 0) {
    --i;
    // reach[i] <= start means that none of intervals 0..i ends after the start, so nothing earlier
    // can overlap.
    if (tile.reach[i] <= start) break;
    if (intervals[i].end <= start) continue;
    names.push_back(*intervals[i].name);
  }
  // A binding with several overlapping slices appears only once after the sort and the unique
  // pass.
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
}

}  // namespace

// gemm_ operations that have both block metadata keys are named by their block coordinates; all
// other commands become "output of" their label.
std::string allocation_command_name(const KernelCommand& command) {
  const std::string_view label = command_label(command);
  if (command.specialization.operation.view().starts_with("gemm_")) {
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
  // Given binding names are joined in the order the caller passes them.
  if (!binding_names.empty()) return fmt::format("{}", fmt::join(binding_names, ", "));
  return unbound_allocation_name(allocation, output_names, [&]() -> const KernelCommand* {
    const Schedule& schedule = graph.schedule;
    const std::size_t phase = allocation.kind.phase();
    // There is no consumer when the staging phase has no following phase.
    if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size()) return nullptr;
    const auto* next = schedule.phases[phase + 1].compute();
    if (!next) return nullptr;
    // The first command on the allocation's tile that reads the tensor is returned, as the
    // staging_consumers index would pick.
    for (const KernelCommand& command : next->commands) {
      if (command.tile == allocation.tile && std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
        return &command;
      }
    }
    return nullptr;
  });
}

// The intervals, the producer names and the consumer index are built once. The allocations are
// then grouped by logical tile, and each group is named through its physical tile's intervals and
// then sorted.
Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const auto topology = vrk_exchange::Topology::k710();
  const Schedule& schedule = graph.schedule;
  VRK_ASSIGN_OR_RETURN(const auto intervals, binding_intervals(graph, topology.tile_count()));
  const OutputNames names = output_names(schedule);
  const Consumers consumers = staging_consumers(schedule);

  // Allocation indices per logical tile, in allocation order.
  std::vector<std::vector<std::size_t>> by_tile(schedule.tile_count);
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const std::uint16_t tile = schedule.allocations[i].tile;
    // Allocations on a tile at or beyond schedule.tile_count are left out of the profile.
    if (tile < by_tile.size()) by_tile[tile].push_back(i);
  }

  MemoryProfile profile;
  profile.memory_base = vrk_package::kTileMemoryBase;
  profile.memory_size = vrk_package::kTileMemorySize;
  profile.tiles.reserve(schedule.tile_count);
  // The buffer is reused across allocations; its views point into the graph's binding names.
  std::vector<std::string_view> bound;
  for (std::uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    // A logical tile without a physical number fails the whole profile.
    VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(logical));
    const TileIntervals& tile_intervals = intervals[physical];
    TileMemory tile{.logical_tile = logical, .physical_tile = physical, .regions = {}};
    tile.regions.reserve(by_tile[logical].size());
    for (const std::size_t index : by_tile[logical]) {
      const Allocation& allocation = schedule.allocations[index];
      overlapping_bindings(tile_intervals, allocation, bound);
      std::string name = !bound.empty() ? joined(bound)
                                        : unbound_allocation_name(allocation, names, [&]() -> const KernelCommand* {
                                            const auto found = consumers.find(ConsumerKey{
                                                allocation.kind.phase(), TileTensor{allocation.tile, allocation.tensor}});
                                            return found != consumers.end() ? found->second : nullptr;
                                          });
      tile.regions.push_back(MemoryRegion{.address = allocation.address,
                                          .size = allocation.size,
                                          .category = category(allocation.kind),
                                          .name = std::move(name),
                                          .tensor = allocation.tensor.value,
                                          .live_from = allocation.live_from,
                                          .live_until = allocation.live_until});
    }
    // Regions are ordered by address, then live_from, then live_until; stable sorting keeps
    // allocation order for exact ties.
    std::ranges::stable_sort(tile.regions, [](const MemoryRegion& a, const MemoryRegion& b) {
      if (a.address != b.address) return a.address < b.address;
      if (a.live_from != b.live_from) return a.live_from < b.live_from;
      return a.live_until < b.live_until;
    });
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace vrk_runtime
