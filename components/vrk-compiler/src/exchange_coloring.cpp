// Colours the conflict graph saturation first (DSatur) so that groups sharing
// a tile land in different time slots.
//
// The pick order is: most distinct neighbour colours, then highest degree,
// lowest source tile, lowest tensor, and the highest group index among equal
// keys. Everything after the saturation is fixed per group, so it is folded
// into one static rank, and the uncoloured groups wait in an ordered set keyed
// by (saturation, rank). A group's key changes only when a neighbour's colour
// is new to it, which bounds the set updates by the number of edges.

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "exchange_stages.hpp"

namespace vrk_compiler::detail {

namespace {

// The colours of a group's coloured neighbours.
class ColourSet {
 public:
  bool contains(std::size_t colour) const {
    const std::size_t word = colour / 64;
    return word < bits_.size() && ((bits_[word] >> (colour % 64)) & 1u) != 0;
  }
  // Adds a colour that is not yet in the set.
  void insert(std::size_t colour) {
    const std::size_t word = colour / 64;
    if (word >= bits_.size()) bits_.resize(word + 1, 0);
    bits_[word] |= std::uint64_t{1} << (colour % 64);
    ++size_;
  }
  std::size_t size() const { return size_; }
  std::size_t smallest_missing() const {
    for (std::size_t word = 0; word < bits_.size(); ++word) {
      if (bits_[word] != ~std::uint64_t{0}) return word * 64 + static_cast<std::size_t>(std::countr_one(bits_[word]));
    }
    return bits_.size() * 64;
  }

 private:
  std::vector<std::uint64_t> bits_;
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

  // (complement of the saturation, rank): the first entry is the next pick.
  constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max();
  std::set<std::pair<std::size_t, std::size_t>> waiting;
  for (std::size_t r = 0; r < groups.size(); ++r) waiting.emplace_hint(waiting.end(), kTop, r);

  std::vector<std::optional<std::size_t>> colors(groups.size());
  std::vector<ColourSet> saturation(groups.size());
  std::size_t color_count = 0;
  for (std::size_t pick = 0; pick < groups.size(); ++pick) {
    if (waiting.empty()) return graph_error("exchange coloring failed");
    const std::size_t g = by_rank[waiting.begin()->second];
    waiting.erase(waiting.begin());
    const std::size_t colour = saturation[g].smallest_missing();
    colors[g] = colour;
    color_count = std::max(color_count, colour + 1);
    for (std::size_t neighbour : graph.adjacent(g)) {
      if (colors[neighbour] || saturation[neighbour].contains(colour)) continue;
      waiting.erase({kTop - saturation[neighbour].size(), rank[neighbour]});
      saturation[neighbour].insert(colour);
      waiting.emplace(kTop - saturation[neighbour].size(), rank[neighbour]);
    }
  }

  std::vector<std::vector<std::size_t>> slots(color_count);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!colors[g]) return graph_error("uncolored exchange group");
    slots[*colors[g]].push_back(g);
  }
  return slots;
}

}  // namespace vrk_compiler::detail
