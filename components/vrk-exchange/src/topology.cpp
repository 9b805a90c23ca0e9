#include "vrk_exchange/topology.hpp"

#include "vrk_base/fatal.hpp"

namespace vrk_exchange {

namespace {
constexpr std::uint16_t kK710Tiles = 1472;
}

std::uint16_t k710_logical_to_physical(std::uint16_t logical) {
  // Beyond the card the arithmetic yields plausible-looking aliases of real
  // tiles, so an out-of-range number is a caller bug, not a value.
  VRK_ASSERT_MSG(logical < kK710Tiles, "K710 logical tile out of range");
  const unsigned pair = logical / 2u;
  const unsigned lane = logical & 1u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  if (block & 1u) row = 22u - row;  // odd blocks run their rows backwards
  const unsigned column = 4u * (block / 2u) + (block & 1u);
  return static_cast<std::uint16_t>(64u * row + column + 2u * lane);
}

Topology Topology::k710() {
  std::vector<std::uint16_t> table;
  table.reserve(kK710Tiles);
  for (std::uint16_t t = 0; t < kK710Tiles; ++t) table.push_back(k710_logical_to_physical(t));
  return Topology(std::move(table));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::Tile(logical));
  return logical_to_physical_[logical];
}

}  // namespace vrk_exchange
