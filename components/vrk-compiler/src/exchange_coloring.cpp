// Colours the conflict graph saturation first (DSatur) so that groups sharing
// a tile land in different time slots.
//
// The pick order is: most distinct neighbour colours, then highest degree,
// lowest source tile, lowest tensor, and the highest group index among equal
// keys. Everything after the saturation is fixed per group, so it is folded
// into one static rank, and the uncoloured groups wait filed by saturation,
// each level a set of ranks. A group moves up one level when a neighbour's
// colour is new to it, at most once per edge, in constant time; a pick takes
// the lowest rank of the highest level.

#include <algorithm>
#include <bit>
#include <numeric>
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

// The uncoloured groups filed by saturation: level s is a bitset over the
// static ranks of the groups with s distinct neighbour colours. A level takes
// memory once a group reaches it, and no group's saturation passes the
// colour count, so the levels hold at most that many bits per group.
class SaturationLevels {
 public:
  // Every rank below `groups` at level 0.
  explicit SaturationLevels(std::size_t groups) : words_((groups + 63) / 64) {
    reach(0);
    for (std::size_t rank = 0; rank < groups; ++rank) insert(0, rank);
  }

  void raise(std::size_t level, std::size_t rank) {
    erase(level, rank);
    reach(level + 1);
    insert(level + 1, rank);
  }

  // Takes the lowest rank of the highest level that holds one; some level must.
  std::size_t pop() {
    while (levels_[top_].count == 0) --top_;
    Level& level = levels_[top_];
    while (level.bits[level.lowest_word] == 0) ++level.lowest_word;
    const std::size_t rank =
        level.lowest_word * 64 + static_cast<std::size_t>(std::countr_zero(level.bits[level.lowest_word]));
    erase(top_, rank);
    return rank;
  }

 private:
  struct Level {
    std::vector<std::uint64_t> bits;
    std::size_t count = 0;
    std::size_t lowest_word = 0;  // no rank of the level lies in a word below
  };

  void reach(std::size_t level) {
    while (levels_.size() <= level) levels_.push_back(Level{std::vector<std::uint64_t>(words_, 0), 0, words_});
  }
  void insert(std::size_t level, std::size_t rank) {
    Level& at = levels_[level];
    at.bits[rank / 64] |= std::uint64_t{1} << (rank % 64);
    ++at.count;
    at.lowest_word = std::min(at.lowest_word, rank / 64);
    top_ = std::max(top_, level);
  }
  void erase(std::size_t level, std::size_t rank) {
    Level& at = levels_[level];
    at.bits[rank / 64] &= ~(std::uint64_t{1} << (rank % 64));
    --at.count;
  }

  std::size_t words_;
  std::vector<Level> levels_;
  std::size_t top_ = 0;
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

  constexpr std::size_t kUncoloured = static_cast<std::size_t>(-1);
  std::vector<std::size_t> colors(groups.size(), kUncoloured);
  std::vector<ColourSet> saturation(groups.size());
  SaturationLevels waiting(groups.size());
  std::size_t color_count = 0;
  for (std::size_t pick = 0; pick < groups.size(); ++pick) {
    const std::size_t g = by_rank[waiting.pop()];
    const std::size_t colour = saturation[g].smallest_missing();
    colors[g] = colour;
    color_count = std::max(color_count, colour + 1);
    for (const std::uint32_t neighbour : graph.adjacent(g)) {
      if (colors[neighbour] != kUncoloured || saturation[neighbour].contains(colour)) continue;
      waiting.raise(saturation[neighbour].size(), rank[neighbour]);
      saturation[neighbour].insert(colour);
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
