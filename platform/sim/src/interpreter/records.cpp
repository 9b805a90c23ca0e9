// Resolving a schedule's allocation records: operand addresses, the data a
// record stands for, and liveness.

#include "records.hpp"

#include <algorithm>

namespace vrk_sim::interpreter {
namespace {

// Resolves a schedule's allocation records for the interpreter. The constructor builds, per tile,
// record indices sorted by address plus the largest record size; container uses that size to bound
// its backward scan. output_record, input_record, send_record and receive_record each pick one of
// a tensor's records on a tile in index_ order. root follows home aliases and empty-lifetime
// records to the tensor whose bytes they stand for, recursing at most kMaximumAliasDepth times.
// holds compares by subtraction, so address + size never has to be formed and cannot wrap.
bool holds(const Allocation& record, std::uint32_t address) noexcept {
  return record.address <= address && address - record.address < record.size;
}

bool empty_lifetime(const Allocation& record) noexcept { return record.live_from == record.live_until; }

// Aliases of aliases are followed this deep at most.
constexpr int kMaximumAliasDepth = 16;

}  // namespace

// For records from 3 until 5: a staging record is live at 3, 4 and 5, and any other record at 3
// and 4. A record from 4 until 4 is live only at 4.
bool live_at(const Allocation& record, std::size_t phase) noexcept {
  if (record.kind.is_exchange_staging()) return record.live_from <= phase && phase <= record.live_until;
  if (empty_lifetime(record)) return phase == record.live_from;
  return record.live_from <= phase && phase < record.live_until;
}

Records::Records(const vrk_compiler::Schedule& schedule)
    : allocations_(schedule.allocations), index_(schedule.allocations.items()) {
  // The tile count grows to cover any record naming a higher tile, so indexing by_address_ by a
  // record's tile stays in range.
  std::uint16_t tiles = schedule.tile_count;
  for (const Allocation& a : allocations_) tiles = std::max<std::uint16_t>(tiles, a.tile + 1);
  by_address_.resize(tiles);
  largest_.assign(tiles, 0);
  for (std::size_t i = 0; i < allocations_.size(); ++i) {
    const Allocation& a = allocations_[i];
    by_address_[a.tile].push_back(i);
    largest_[a.tile] = std::max(largest_[a.tile], a.size);
  }
  for (std::vector<std::size_t>& list : by_address_) {
    // The stable sort keeps records that share an address in index order.
    std::stable_sort(list.begin(), list.end(), [&](std::size_t x, std::size_t y) {
      return allocations_[x].address < allocations_[y].address;
    });
  }
}

const Allocation* Records::output_record(TensorId tensor, std::uint16_t tile) const {
  // The first record in index_ order with a home address wins, whatever its lifetime.
  for (const Allocation& a : index_.at(tensor, tile)) {
    if (a.kind.has_home_address()) return &a;
  }
  return nullptr;
}

const Allocation* Records::input_record(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  for (const Allocation& a : index_.at(tensor, tile)) {
    // The strict lower bound keeps a receive buffer out of its own exchange phase; it serves from
    // the next phase on, through live_until.
    if (a.kind.is_exchange_staging() && a.live_from < phase && phase <= a.live_until) return &a;
  }
  return output_record(tensor, tile);
}

const Allocation* Records::send_record(TensorId tensor, std::uint16_t tile, std::size_t phase,
                                       bool& same_phase) const {
  const Allocation* same = nullptr;
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  bool available = false;
  for (const Allocation& a : index_.at(tensor, tile)) {
    if (a.kind.is_exchange_staging()) {
      const std::size_t filled = a.kind.phase();
      if (filled == phase && same == nullptr) same = &a;
      if (filled < phase && a.live_from <= phase && phase < a.live_until && earlier == nullptr) earlier = &a;
      // Sendable from the phase after the one that fills it until it ends.
      if (std::max(a.live_from, filled + 1) <= phase && phase < a.live_until) available = true;
    } else {
      if (home == nullptr) home = &a;
      available = true;
    }
  }
  // When something is available, an earlier-filled live buffer comes first, then the home, then
  // this phase's fill. When nothing is, this phase's fill comes first.
  const Allocation* chosen = available ? (earlier ? earlier : home ? home : same) : (same ? same : earlier ? earlier : home);
  // Set only when the chosen record is the one filled in this phase; it is false when nothing is
  // found.
  same_phase = chosen != nullptr && chosen == same;
  return chosen;
}

const Allocation* Records::receive_record(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  for (const Allocation& a : index_.at(tensor, tile)) {
    if (a.kind.is_exchange_staging() && a.kind.phase() == phase) return &a;
  }
  return nullptr;
}

const Allocation* Records::container(std::uint16_t tile, std::uint32_t address, std::size_t phase, bool homes_only,
                                     std::optional<TensorId> excluded) const {
  if (tile >= by_address_.size()) return nullptr;
  const std::vector<std::size_t>& list = by_address_[tile];
  // upper_bound finds the first record starting past `address`, and the scan walks back from it
  // through records starting at or before it.
  auto it = std::upper_bound(list.begin(), list.end(), address,
                             [&](std::uint32_t a, std::size_t i) { return a < allocations_[i].address; });
  const Allocation* best = nullptr;
  std::size_t best_index = 0;
  while (it != list.begin()) {
    --it;
    const Allocation& a = allocations_[*it];
    // Stops once a record's start plus the tile's largest size cannot reach `address`; the sum is
    // widened so it cannot wrap. With largest 0x100 and address 0x500, a record at 0x400 ends the
    // scan.
    if (std::uint64_t{a.address} + largest_[tile] <= address) break;
    if (!holds(a, address) || a.tensor == excluded || !live_at(a, phase)) continue;
    if (homes_only && (a.kind.is_exchange_staging() || empty_lifetime(a))) continue;
    // Among all matching records the lowest index wins, not the nearest by address.
    if (best == nullptr || *it < best_index) {
      best = &a;
      best_index = *it;
    }
  }
  return best;
}

Root Records::root(const Allocation& record, std::uint32_t address, std::size_t phase) const {
  return root_at_depth(record, address, phase, 0);
}

Root Records::root_at_depth(const Allocation& given, std::uint32_t address, std::size_t phase, int depth) const {
  // Operands resolve to a tensor's first home on the tile, but a tensor may
  // hold the same bytes through several records of different lifetimes (the
  // FP8 expansion scratch has one per inner batch): the one live now counts.
  const Allocation* live = &given;
  // Staging records are never swapped; for another record, a same-kind home of the tensor holding
  // the address and live now replaces it.
  if (!given.kind.is_exchange_staging() && !live_at(given, phase)) {
    for (const Allocation& a : index_.at(given.tensor, given.tile)) {
      if (a.kind.has_home_address() && a.kind == given.kind && holds(a, address) && live_at(a, phase)) {
        live = &a;
        break;
      }
    }
  }
  const Allocation& record = *live;
  const Root self{record.tensor, &record};
  // At the depth cap the current record is returned as its own root, which ends any cycle of
  // aliases.
  if (depth >= kMaximumAliasDepth || record.kind.is_exchange_staging()) return self;
  if (record.kind.is_home_alias()) {
    // The source's record that holds the bytes, a live one first.
    const Allocation* source = nullptr;
    // A live source record holding the address wins; failing that, the first one holding it.
    for (const Allocation& a : index_.at(record.kind.source(), record.tile)) {
      if (!a.kind.has_home_address() || !holds(a, address)) continue;
      if (live_at(a, phase)) {
        source = &a;
        break;
      }
      if (source == nullptr) source = &a;
    }
    return source != nullptr ? root_at_depth(*source, address, phase, depth + 1) : self;
  }
  if (empty_lifetime(record)) {
    // An address-only record writes into the buffer around it.
    const Allocation* around = container(record.tile, address, phase, true, record.tensor);
    return around != nullptr ? root_at_depth(*around, address, phase, depth + 1) : self;
  }
  return self;
}

}  // namespace vrk_sim::interpreter
