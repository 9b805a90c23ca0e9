// Exchange epochs: what a tile's plan sends and receives, cycle by cycle from
// its opening, and the epoch's resolution once every tile ran its plan: each
// receive takes the send whose data reach the receiver's multiplexer at its
// arrival cycle, sources are read at their send's start and buffers land at
// arrival + count.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "machine_impl.hpp"

namespace vrk_sim {
namespace {

// The fixed part of a receiver's words after its opening wait: their cost is
// this much more than the count, plus two cycles per group of 64 tiles.
constexpr std::uint64_t kReceiveOverhead = 57;
// A delay_xpic naming this "tile" waits without opening a receive.
constexpr std::uint32_t kNoSender = 1600;

using EpochSlots = std::map<std::uint16_t, std::unique_ptr<TileSlot>>;

// A send of the epoch's plans: the receives it reaches and, once read, its
// source's bytes.
struct EpochSend {
  TileSlot* slot;
  const PlanSend* send;
  std::vector<std::uint8_t> data;
  bool read = false;
  std::vector<std::uint16_t> receivers{};  // whose receives it reaches
};

// A receive of the epoch's plans and the send it takes, once matched.
struct EpochReceive {
  TileSlot* slot;
  const PlanReceive* receive;
  EpochSend* send = nullptr;
  std::uint64_t words = 0;
};

// What went wrong in the epoch: the tiles it stops, the cycles it names.
struct EpochFailure {
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint64_t> cycles;
  std::string text;
};

// Every tile's plan of the epoch, taken together, and what the resolution
// found wrong with them so far.
struct EpochTransfers {
  std::vector<EpochSend> sends;
  std::vector<EpochReceive> receives;
  // Both lists hold each tile's entries together, in tile order: where a
  // tile's sends and receives lie in them.
  std::unordered_map<std::uint16_t, std::pair<std::size_t, std::size_t>> sends_of;
  std::unordered_map<const TileSlot*, std::pair<std::size_t, std::size_t>> receives_of;
  std::uint64_t length = 0;  // the longest plan's cycles
  std::uint64_t start = 0;   // the latest tile's cycle
  std::vector<EpochFailure> failures;

  void fail(std::vector<std::uint16_t> tiles, std::vector<std::uint64_t> cycles, std::string text) {
    failures.push_back(EpochFailure{std::move(tiles), std::move(cycles), std::move(text)});
  }
};

// Takes the sends of every tile still running and the receives of every
// tile, in tile order, and the cycle the epoch starts from.
EpochTransfers gather_plans(EpochSlots& tiles) {
  EpochTransfers epoch;
  for (auto& [physical, slot] : tiles) {
    if (slot->completed) continue;
    epoch.length = std::max(epoch.length, slot->plan_cycle);
    epoch.start = std::max(epoch.start, slot->tile.cycle);
    const std::size_t first = epoch.sends.size();
    for (const PlanSend& send : slot->sends) epoch.sends.push_back(EpochSend{slot.get(), &send, {}});
    if (epoch.sends.size() != first) epoch.sends_of.emplace(physical, std::pair(first, epoch.sends.size()));
  }
  for (auto& [physical, slot] : tiles) {
    const std::size_t first = epoch.receives.size();
    for (const PlanReceive& receive : slot->receives) epoch.receives.push_back(EpochReceive{slot.get(), &receive});
    if (epoch.receives.size() != first) epoch.receives_of.emplace(slot.get(), std::pair(first, epoch.receives.size()));
  }
  return epoch;
}

// Matches every receive with the send whose data reach its receiver at its
// arrival, and checks that the two agree on the count.
void match_receives(EpochTransfers& epoch) {
  for (EpochReceive& r : epoch.receives) {
    const std::uint16_t receiver = r.slot->tile.physical;
    const PlanReceive& receive = *r.receive;
    const auto arrival = static_cast<std::uint64_t>(std::max<std::int64_t>(receive.arrival, 0));
    if (!receive.closed || !receive.buffer) {
      epoch.fail(
          {receiver}, {arrival},
          fmt::format("receive on tile {} from tile {} has no buffer or no closing delay", receiver, receive.sender));
      continue;
    }
    const auto sender = epoch.sends_of.find(receive.sender);
    const auto [first_send, sends_end] =
        sender == epoch.sends_of.end() ? std::pair<std::size_t, std::size_t>() : sender->second;
    for (std::size_t i = first_send; i < sends_end; ++i) {
      EpochSend& s = epoch.sends[i];
      const std::int64_t reaches =
          static_cast<std::int64_t>(s.send->start) + fabric_mux_cycles(receive.sender, receiver);
      if (reaches == receive.arrival) {
        r.send = &s;
        break;
      }
    }
    if (r.send == nullptr) {
      epoch.fail({receiver, receive.sender}, {arrival},
                 fmt::format("receive on tile {} at cycle {} has no send from tile {}", receiver, receive.arrival,
                             receive.sender));
      continue;
    }
    r.send->receivers.push_back(receiver);
    const std::uint64_t fixed = kReceiveOverhead + 2 * (receiver / 64);
    r.words = receive.cost >= fixed ? receive.cost - fixed : 0;
    if (receive.cost < fixed || r.words != r.send->send->words) {
      epoch.fail({receiver, receive.sender}, {arrival, r.send->send->start},
                 fmt::format("receive on tile {} expects {} words, tile {} sends {}", receiver,
                             static_cast<std::int64_t>(receive.cost) - static_cast<std::int64_t>(fixed), receive.sender,
                             r.send->send->words));
      r.send = nullptr;
    }
  }
}

// Every send reaches a receive and takes the direction the compiler gives it.
void check_sends(EpochTransfers& epoch) {
  for (const EpochSend& s : epoch.sends) {
    const std::uint16_t sender = s.slot->tile.physical;
    if (s.receivers.empty()) {
      epoch.fail({sender}, {s.send->start},
                 fmt::format("send of {} words from tile {} at cycle {} reaches no receive", s.send->words, sender,
                             s.send->start));
      continue;
    }
    // The compiler's rule: a send to one receiver takes the fabric's
    // direction towards it (its send_off that or 3, as the multicast
    // planner's does), a send to several takes 3 throughout.
    const std::uint8_t direction = s.receivers.size() == 1 ? fabric_direction(sender, s.receivers.front()) : 3;
    const unsigned continuations = (1u << direction) | (1u << 3);
    if (s.send->direction != direction || (s.send->continuation_directions & ~continuations) != 0) {
      std::vector<unsigned> send_offs;
      for (unsigned d = 0; d < 8; ++d)
        if ((s.send->continuation_directions >> d & 1u) != 0) send_offs.push_back(d);
      epoch.fail(
          {sender}, {s.send->start},
          fmt::format("send from tile {} at cycle {} to {} receiver(s) takes direction {}{}, not {}", sender,
                      s.send->start, s.receivers.size(), s.send->direction,
                      send_offs.empty() ? "" : fmt::format(" and send_off direction(s) {}", fmt::join(send_offs, ", ")),
                      direction));
    }
  }
}

// Reads a send's source, once: fails when it lies outside tile memory or
// overlaps a buffer of its tile still arriving at the send's start.
bool read_source(EpochTransfers& epoch, SparseMemory& memory, EpochSend& s) {
  if (s.read) return true;
  s.read = true;
  const std::uint64_t bytes = 4ull * s.send->words;
  if (!Machine::Impl::in_memory(s.send->address, bytes)) {
    epoch.fail(
        {s.slot->tile.physical}, {s.send->start},
        fmt::format("send from tile {} reads 0x{:x}, outside tile memory", s.slot->tile.physical, s.send->address));
    return false;
  }
  const auto own = epoch.receives_of.find(s.slot);
  const auto [first_receive, receives_end] =
      own == epoch.receives_of.end() ? std::pair<std::size_t, std::size_t>() : own->second;
  for (std::size_t i = first_receive; i < receives_end; ++i) {
    const EpochReceive& r = epoch.receives[i];
    if (r.send == nullptr) continue;
    const std::uint32_t buffer = *r.receive->buffer;
    const auto arrival = static_cast<std::uint64_t>(std::max<std::int64_t>(r.receive->arrival, 0));
    const bool overlaps = buffer < s.send->address + bytes && s.send->address < buffer + 4 * r.words;
    if (overlaps && arrival <= s.send->start && s.send->start < arrival + r.words) {
      epoch.fail({s.slot->tile.physical}, {s.send->start, arrival + r.words},
                 fmt::format("send from tile {} at cycle {} reads bytes still arriving until cycle {}",
                             s.slot->tile.physical, s.send->start, arrival + r.words));
      return false;
    }
  }
  s.data.resize(bytes);
  memory.read(s.slot->tile.physical, s.send->address, s.data);
  return true;
}

// Moves the data in cycle order: a buffer lands at arrival + count, a send
// reads its source at its start.
void move_data(EpochTransfers& epoch, SparseMemory& memory) {
  struct Event {
    std::uint64_t cycle;
    int kind;  // 0 landing, 1 read
    std::size_t index;
  };
  std::vector<Event> events;
  for (std::size_t i = 0; i < epoch.receives.size(); ++i) {
    const EpochReceive& r = epoch.receives[i];
    if (r.send == nullptr) continue;
    events.push_back(Event{static_cast<std::uint64_t>(r.receive->arrival) + r.words, 0, i});
  }
  for (std::size_t i = 0; i < epoch.sends.size(); ++i) events.push_back(Event{epoch.sends[i].send->start, 1, i});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.cycle, a.kind) < std::tie(b.cycle, b.kind);
  });
  for (const Event& event : events) {
    if (event.kind == 1) {
      read_source(epoch, memory, epoch.sends[event.index]);
      continue;
    }
    EpochReceive& r = epoch.receives[event.index];
    // A send whose data reach the receiver before its own start cycle is
    // read when they land.
    if (!read_source(epoch, memory, *r.send) || r.send->data.size() != 4 * r.words) continue;
    const std::uint32_t buffer = *r.receive->buffer;
    // Receive buffers lie in the exchange window.
    if (buffer < vrk_base::kExchangeWindowBase ||
        std::uint64_t{buffer} + r.send->data.size() > vrk_base::kExchangeWindowLimit) {
      epoch.fail({r.slot->tile.physical}, {event.cycle},
                 fmt::format("receive buffer 0x{:x} of {} bytes on tile {} lies outside the exchange window", buffer,
                             r.send->data.size(), r.slot->tile.physical));
      continue;
    }
    memory.write(r.slot->tile.physical, buffer, r.send->data);
  }
}

// Every live tile leaves the epoch at the same cycle: the latest tile's
// cycle plus the longest plan.
void end_epoch(EpochSlots& tiles, const EpochTransfers& epoch) {
  for (auto& [physical, slot] : tiles) {
    if (slot->completed) continue;
    slot->tile.cycle = epoch.start + epoch.length;
    ++slot->tile.epochs;
  }
}

// Each failure stops its tiles with an exchange error and becomes an event.
void report_failures(std::vector<EpochFailure>& failures, std::uint64_t epoch_index, EpochSlots& tiles,
                     std::vector<DeviceEvent>& events) {
  for (auto& [failed, cycles, text] : failures) {
    DeviceEvent event;
    event.tiles = failed;
    event.trap = TileTrap::ExchangeError;
    event.epoch = epoch_index;
    event.cycles = cycles;
    event.text = fmt::format("exchange epoch {}: {}", epoch_index, text);
    for (const std::uint16_t tile : failed) {
      auto found = tiles.find(tile);
      if (found == tiles.end() || found->second->tile.state == 3) continue;
      TileSlot& slot = *found->second;
      slot.tile.state = 3;
      slot.tile.status = static_cast<std::uint32_t>(TileTrap::ExchangeError) << 4;
      slot.tile.wait = TileWait::Stopped;
    }
    events.push_back(std::move(event));
  }
}

}  // namespace

std::optional<std::string> Machine::Impl::plan_word(Machine&, TileSlot& slot, const DecodedWord& d) {
  const std::uint64_t cost = exchange_cycles(d);
  const std::uint64_t start = slot.plan_cycle;
  slot.plan_cycle += cost;
  PlanReceive* open = !slot.receives.empty() && !slot.receives.back().closed ? &slot.receives.back() : nullptr;
  switch (d.kind) {
    case WordKind::Send:
      slot.sends.push_back(PlanSend{start, d.value, d.extra * 4, d.direction, 0});
      break;
    case WordKind::SendOff:
      if (slot.sends.empty() || slot.sends.back().start + slot.sends.back().words != start) {
        return "send_off without the send it continues";
      }
      if (d.extra != 0) return fmt::format("send_off with base word {}, not 0", d.extra);
      slot.sends.back().words += d.value;
      slot.sends.back().continuation_directions |= static_cast<std::uint8_t>(1u << d.direction);
      break;
    case WordKind::DelayXpic:
      if (d.extra != kNoSender) {
        if (open != nullptr) return "receive opened inside another receive";
        PlanReceive receive;
        receive.sender = static_cast<std::uint16_t>(d.extra);
        // The opening wait ends one cycle after the data reach the multiplexer.
        receive.arrival = static_cast<std::int64_t>(slot.plan_cycle) - 1;
        receive.program_counter = slot.tile.pc;
        slot.receives.push_back(receive);
        return std::nullopt;
      }
      if (open != nullptr) open->cost += cost;
      break;
    case WordKind::DelayPic:
      if (open != nullptr) {
        open->cost += cost;
        if (!open->buffer) open->buffer = d.extra * 4;
      }
      break;
    case WordKind::Delay:
      if (open != nullptr) {
        open->cost += cost;
        open->closed = true;
      }
      break;
    case WordKind::Invalid:
    case WordKind::Native:
      break;
    default:
      if (open != nullptr) open->cost += cost;
      break;
  }
  return std::nullopt;
}

void Machine::Impl::resolve_epoch(Machine& machine) {
  EpochTransfers epoch = gather_plans(machine.tiles_);
  match_receives(epoch);
  check_sends(epoch);
  move_data(epoch, machine.memory_);
  end_epoch(machine.tiles_, epoch);
  report_failures(epoch.failures, machine.epoch_, machine.tiles_, machine.events_);
}

}  // namespace vrk_sim
