#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vrk_exchange/error.hpp"

namespace vrk_exchange {

// One tile's program for one transfer: the exchange sync word, the timed
// words, the return word and zeros after it.
using Row = std::array<std::uint32_t, 9>;

// A point-to-point exchange. `receiver` is pending: word 0 holds the index of
// the word that `finalize_point_receiver` completes, words 1 to 8 the first
// eight words of the receiver program.
struct Plan {
  Row sender{};
  Row receiver{};
  friend bool operator==(const Plan&, const Plan&) = default;
};

// A multicast exchange: one receiver row per receiver, in the given order.
struct MulticastPlan {
  Row sender{};
  std::vector<Row> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// The K710 physical number of a logical tile. `logical` must be below 1472;
// everyone else goes through `Topology::physical`, which checks the range.
std::uint16_t k710_logical_to_physical(std::uint16_t logical);

// Logical to physical tile numbering of a card. Built once, shared read-only.
class Topology {
 public:
  // The K710 card: 1472 tiles.
  static Topology k710();

  std::size_t tile_count() const noexcept { return logical_to_physical_.size(); }

  // The physical number of a logical tile, or `Tile` when it is off the card.
  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // Entry i is the physical number of logical tile i.
  const std::vector<std::uint16_t>& logical_to_physical() const noexcept { return logical_to_physical_; }

  // A statically timed transfer of `count` words from one tile to another.
  std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;

  // A statically timed transfer of `count` words from one tile to one or more
  // others, all receiving from a common start cycle.
  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender_logical,
                                                        std::span<const std::uint16_t> receiver_logical,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;
  // The same into `plan`, whose receiver list keeps its capacity, so that a
  // caller planning many groups reuses one; `plan` is unspecified on failure.
  std::expected<void, ExchangeError> multicast(std::uint16_t sender_logical,
                                               std::span<const std::uint16_t> receiver_logical, std::uint32_t count,
                                               std::uint32_t schedule_offset, MulticastPlan& plan) const;

 private:
  explicit Topology(std::vector<std::uint16_t> table) : logical_to_physical_(std::move(table)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace vrk_exchange
