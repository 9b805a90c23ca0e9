// Turns one exchange phase's transfers into multicast groups and the graph of
// groups that cannot run at the same time because they share a tile.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "exchange_stages.hpp"
#include "key_numbering.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_compiler {

CompileResult<void> validate_transfers(std::span<const Transfer> transfers) {
  detail::KeyNumbering<TensorTile, TensorTileHash> targets(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (!targets.insert(TensorTile{transfer.tensor, transfer.destination_tile}).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  return {};
}

namespace detail {

namespace {

struct GroupKey {
  std::uint16_t source = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return TensorTileHash{}(TensorTile{key.tensor, key.source}) ^ (std::size_t{key.bytes} << 16);
  }
};

}  // namespace

CompileResult<void> check_transfer_tiles(std::size_t phase, std::span<const Transfer> transfers,
                                         std::size_t topology_tiles) {
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile >= topology_tiles || transfer.destination_tile >= topology_tiles) {
      return graph_error(fmt::format(
          "exchange phase {} transfer of tensor {} from tile {} to tile {} names a tile outside the {}-tile topology",
          phase, transfer.tensor.value, transfer.source_tile, transfer.destination_tile, topology_tiles));
    }
  }
  return {};
}

PhaseGroups group_transfers(std::span<const Transfer> transfers) {
  PhaseGroups phase;
  KeyNumbering<GroupKey, GroupKeyHash> group_indices(transfers.size());
  // Each transfer's group; `start` counts each group's transfers, then gives
  // where its destinations start, in transfer order.
  std::vector<std::uint32_t> group_of(transfers.size());
  std::vector<std::uint32_t> start;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& transfer = transfers[i];
    const auto [group, inserted] = group_indices.insert(GroupKey{transfer.source_tile, transfer.tensor, transfer.bytes});
    if (inserted) {
      phase.groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
      start.push_back(0);
    }
    group_of[i] = static_cast<std::uint32_t>(group);
    ++start[group];
  }
  std::uint32_t placed = 0;
  for (std::uint32_t& count : start) placed += std::exchange(count, placed);
  start.push_back(placed);
  phase.destinations.resize(transfers.size());
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < transfers.size(); ++i)
    phase.destinations[next[group_of[i]]++] = transfers[i].destination_tile;
  for (std::size_t g = 0; g < phase.groups.size(); ++g) {
    const std::span<std::uint16_t> destinations =
        std::span(phase.destinations).subspan(start[g], start[g + 1] - start[g]);
    // Planners mostly list a group's transfers by destination already.
    if (!std::ranges::is_sorted(destinations)) std::ranges::sort(destinations);
    const auto duplicates = std::ranges::unique(destinations);
    phase.groups[g].destinations =
        destinations.first(static_cast<std::size_t>(duplicates.begin() - destinations.begin()));
  }
  return phase;
}

ConflictGraph build_conflict_graph(std::span<const PendingGroup> groups, std::size_t topology_tiles) {
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  VRK_ASSERT_MSG(groups.size() < kUnseen, "an exchange phase has fewer than 2^32 - 1 groups");
  // The groups of each tile, in group order, as compressed rows: a group
  // enters its source's row and each destination's row once.
  std::vector<std::size_t> tile_offsets(topology_tiles + 1, 0);
  for (const PendingGroup& group : groups) {
    ++tile_offsets[group.source + 1];
    for (std::uint16_t destination : group.destinations) ++tile_offsets[destination + 1];
  }
  for (std::size_t t = 0; t < topology_tiles; ++t) tile_offsets[t + 1] += tile_offsets[t];
  std::vector<std::uint32_t> by_tile(tile_offsets[topology_tiles]);
  std::vector<std::size_t> fill(tile_offsets.begin(), tile_offsets.end() - 1);
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    by_tile[fill[groups[g].source]++] = g;
    for (std::uint16_t destination : groups[g].destinations) by_tile[fill[destination]++] = g;
  }

  // A group's neighbours are the other groups on any of its tiles; `seen`
  // drops a neighbour met again on a second shared tile. The work is the sum
  // over tiles of the squared row lengths, the pair count of the graph.
  ConflictGraph graph;
  graph.offsets.reserve(groups.size() + 1);
  std::size_t visits = 0;  // at least the neighbour count
  for (std::size_t t = 0; t < topology_tiles; ++t) {
    const std::size_t row = tile_offsets[t + 1] - tile_offsets[t];
    visits += row * (row - (row > 0 ? 1 : 0));
  }
  graph.neighbours.reserve(visits);
  graph.offsets.push_back(0);
  std::vector<std::uint32_t> seen(groups.size(), kUnseen);
  auto visit_tile = [&](std::uint32_t g, std::uint16_t tile) {
    for (std::size_t i = tile_offsets[tile]; i < tile_offsets[tile + 1]; ++i) {
      const std::uint32_t other = by_tile[i];
      if (other == g || seen[other] == g) continue;
      seen[other] = g;
      graph.neighbours.push_back(other);
    }
  };
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    visit_tile(g, groups[g].source);
    for (std::uint16_t destination : groups[g].destinations) visit_tile(g, destination);
    graph.offsets.push_back(graph.neighbours.size());
  }
  return graph;
}

}  // namespace detail
}  // namespace vrk_compiler
