// Colours the conflict graph saturation first (DSatur) so that groups sharing
// a tile land in different time slots.
//
// The pick order is: most distinct neighbour colours, then highest degree,
// lowest source tile, lowest tensor, and the highest group index among equal
// keys. Everything after the saturation is fixed per group, so it is folded
// into one static rank, and the uncoloured groups wait in a heap keyed by
// (saturation, rank). A group's key changes only when a neighbour's colour is
// new to it; the new key is pushed and the old entry is skipped when it comes
// up, so the heap sees one push per group and per such change, at most one
// per edge.

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>
#include <utility>

#include "exchange_stages.hpp"

namespace vrk_compiler::detail {

namespace {

// The colours of a group's coloured neighbours. Most phases need fewer than
// 64 colours: those stay in one word, and only larger ones allocate.
class ColourSet {
 public:
  bool contains(std::size_t colour) const {
    if (colour < 64) return ((first_ >> colour) & 1u) != 0;
    const std::size_t word = colour / 64 - 1;
    return word < more_.size() && ((more_[word] >> (colour % 64)) & 1u) != 0;
  }
  // Adds a colour that is not yet in the set.
  void insert(std::size_t colour) {
    ++size_;
    if (colour < 64) {
      first_ |= std::uint64_t{1} << colour;
      return;
    }
    const std::size_t word = colour / 64 - 1;
    if (word >= more_.size()) more_.resize(word + 1, 0);
    more_[word] |= std::uint64_t{1} << (colour % 64);
  }
  std::size_t size() const { return size_; }
  std::size_t smallest_missing() const {
    if (first_ != ~std::uint64_t{0}) return static_cast<std::size_t>(std::countr_one(first_));
    for (std::size_t word = 0; word < more_.size(); ++word) {
      if (more_[word] != ~std::uint64_t{0}) {
        return (word + 1) * 64 + static_cast<std::size_t>(std::countr_one(more_[word]));
      }
    }
    return (more_.size() + 1) * 64;
  }

 private:
  std::uint64_t first_ = 0;          // colours 0 to 63
  std::vector<std::uint64_t> more_;  // 64 colours a word from colour 64 on
  std::size_t size_ = 0;
};

// Position of every group in the order of the static part of the key: higher
// degree, lower source, lower tensor, higher group index first.
std::vector<std::size_t> static_ranks(std::span<const PendingGroup> groups, const ConflictGraph& graph) {
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (graph.degree(a) != graph.degree(b)) return graph.degree(a) > graph.degree(b);
    if (groups[a].source != groups[b].source) return groups[a].source < groups[b].source;
    if (groups[a].tensor != groups[b].tensor) return groups[a].tensor < groups[b].tensor;
    return a > b;
  });
  std::vector<std::size_t> rank(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  return rank;
}

}  // namespace

CompileResult<std::vector<std::vector<std::size_t>>> color_groups(std::span<const PendingGroup> groups,
                                                                  const ConflictGraph& graph) {
  const std::vector<std::size_t> rank = static_ranks(groups, graph);
  std::vector<std::size_t> by_rank(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) by_rank[rank[g]] = g;

  // Entries (saturation, rank) in one word, saturation in the high half and
  // the rank's complement in the low half: the largest is the highest
  // saturation, then the lowest rank. Both stay below 2^32, as the group
  // count does (build_conflict_graph). An entry whose group has been
  // coloured or has gained saturation since it was pushed is stale.
  const auto entry = [](std::size_t saturation, std::size_t rank) {
    return std::uint64_t{saturation} << 32 | (UINT32_MAX - rank);
  };
  std::vector<std::uint64_t> waiting;
  waiting.reserve(groups.size() + graph.neighbours.size() / 2);
  for (std::size_t r = 0; r < groups.size(); ++r) waiting.push_back(entry(0, r));
  std::ranges::make_heap(waiting);

  constexpr std::size_t kUncoloured = static_cast<std::size_t>(-1);
  std::vector<std::size_t> colors(groups.size(), kUncoloured);
  std::vector<ColourSet> saturation(groups.size());
  std::size_t color_count = 0;
  for (std::size_t pick = 0; pick < groups.size(); ++pick) {
    std::optional<std::size_t> next;
    while (!next && !waiting.empty()) {
      std::ranges::pop_heap(waiting);
      const std::uint64_t top = waiting.back();
      waiting.pop_back();
      const std::size_t g = by_rank[UINT32_MAX - (top & UINT32_MAX)];
      if (colors[g] == kUncoloured && saturation[g].size() == (top >> 32)) next = g;
    }
    if (!next) return graph_error("exchange coloring failed");
    const std::size_t g = *next;
    const std::size_t colour = saturation[g].smallest_missing();
    colors[g] = colour;
    color_count = std::max(color_count, colour + 1);
    for (const std::uint32_t neighbour : graph.adjacent(g)) {
      if (colors[neighbour] != kUncoloured || saturation[neighbour].contains(colour)) continue;
      saturation[neighbour].insert(colour);
      waiting.push_back(entry(saturation[neighbour].size(), rank[neighbour]));
      std::ranges::push_heap(waiting);
    }
  }

  std::vector<std::vector<std::size_t>> slots(color_count);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (colors[g] == kUncoloured) return graph_error("uncolored exchange group");
    slots[colors[g]].push_back(g);
  }
  return slots;
}

}  // namespace vrk_compiler::detail
