// The executing tiles: the scheduler that resumes supervisors in physical
// order, the barriers between them and the host, and the word executor.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "machine_impl.hpp"

namespace vrk_sim {
namespace {

std::string_view wait_name(TileWait wait) {
  switch (wait) {
    case TileWait::None:
      return "nothing";
    case TileWait::Startup:
      return "the startup mark";
    case TileWait::Session:
      return "the session start";
    case TileWait::Acknowledge:
      return "a host phase";
    case TileWait::Epoch:
      return "an exchange epoch";
    case TileWait::EpochEnd:
      return "an exchange epoch's end";
    case TileWait::Stopped:
      return "its stop";
  }
  return "nothing";
}

// The exchange set-up the supervisor writes before its first active plan:
// 0 into registers 167 and 164, 1 into 166.
constexpr std::array<std::pair<std::uint8_t, std::uint32_t>, 3> kExchangeSetup{{{167, 0}, {164, 0}, {166, 1}}};

std::uint8_t exchange_setup_bit(std::uint32_t special) {
  for (std::size_t i = 0; i < kExchangeSetup.size(); ++i)
    if (kExchangeSetup[i].first == special) return static_cast<std::uint8_t>(1u << i);
  return 0;
}

// Why an active plan may not open with the tile's special registers as
// they are, if it may not: each set-up register written since the tile's
// last host program, with its value.
std::optional<std::string> exchange_setup_error(const TileSlot& slot) {
  for (std::size_t i = 0; i < kExchangeSetup.size(); ++i) {
    const auto [special, value] = kExchangeSetup[i];
    if ((slot.exchange_setup >> i & 1u) == 0) {
      return fmt::format("without the exchange set-up of register {} since the last host program", special);
    }
    if (slot.tile.special[special] != value) {
      return fmt::format("with register {} = {}, not {}", special, slot.tile.special[special], value);
    }
  }
  return std::nullopt;
}

// The plan's words the card gives a meaning of its own: the idle plan's
// sync and the return that ends every plan.
constexpr std::uint32_t kIdlePlanSync = 0x41800001u;
constexpr std::uint32_t kPlanReturn = 0x43A00000u;

// The word at the tile's pc, through the page it fetched from last while
// it stays on that one.
std::uint32_t fetch_word(SparseMemory& memory, TileSlot& slot) {
  MachineTile& t = slot.tile;
  const std::uint32_t page = t.pc / SparseMemory::kPage;
  if (slot.fetch_bytes == nullptr || slot.fetch_page != page) {
    slot.fetch_bytes = memory.page_bytes(t.physical, page);
    slot.fetch_page = page;
  }
  std::uint32_t word;
  if (slot.fetch_bytes != nullptr) {
    std::memcpy(&word, slot.fetch_bytes + t.pc % SparseMemory::kPage, sizeof word);
  } else {
    word = memory.word(t.physical, t.pc);
  }
  return word;
}

// A word of the tile's open plan other than its return, which the executor
// takes itself (the tile waits there): an active plan times it, an idle one
// takes its sync word and nothing else.
std::optional<WordFault> open_plan_word(Machine& machine, TileSlot& slot, std::uint32_t word, const DecodedWord& d,
                                        std::uint64_t epoch) {
  if (slot.plan_idle && !(word == kIdlePlanSync && !slot.idle_synced) && !(word == kPlanReturn && slot.idle_synced)) {
    // The compiler's idle plan is sans, sync 0x01 and the return: it
    // takes no part in the epoch, so it moves nothing and waits for
    // nothing.
    return WordFault{TileTrap::ExchangeError,
                     fmt::format("exchange epoch {}: idle plan holds word 0x{:08x}", epoch, word)};
  }
  if (word == kPlanReturn) return std::nullopt;
  if (slot.plan_idle) {
    slot.idle_synced = true;
  } else if (auto error = Machine::Impl::plan_word(machine, slot, d)) {
    return WordFault{TileTrap::ExchangeError, *error};
  }
  return std::nullopt;
}

// Opens the tile's armed plan with a sync word: an active plan opens with
// the exchange sync word, after the worker barrier and the exchange set-up.
std::optional<WordFault> open_active_plan(TileSlot& slot, std::uint32_t word, const DecodedWord& d,
                                          std::uint64_t epoch) {
  if (d.value != 0x03) {
    return WordFault{TileTrap::ExchangeError,
                     fmt::format("exchange epoch {}: plan opens with word 0x{:08x}", epoch, word)};
  }
  if (!slot.worker_barrier) {
    return WordFault{TileTrap::ExchangeError,
                     fmt::format("exchange epoch {}: plan opened without the worker barrier", epoch)};
  }
  if (auto error = exchange_setup_error(slot)) {
    return WordFault{TileTrap::ExchangeError, fmt::format("exchange epoch {}: plan opened {}", epoch, *error)};
  }
  slot.plan = TileSlot::Plan::Open;
  slot.plan_idle = false;
  return std::nullopt;
}

// A load or a store of one word.
std::optional<WordFault> load_store(SparseMemory& memory, MachineTile& t, const DecodedWord& d) {
  const std::uint32_t address = t.m[d.base] + t.m[d.delta] + 4 * d.value;
  // The stack lives inside the tile's state header, above its first
  // two words (completion and milestone).
  const bool below_stack = d.base == 11 && t.completion_address != 0 && address < t.completion_address + 8;
  if (address % 4 != 0 || !Machine::Impl::in_memory(address, 4) || below_stack) {
    return WordFault{TileTrap::InvalidMemoryAddress,
                     fmt::format("{} at 0x{:x}", d.kind == WordKind::Ld32 ? "load" : "store", address)};
  }
  if (d.kind == WordKind::Ld32) {
    t.m[d.reg] = memory.word(t.physical, address);
  } else {
    memory.set_word(t.physical, address, t.m[d.reg]);
  }
  return std::nullopt;
}

}  // namespace

// The arena a sweep's tiles run in, and the partitions that keep each tile
// on the thread that ran it last time (its state stays in that core's cache:
// a host phase touches every tile's state and does little with it).
struct SweepThreads {
  explicit SweepThreads(std::size_t threads) {
    if (threads > 1) arena.emplace(static_cast<int>(threads));
  }
  std::optional<tbb::task_arena> arena;
  tbb::affinity_partitioner first;
  tbb::affinity_partitioner second;
};

Machine::Machine(SparseMemory& memory, std::function<std::span<std::uint8_t>(std::uint32_t)> host_page,
                 MachineOptions options)
    : memory_(memory),
      host_page_(std::move(host_page)),
      options_(std::move(options)),
      threads_(std::make_unique<SweepThreads>(options_.threads)) {}

Machine::~Machine() = default;

void Machine::add_tile(std::uint16_t physical, std::uint32_t entry) {
  auto slot = std::make_unique<TileSlot>();
  slot->tile.physical = physical;
  slot->tile.pc = entry;
  slot->task = Impl::supervisor(*this, *slot);
  slot->resume = slot->task.handle();
  tiles_[physical] = std::move(slot);
  order_.clear();
  for (const auto& [number, each] : tiles_) order_.push_back(each.get());
  survey_.valid = false;
}

MachineTile& Machine::tile(std::uint16_t physical) {
  survey_.valid = false;
  return tiles_.at(physical)->tile;
}

const MachineTile& Machine::tile(std::uint16_t physical) const { return tiles_.at(physical)->tile; }

std::vector<std::uint16_t> Machine::physical_tiles() const {
  std::vector<std::uint16_t> out;
  out.reserve(tiles_.size());
  for (const auto& [physical, slot] : tiles_) out.push_back(physical);
  return out;
}

namespace {

void count_tile(const TileSlot& slot, auto& survey) {
  if (slot.completed) return;
  ++survey.live;
  if (slot.stalled) {
    ++survey.stalled;
  } else {
    ++survey.waiting[static_cast<std::size_t>(slot.tile.wait)];
  }
}

}  // namespace

const Machine::Survey& Machine::survey() const {
  if (!survey_.valid) {
    survey_ = Survey{};
    for (const TileSlot* slot : order_) count_tile(*slot, survey_);
    survey_.valid = true;
  }
  return survey_;
}

bool Machine::all_waiting(TileWait wait) const {
  const Survey& counted = survey();
  return counted.live != 0 && counted.waiting[static_cast<std::size_t>(wait)] == counted.live;
}

void Machine::release(TileWait wait) {
  survey_.valid = false;
  for (TileSlot* slot : order_) {
    if (!slot->completed && slot->tile.wait == wait) slot->tile.wait = TileWait::None;
  }
}

void Machine::sweep() {
  // Request tiles first: a host read needs its request of the same phase,
  // and a request never comes from a higher tile than its target, so this
  // order and the physical one give every target the same answer.
  first_.clear();
  second_.clear();
  for (TileSlot* slot : order_) {
    if (slot->tile.wait != TileWait::None) continue;
    (Impl::may_request(slot->tile.physical) ? first_ : second_).push_back(slot);
  }
  auto resume = [this](const std::vector<TileSlot*>& slots, tbb::affinity_partitioner& partitioner) {
    if (options_.threads == 1 || slots.size() < 2) {
      for (TileSlot* slot : slots) slot->resume.resume();
      return;
    }
    auto each = [&slots](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) slots[i]->resume.resume();
    };
    // A few tiles per task: a host phase's programs take well under a
    // microsecond on most tiles.
    constexpr std::size_t kGrain = 8;
    auto run = [&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots.size(), kGrain), each, partitioner); };
    if (threads_->arena) {
      threads_->arena->execute(run);
    } else {
      run();
    }
  };
  resume(first_, threads_->first);
  resume(second_, threads_->second);
  survey_ = Survey{};
  for (TileSlot* slot : order_) {
    count_tile(*slot, survey_);
    for (DeviceEvent& event : slot->events) events_.push_back(std::move(event));
    slot->events.clear();
    for (const HostWrite& write : slot->host_writes) {
      const std::span<std::uint8_t> page = host_page_(write.host_offset / Impl::kHostPage);
      std::copy(write.bytes.begin(), write.bytes.end(), page.begin() + write.host_offset % Impl::kHostPage);
      if (options_.host_writes) options_.host_writes(slot->tile.physical, write.host_offset, write.bytes);
    }
    slot->host_writes.clear();
  }
  survey_.valid = true;
}

void Machine::run() {
  for (;;) {
    sweep();
    if (all_waiting(TileWait::Epoch)) {
      // Every tile leaves the epoch barrier at the latest arrival.
      std::uint64_t start = 0;
      for (const TileSlot* slot : order_) start = std::max(start, slot->tile.cycle);
      for (TileSlot* slot : order_) {
        if (slot->completed) continue;
        slot->tile.cycle = start;
        slot->plan = TileSlot::Plan::Armed;
        slot->plan_cycle = 0;
        slot->sends.clear();
        slot->receives.clear();
      }
      release(TileWait::Epoch);
      continue;
    }
    if (all_waiting(TileWait::EpochEnd)) {
      survey_.valid = false;
      Impl::resolve_epoch(*this);
      ++epoch_;
      release(TileWait::EpochEnd);
      continue;
    }
    break;
  }
  // Tiles waiting at different barriers of their own can never meet again.
  const Survey& counted = survey();
  std::size_t waits = 0;
  for (std::size_t w = 0; w < counted.waiting.size(); ++w) {
    if (w != static_cast<std::size_t>(TileWait::Stopped) && counted.waiting[w] != 0) ++waits;
  }
  if (waits > 1 && !deadlock_recorded_) {
    deadlock_recorded_ = true;
    DeviceEvent event;
    std::string where;
    for (const TileSlot* slot : order_) {
      if (slot->completed || slot->stalled || slot->tile.wait == TileWait::Stopped) continue;
      const std::uint16_t physical = slot->tile.physical;
      if (event.tiles.empty() || tiles_.at(event.tiles.back())->tile.wait != slot->tile.wait) {
        event.tiles.push_back(physical);
        event.cycles.push_back(slot->tile.cycle);
        where += fmt::format("{}tile {} waits at {}", where.empty() ? "" : ", ", physical, wait_name(slot->tile.wait));
      }
    }
    event.epoch = epoch_;
    event.text = "deadlock: " + where;
    events_.push_back(std::move(event));
  }
}

bool Machine::startup_mark(std::uint32_t mark, std::uint32_t expected) {
  if (mark != expected || !all_waiting(TileWait::Startup)) return false;
  release(TileWait::Startup);
  run();
  return true;
}

bool Machine::acknowledge(bool host_mark_is_one, bool pages_attached) {
  if (all_waiting(TileWait::Session)) {
    if (!host_mark_is_one || !pages_attached) return false;
    release(TileWait::Session);
  } else if (all_waiting(TileWait::Acknowledge)) {
    ++host_phase_;
    release(TileWait::Acknowledge);
  } else {
    return false;
  }
  run();
  return true;
}

const std::map<std::string, std::uint64_t, std::less<>>& Machine::native_calls() const {
  native_calls_.clear();
  for (const TileSlot* slot : order_) {
    for (const auto& [name, count] : slot->native_calls) native_calls_[name] += count;
  }
  return native_calls_;
}

std::chrono::nanoseconds Machine::kernel_time() const {
  std::chrono::nanoseconds total{0};
  for (const TileSlot* slot : order_) total += slot->kernel_time;
  return total;
}

std::vector<std::string> Machine::event_texts() const {
  std::vector<std::string> texts;
  for (const DeviceEvent& event : events_) texts.push_back(event.text);
  return texts;
}

bool Machine::Impl::in_memory(std::uint32_t address, std::uint64_t bytes) {
  return address >= kMemoryFirst && std::uint64_t{address} + bytes <= kMemoryEnd;
}

WaitAt Machine::Impl::trap(Machine& machine, TileSlot& slot, TileTrap code, std::string text) {
  MachineTile& tile = slot.tile;
  tile.state = 3;
  tile.status = static_cast<std::uint32_t>(code) << 4;
  DeviceEvent event;
  event.tiles = {tile.physical};
  event.trap = code;
  event.program_counter = tile.pc;
  event.epoch = machine.epoch_;
  event.cycles = {tile.cycle};
  event.text = fmt::format("tile {} trapped at 0x{:x}: {}", tile.physical, tile.pc, text);
  slot.events.push_back(std::move(event));
  return WaitAt{slot, TileWait::Stopped};
}

BarrierWait Machine::Impl::barrier(Machine& machine, TileSlot& slot, TileWait wait, TileBarrierFault::At at,
                                   std::uint32_t index) {
  bool plain = slot.plan != TileSlot::Plan::Armed;
  for (const TileBarrierFault& fault : machine.options_.faults)
    plain = plain && (fault.tile != slot.tile.physical || fault.at != at || fault.index != index);
  if (plain) return BarrierWait{WaitAt{slot, wait}, {}};
  return BarrierWait{std::nullopt, checked_barrier(machine, slot, wait, at, index)};
}

Task Machine::Impl::checked_barrier(Machine& machine, TileSlot& slot, TileWait wait, TileBarrierFault::At at,
                                    std::uint32_t index) {
  if (slot.plan == TileSlot::Plan::Armed) {
    co_await trap(machine, slot, TileTrap::ExchangeError,
                  fmt::format("exchange epoch {} has no plan", machine.epoch_));
  }
  for (const TileBarrierFault& fault : machine.options_.faults) {
    if (fault.tile != slot.tile.physical || fault.at != at || fault.index != index) continue;
    if (fault.action == TileBarrierFault::Action::Trap) {
      co_await trap(machine, slot, fault.trap, "injected trap");
    }
    if (fault.action == TileBarrierFault::Action::Stall) {
      slot.stalled = true;
      co_await WaitAt{slot, wait};
    }
  }
  co_await WaitAt{slot, wait};
}

Task Machine::Impl::supervisor(Machine& machine, TileSlot& slot) {
  co_await execute(machine, slot, ExecMode::Supervisor, kInnerReturn);
  // A supervisor whose code returned to nowhere.
  co_await trap(machine, slot, TileTrap::InvalidProgramCounter, "supervisor returned from its entry");
}

Task Machine::Impl::execute(Machine& machine, TileSlot& slot, ExecMode mode, std::uint32_t stop) {
  MachineTile& t = slot.tile;
  SparseMemory& memory = machine.memory_;
  for (;;) {
    if (t.pc == stop) co_return;
    if (t.pc % 4 != 0 || !in_memory(t.pc, 4)) {
      co_await trap(machine, slot, TileTrap::InvalidProgramCounter, fmt::format("fetch from 0x{:x}", t.pc));
    }
    const std::uint32_t word = fetch_word(memory, slot);
    const DecodedWord d = decode_word(word);
    const bool in_plan = mode == ExecMode::Supervisor && slot.plan == TileSlot::Plan::Open;
    if (in_plan) {
      if (auto fault = open_plan_word(machine, slot, word, d, machine.epoch_)) {
        co_await trap(machine, slot, fault->trap, std::move(fault->text));
      }
      if (word == kPlanReturn) {
        // The plan's return: the tile waits for the epoch's end.
        slot.plan = TileSlot::Plan::Idle;
        co_await WaitAt{slot, TileWait::EpochEnd};
      }
    } else {
      t.cycle += 1;
    }
    switch (d.kind) {
      case WordKind::Native: {
        std::string name(d.value, '\0');
        if (!in_memory(t.pc + 4, d.value)) {
          co_await trap(machine, slot, TileTrap::InvalidProgramCounter, "native name outside memory");
        }
        memory.read(t.physical, t.pc + 4, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
        const std::uint32_t body = t.pc + 4 + (d.value + 3) / 4 * 4;
        co_await native(machine, slot, mode, std::move(name), body);
        continue;
      }
      case WordKind::Setzi:
        t.m[d.reg] = d.value;
        break;
      case WordKind::Ld32:
      case WordKind::St32:
        if (auto fault = load_store(memory, t, d)) co_await trap(machine, slot, fault->trap, std::move(fault->text));
        break;
      case WordKind::Add:
        t.m[d.reg] = t.m[d.base] + static_cast<std::uint32_t>(d.immediate);
        break;
      case WordKind::Put:
        t.special[d.value] = t.m[d.reg];
        if (mode == ExecMode::Supervisor) slot.exchange_setup |= exchange_setup_bit(d.value);
        break;
      case WordKind::Call:
        t.m[d.reg] = t.pc + 4;
        t.pc = d.value;
        continue;
      case WordKind::Brz:
        if (t.m[d.reg] == 0) {
          t.pc = d.value;
          continue;
        }
        break;
      case WordKind::Br:
        t.pc = t.m[d.reg];
        continue;
      case WordKind::Sync:
        if (mode == ExecMode::Host) {
          if (auto error = host_sync(slot, d)) {
            co_await trap(machine, slot, TileTrap::InvalidExchangeConfiguration, *error);
          }
        } else if (slot.plan == TileSlot::Plan::Armed) {
          if (auto fault = open_active_plan(slot, word, d, machine.epoch_)) {
            co_await trap(machine, slot, fault->trap, std::move(fault->text));
          }
        } else if (slot.plan == TileSlot::Plan::Idle) {
          if (d.value != 0x03) {
            co_await trap(machine, slot, TileTrap::ExchangeError,
                          fmt::format("sync word 0x{:08x} outside an exchange plan", word));
          }
          slot.worker_barrier = false;
          co_await barrier(machine, slot, TileWait::Epoch, TileBarrierFault::At::Epoch,
                           static_cast<std::uint32_t>(machine.epoch_));
        }
        break;
      case WordKind::Sans:
        if (mode == ExecMode::Host) {
          if (auto error = host_sans(slot, d)) {
            co_await trap(machine, slot, TileTrap::InvalidExchangeConfiguration, *error);
          }
          break;
        }
        if (slot.plan == TileSlot::Plan::Armed && d.value == 0x00) {
          slot.plan = TileSlot::Plan::Open;
          slot.plan_idle = true;
          slot.idle_synced = false;
        } else if (slot.plan != TileSlot::Plan::Open) {
          co_await trap(machine, slot, TileTrap::ExchangeError,
                        fmt::format("exchange epoch {}: {} opens with word 0x{:08x}", machine.epoch_,
                                    slot.plan == TileSlot::Plan::Armed ? "plan" : "no plan", word));
        }
        break;
      case WordKind::Delay:
        if (mode == ExecMode::Host) {
          if (auto error = host_delay(slot, d)) {
            co_await trap(machine, slot, TileTrap::InvalidExchangeConfiguration, *error);
          }
        }
        break;
      case WordKind::DelayPic:
      case WordKind::DelayXpic:
        // The compiler never sets the b field of either word.
        if (d.flag) {
          co_await trap(machine, slot, TileTrap::ExchangeError,
                        fmt::format("{} word 0x{:08x} sets its b field",
                                    d.kind == WordKind::DelayPic ? "delay_pic" : "delay_xpic", word));
        }
        break;
      case WordKind::Send:
      case WordKind::SendOff:
        if (mode == ExecMode::Host) {
          if (auto error = host_send(machine, slot, d)) {
            co_await trap(machine, slot, TileTrap::InvalidExchangeConfiguration, *error);
          }
        } else if (!in_plan) {
          co_await trap(machine, slot, TileTrap::ExchangeError, "send outside an exchange plan");
        }
        break;
      case WordKind::Invalid:
        co_await trap(machine, slot, TileTrap::InvalidInstruction, fmt::format("word 0x{:08x}", word));
        break;
    }
    t.pc += 4;
  }
}

}  // namespace vrk_sim
