// The host models behind native words: the static tile runtime's routines
// (start, completion, host runs, barriers, template patches, compact runs,
// cycle samples) and the kernels, which run their functional models.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "machine_impl.hpp"

namespace vrk_sim {
namespace {

using At = TileBarrierFault::At;

// A kernel's view of one tile's memory: every access must lie in tile memory.
class TileKernelMemory final : public KernelMemory {
 public:
  // Holds the shared memory and the tile's physical number. Each access is bounds-checked before
  // the memory is touched, so a model's stray access becomes an error result and never reaches the
  // memory.
  TileKernelMemory(SparseMemory& memory, std::uint16_t tile) : memory_(memory), tile_(tile) {}
  // The operand tag plays no part here: reads go by address alone, and a range that leaves tile
  // memory returns the error from `outside` instead of data.
  SimResult<void> read(Operand, std::uint32_t address, std::span<std::uint8_t> out) override {
    if (!Machine::Impl::in_memory(address, out.size())) return outside(address, out.size());
    memory_.read(tile_, address, out);
    return {};
  }
  SimResult<void> write(Operand, std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    if (!Machine::Impl::in_memory(address, bytes.size())) return outside(address, bytes.size());
    memory_.write(tile_, address, bytes);
    return {};
  }

 private:
  // The error names the size and the start address, e.g. "8 bytes at 0x1ffc lie outside tile
  // memory".
  SimResult<void> outside(std::uint32_t address, std::size_t bytes) const {
    return std::unexpected(vrk_base::Error(fmt::format("{} bytes at 0x{:x} lie outside tile memory", bytes, address)));
  }
  SparseMemory& memory_;
  std::uint16_t tile_;
};

// Every runtime routine's name also starts with the kernel prefix. `kernel` therefore tests the
// runtime prefix first, so an unlisted "vrk_stack_static_…" name traps rather than being sent to
// the kernel models.
constexpr std::string_view kKernelPrefix = "vrk_stack_";
constexpr std::string_view kRuntimePrefix = "vrk_stack_static_";

}  // namespace

// The runtime routines' models, one function each, and the kernels'. A
// handler takes its call by value: `native` only picks the handler, so the
// call lives in the handler's coroutine frame.
struct Machine::Impl::Natives {
  // One call of a native word: the tile, and its registers as the routine
  // was called with them.
  struct Call {
    Machine& machine;
    TileSlot& slot;
    std::string name;
    std::uint32_t body = 0;
    // A copy of the tile's sixteen $m registers taken when `native` builds the call.
    // `return_through` restores them from here after called programs or kernels have changed the
    // live ones.
    std::array<std::uint32_t, 16> saved{};

    MachineTile& tile() const { return slot.tile; }
    SparseMemory& memory() const { return machine.memory_; }
    std::uint32_t word(std::uint32_t address) const { return machine.memory_.word(slot.tile.physical, address); }
    // Bounds alone are not enough for the routines' word reads: the address must also be 4-byte
    // aligned.
    static bool readable(std::uint32_t address, std::uint64_t bytes) {
      return in_memory(address, bytes) && address % 4 == 0;
    }
    // Runtime routines return through their link register and keep the
    // others. The link is the one the routine was called with: kernels the
    // routine runs poison the registers.
    void return_through(std::uint8_t link) const {
      // The link is read from the saved copy, not the live registers. For example,
      // `return_through(9)` sets every register back to its value at the call and jumps to what
      // $m9 held then.
      MachineTile& t = slot.tile;
      const std::uint32_t target = saved[link];
      t.m = saved;
      t.pc = target;
    }
    // Runs the program at `address` as a call through $m10 from the routine.
    Task call_program(std::uint32_t address, ExecMode inner) const {
      // Putting kInnerReturn in $m10 makes the called program's return reach the stop value, which
      // ends `execute`. The caller must co_await the task for the program to run.
      slot.tile.m[10] = kInnerReturn;
      slot.tile.pc = address;
      return execute(machine, slot, inner, kInnerReturn);
    }
  };
  using Handler = Task (*)(Call);

  static Task start(Call call);
  static Task complete(Call call);
  static Task worker_barrier(Call call);
  static Task host_runs(Call call, bool active);
  static Task host_run(Call call) { return host_runs(std::move(call), true); }
  static Task repeat_call(Call call) { return host_runs(std::move(call), false); }
  static Task template_patch(Call call);
  static Task compact_run(Call call);
  static Task sample_cycle(Call call, bool next);
  static Task first_sample(Call call) { return sample_cycle(std::move(call), false); }
  static Task next_sample(Call call) { return sample_cycle(std::move(call), true); }
  // Any other name: a kernel's model, or a trap for a name nothing models.
  static Task kernel(Call call);

  // Exact-name lookup of the nine runtime routines. Any name not listed goes to `kernel`.
  static constexpr std::array<std::pair<std::string_view, Handler>, 9> kRoutines{{
      {"vrk_stack_static_start", start},
      {"vrk_stack_static_complete", complete},
      {"vrk_stack_static_worker_barrier", worker_barrier},
      {"vrk_stack_static_host_run", host_run},
      {"vrk_stack_static_repeat_call", repeat_call},
      {"vrk_stack_static_template_patch", template_patch},
      {"vrk_stack_static_exchange_compute_run", compact_run},
      {"vrk_stack_static_sample_cycle", first_sample},
      {"vrk_stack_static_sample_cycle_next", next_sample},
  }};
};

// Counts the call under its name for the whole run, picks the handler by a linear scan (default
// `kernel`), and hands it a Call that owns the moved name and a snapshot of the registers.
Task Machine::Impl::native(Machine& machine, TileSlot& slot, ExecMode, std::string name, std::uint32_t body) {
  if (auto counted = slot.native_calls.find(name); counted != slot.native_calls.end()) {
    ++counted->second;
  } else {
    slot.native_calls.emplace(name, 1);
  }
  Natives::Handler handler = Natives::kernel;
  for (const auto& [routine, model] : Natives::kRoutines) {
    if (routine == name) {
      handler = model;
      break;
    }
  }
  return handler(Natives::Call{machine, slot, std::move(name), body, slot.tile.m});
}

// Reads six setzi words that follow the native word, checks the three that packaging derives,
// installs the addresses, and waits at the startup and then the session barrier. It ends by
// jumping to the program address instead of returning through a link.
Task Machine::Impl::Natives::start(Call call) {
  MachineTile& t = call.tile();
  Machine& machine = call.machine;
  TileSlot& slot = call.slot;
  // The six patch points behind the name, in their fixed order.
  std::array<std::uint32_t, 6> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Patch point i is the word at body + 4·i. A word that is not a setzi traps, and a trapped
    // tile never resumes, so `values` is only used once all six decoded.
    const DecodedWord d = decode_word(call.word(call.body + 4 * static_cast<std::uint32_t>(i)));
    if (d.kind != WordKind::Setzi) {
      co_await trap(machine, slot, TileTrap::InvalidInstruction, "start routine patch point is not a setzi");
    }
    values[i] = d.value;
  }
  // The points the card has no use for itself hold what packaging gives
  // them: the tile's logical number times 8, the worker base (the
  // completion word + 0xE0) and the physical number + 1 times 8.
  const std::optional<std::uint16_t> logical = card_logical_tile(t.physical);
  // Example: physical tile 5 with logical number 2 needs point 1 = 16, point 3 = 48, and point 2 =
  // point 5 + 0xE0. With no logical number the expected value is ~0, which no 32-bit value equals,
  // so the tile traps.
  const std::array<std::pair<std::size_t, std::uint64_t>, 3> derived{
      {{1, logical ? 8ull * *logical : ~0ull}, {2, std::uint64_t{values[5]} + 0xE0}, {3, 8ull * (t.physical + 1u)}}};
  for (const auto& [point, expected] : derived) {
    if (values[point] != expected) {
      co_await trap(
          machine, slot, TileTrap::InvalidOperand,
          fmt::format("start routine patch point {} holds 0x{:x}, not 0x{:x}", point, values[point], expected));
    }
  }
  t.program_address = values[0];
  t.worker_base = values[2];
  t.staging_address = values[4];
  t.completion_address = values[5];
  // $m11 receives the worker base, which point 2 was just checked to equal. `kernel` leaves $m11
  // and $m15 unpoisoned, so they keep these values through kernel calls.
  t.m[15] = 0;
  t.m[11] = t.completion_address + 0xE0;
  t.started = true;
  co_await barrier(machine, slot, TileWait::Startup, At::Startup, 0);
  co_await barrier(machine, slot, TileWait::Session, At::Session, 0);
  t.pc = t.program_address;
}

// An armed plan left unopened at completion traps first. Then each injected completion fault for
// this tile is applied in list order before the normal completion.
Task Machine::Impl::Natives::complete(Call call) {
  MachineTile& t = call.tile();
  Machine& machine = call.machine;
  TileSlot& slot = call.slot;
  if (slot.plan == TileSlot::Plan::Armed) {
    co_await trap(machine, slot, TileTrap::ExchangeError, fmt::format("exchange epoch {} has no plan", machine.epoch_));
  }
  for (const TileBarrierFault& fault : machine.options_.faults) {
    if (fault.tile != t.physical || fault.at != At::Completion) continue;
    switch (fault.action) {
      case TileBarrierFault::Action::Stall:
        slot.stalled = true;
        // The stalled flag keeps this tile from ever counting as arrived, whatever the machine
        // does with the acknowledgement wait.
        co_await WaitAt{slot, TileWait::Acknowledge};
        break;
      case TileBarrierFault::Action::Trap:
        co_await trap(machine, slot, fault.trap, "injected trap");
        break;
      case TileBarrierFault::Action::Hang:
        // Takes every acknowledgement that comes and never completes.
        for (;;) co_await WaitAt{slot, TileWait::Acknowledge};
      // Completes like the normal path but skips the write of 1 to the completion word.
      case TileBarrierFault::Action::CompleteWithoutStore:
        t.state = 3;
        t.status = 0;
        slot.completed = true;
        co_await WaitAt{slot, TileWait::Stopped};
        break;
    }
  }
  // Normal completion: the completion word becomes 1 and the tile stops with state 3 and status 0.
  call.memory().set_word(t.physical, t.completion_address, 1);
  t.state = 3;
  t.status = 0;
  slot.completed = true;
  co_await WaitAt{slot, TileWait::Stopped};
}

Task Machine::Impl::Natives::worker_barrier(Call call) {
  // This flag is what an active plan in the exchange requires. `compact_run` clears it before each
  // epoch barrier.
  call.slot.worker_barrier = true;
  call.return_through(7);
  co_return;
}

// Runs $m2 host phases. The active form reads a 12-byte descriptor per phase from the table at $m3
// and runs the program at $m4. The repeat form runs the program at $m3 with an all-zero
// descriptor, so it copies no packets and no staged words.
Task Machine::Impl::Natives::host_runs(Call call, bool active) {
  MachineTile& t = call.tile();
  Machine& machine = call.machine;
  TileSlot& slot = call.slot;
  SparseMemory& memory = call.memory();
  const std::uint32_t count = t.m[2];
  const std::uint32_t table = t.m[3];
  const std::uint32_t program = active ? t.m[4] : t.m[3];
  for (std::uint32_t i = 0; i < count; ++i) {
    // The fault index is the number of host phases completed so far, the same number the
    // after-phase barrier of the previous phase used.
    co_await barrier(machine, slot, TileWait::Acknowledge, At::BeforeHostPhase, t.host_phases);
    std::array<std::uint32_t, 3> descriptor{};
    if (active) {
      const std::uint32_t at = table + 12 * i;
      if (!Call::readable(at, 12)) {
        co_await trap(machine, slot, TileTrap::InvalidMemoryAddress, fmt::format("host run descriptor at 0x{:x}", at));
      }
      for (std::uint32_t k = 0; k < 3; ++k) descriptor[k] = call.word(at + 4 * k);
      // Descriptor word 1 packs three fields: bits 31–24 hold the packet words, bit 23 picks the
      // destination, and bits 22–0 hold the staged words. For example, 0x03800010 means 3 packet
      // words (12 bytes) sent to the host target packet address and 16 staged words (64 bytes)
      // copied afterwards.
      const std::uint32_t packet_words = descriptor[1] >> 24;
      const std::uint32_t destination =
          (descriptor[1] >> 23 & 1u) != 0 ? vrk_base::kHostTargetPacketAddress : vrk_base::kExchangeWindowBase;
      if (!Call::readable(descriptor[2], 4ull * packet_words)) {
        co_await trap(machine, slot, TileTrap::InvalidMemoryAddress,
                      fmt::format("host packet words at 0x{:x}", descriptor[2]));
      }
      std::vector<std::uint8_t> packets(4ull * packet_words);
      memory.read(t.physical, descriptor[2], packets);
      memory.write(t.physical, destination, packets);
    }
    // A fresh host state must exist before the program's first word runs. `host_program_end` then
    // checks the finished program, and any error it returns traps the tile.
    begin_host_program(slot, program);
    co_await call.call_program(program, ExecMode::Host);
    if (auto error = host_program_end(machine, slot)) {
      co_await trap(machine, slot, TileTrap::InvalidExchangeConfiguration, *error);
    }
    // The staged copy moves words from the staging area to descriptor word 0 only after the host
    // program has run.
    const std::uint32_t staged_words = descriptor[1] & 0x7FFFFFu;
    if (staged_words != 0) {
      const std::uint64_t bytes = 4ull * staged_words;
      if (!Call::readable(t.staging_address, bytes) || !Call::readable(descriptor[0], bytes)) {
        co_await trap(machine, slot, TileTrap::InvalidMemoryAddress,
                      fmt::format("staged copy of {} bytes to 0x{:x}", bytes, descriptor[0]));
      }
      std::vector<std::uint8_t> staged(bytes);
      memory.read(t.physical, t.staging_address, staged);
      memory.write(t.physical, descriptor[0], staged);
    }
    ++t.host_phases;
    // The completion word + 4 receives the running phase count whenever a completion address was
    // set up.
    if (t.completion_address != 0) memory.set_word(t.physical, t.completion_address + 4, t.host_phases);
    co_await barrier(machine, slot, TileWait::Acknowledge, At::AfterHostPhase, t.host_phases - 1);
  }
  call.return_through(9);
}

Task Machine::Impl::Natives::template_patch(Call call) {
  MachineTile& t = call.tile();
  Machine& machine = call.machine;
  TileSlot& slot = call.slot;
  // The frame at $m11 holds base, secondary base, word count and secondary count, in that order. A
  // nonzero $m7 selects the secondary pair.
  const std::uint32_t frame = t.m[11];
  if (!Call::readable(frame, 16) || !Call::readable(t.m[3], 4)) {
    co_await trap(machine, slot, TileTrap::InvalidMemoryAddress, "template patch frame or storage");
  }
  const bool secondary = t.m[7] != 0;
  const std::uint32_t base = call.word(frame + (secondary ? 4 : 0));
  const std::uint32_t words = call.word(frame + (secondary ? 12 : 8));
  const std::uint32_t storage = t.m[3];
  bool bad_read = false;
  const auto changes = decode_patch_storage([&](std::size_t index) -> SimResult<std::uint32_t> {
    // The address is computed in 64 bits so that a large index cannot wrap around to a valid low
    // address.
    const std::uint64_t at = std::uint64_t{storage} + 4 * index;
    if (at > 0xFFFFFFFFu || !Call::readable(static_cast<std::uint32_t>(at), 4)) {
      bad_read = true;
      return std::unexpected(vrk_base::Error("patch storage outside memory"));
    }
    return call.word(static_cast<std::uint32_t>(at));
  });
  if (!changes || !Call::readable(base, 4ull * words)) {
    co_await trap(machine, slot, TileTrap::InvalidMemoryAddress,
                  bad_read || !changes ? "template patch storage outside memory" : "template record outside memory");
  }
  // Patches are applied to a copy of the record, which is written back only when every change has
  // applied.
  std::vector<std::uint32_t> part(words);
  for (std::uint32_t i = 0; i < words; ++i) part[i] = call.word(base + 4 * i);
  if (auto applied = apply_patch_changes(*changes, part); !applied) {
    co_await trap(machine, slot, TileTrap::InvalidOperand, applied.error().message());
  }
  for (std::uint32_t i = 0; i < words; ++i) call.memory().set_word(t.physical, base + 4 * i, part[i]);
  call.return_through(9);
}

Task Machine::Impl::Natives::compact_run(Call call) {
  MachineTile& t = call.tile();
  Machine& machine = call.machine;
  TileSlot& slot = call.slot;
  // All operands are read once before the loop, because the called programs and kernels overwrite
  // these registers.
  const std::uint32_t iterations = t.m[2];
  const std::uint32_t table = t.m[3];
  const std::array<std::uint32_t, 3> operands{t.m[4], t.m[5], t.m[6]};
  const std::uint32_t kernel = t.m[7];
  for (std::uint32_t i = 0; i < iterations; ++i) {
    if (!Call::readable(table + 4 * i, 4)) {
      co_await trap(machine, slot, TileTrap::InvalidMemoryAddress, "compact run table outside memory");
    }
    const std::uint32_t entry = call.word(table + 4 * i);
    slot.worker_barrier = false;
    co_await barrier(machine, slot, TileWait::Epoch, At::Epoch, static_cast<std::uint32_t>(machine.epoch_));
    // The worker barrier of an active step takes its cycle and nothing else.
    if ((entry & 1u) != 0) {
      t.cycle += 1;
      slot.worker_barrier = true;
    }
    co_await call.call_program(entry & ~1u, ExecMode::Supervisor);
    // The kernel's operands are reloaded from the values captured at the start, since the step
    // program may have changed $m2–$m4.
    t.m[2] = operands[0];
    t.m[3] = operands[1];
    t.m[4] = operands[2];
    co_await call.call_program(kernel, ExecMode::Supervisor);
  }
  call.return_through(9);
}

Task Machine::Impl::Natives::sample_cycle(Call call, bool next) {
  MachineTile& t = call.tile();
  if (next && !t.last_sample) {
    co_await trap(call.machine, call.slot, TileTrap::InvalidMemoryAddress, "next cycle sample without a first");
  }
  // The first sample writes to $m2, and each later one to the word after the previous sample. For
  // example, 0x100 is followed by 0x104, then 0x108.
  const std::uint32_t address = next ? *t.last_sample + 4 : t.m[2];
  if (!Call::readable(address, 4)) {
    co_await trap(call.machine, call.slot, TileTrap::InvalidMemoryAddress,
                  fmt::format("cycle sample at 0x{:x}", address));
  }
  // Only the low 32 bits of the cycle count are stored.
  call.memory().set_word(t.physical, address, static_cast<std::uint32_t>(t.cycle));
  t.last_sample = address;
  call.return_through(10);
}

Task Machine::Impl::Natives::kernel(Call call) {
  MachineTile& t = call.tile();
  Machine& machine = call.machine;
  TileSlot& slot = call.slot;
  const std::string& name = call.name;
  // A trap unless the name carries the kernel prefix, is not an unlisted runtime name, and a
  // kernel callback is installed.
  if (name.starts_with(kRuntimePrefix) || !name.starts_with(kKernelPrefix) || !machine.kernels_) {
    co_await trap(machine, slot, TileTrap::InvalidInstruction, fmt::format("no host model named {}", name));
  }
  // A kernel: its model runs on the tile's memory; it returns through $m10
  // and leaves every register but the stack pointer and the zero poisoned.
  TileKernelMemory kernel_memory(call.memory(), t.physical);
  // The model is looked up by the name with the kernel prefix removed. The kernel memory it
  // receives bounds-checks every access.
  const NativeKernelCall kernel_call{std::string_view(name).substr(kKernelPrefix.size()), call.body, t, call.memory()};
  const auto started = std::chrono::steady_clock::now();
  auto ran = machine.kernels_(kernel_call, kernel_memory);
  // Host time spent in the model is added to the slot's total, whether or not the model succeeds.
  slot.kernel_time += std::chrono::steady_clock::now() - started;
  if (!ran) {
    co_await trap(machine, slot, TileTrap::InvalidOperand, fmt::format("{}: {}", name, ran.error().message()));
  }
  t.cycle += machine.options_.kernel_cycles;
  // The return target is read after the model has run and before poisoning, which would otherwise
  // overwrite $m10.
  const std::uint32_t target = t.m[10];
  for (std::size_t r = 0; r < t.m.size(); ++r) {
    if (r != 11 && r != 15) t.m[r] = kPoison;
  }
  t.pc = target;
}

}  // namespace vrk_sim
