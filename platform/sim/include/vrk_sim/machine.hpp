#pragma once

// The executing model of the K710's tiles: every tile's supervisor runs the
// words its image holds, one coroutine per tile. Tiles are resumed until each
// waits at a barrier, completes or traps; between two barriers a tile touches
// only its own state and memory, so the tiles of one such sweep run on
// several threads, and what they report (traps, tile-to-host data) is taken
// in physical order once the sweep is over. Exchange epochs are resolved when
// every tile reached the epoch's end; host phases are released by the host's
// acknowledgements (`acknowledge`), the startup by its mark (`startup_mark`).
// Calls to a word 0xFE000000 | length run the host model named by the bytes
// behind it: the static runtime's routines here, kernels through their
// functional models.

#include <array>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vrk_sim/device_words.hpp"
#include "vrk_sim/kernels.hpp"
#include "vrk_sim/sparse_memory.hpp"

namespace vrk_sim {

struct TileSlot;
struct SweepThreads;

// Exception codes a tile stops with (status bits 4..7).
enum class TileTrap : std::uint8_t {
  None = 0,
  InvalidExchangeConfiguration = 7,
  InvalidMemoryAddress = 8,
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
};

// Where a tile waits.
enum class TileWait : std::uint8_t {
  None,         // runnable
  Startup,      // the loader's last mark
  Session,      // the session start: host mark 1, pages attached, one acknowledgement
  Acknowledge,  // a host phase's acknowledgement
  Epoch,        // an exchange epoch's start
  EpochEnd,     // the end of the exchange epoch whose plan it ran
  Stopped,      // completed or trapped: never resumed
};

// A barrier at which a tile can be made to stall or trap.
struct TileBarrierFault {
  enum class At : std::uint8_t { Startup, Session, BeforeHostPhase, AfterHostPhase, Epoch, Completion };
  enum class Action : std::uint8_t {
    Stall,                  // never leaves the barrier
    Trap,                   // stops there with `trap`
    CompleteWithoutStore,   // Completion only: stops without storing the completion word
    Hang,                   // Completion only: keeps taking acknowledgements, never completes
  };
  std::uint16_t tile = 0;  // physical
  At at = At::Startup;
  std::uint32_t index = 0;  // host phase (counted over the whole run) or epoch
  Action action = Action::Stall;
  TileTrap trap = TileTrap::MemoryError;
};

// A trap or exchange failure the device recorded.
struct DeviceEvent {
  std::vector<std::uint16_t> tiles;  // physical
  TileTrap trap = TileTrap::None;
  std::uint32_t program_counter = 0;
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> cycles;
  std::string text;
};

struct MachineOptions {
  // Cycles a kernel model takes, whatever it does.
  std::uint64_t kernel_cycles = 64;
  std::vector<TileBarrierFault> faults;
  // Sees every tile-to-host payload once it is in host memory: the tile, the
  // host offset and the bytes, in the order the device wrote them.
  std::function<void(std::uint16_t tile, std::uint32_t host_offset, std::span<const std::uint8_t> bytes)> host_writes{};
  // Threads that run the tiles of a sweep: 0 as many as the machine has, 1
  // the calling thread alone. The results are the same for every count.
  std::size_t threads = 0;
};

struct MachineTile {
  std::uint16_t physical = 0;
  std::array<std::uint32_t, 16> m{};
  std::array<std::uint32_t, 256> special{};
  std::uint32_t pc = 0;
  std::uint32_t state = 1;  // 1 running, 3 stopped (completion or trap)
  std::uint32_t status = 0;
  std::uint64_t cycle = 0;
  TileWait wait = TileWait::None;
  // Values the start routine read from its patch points.
  std::uint32_t program_address = 0;
  std::uint32_t worker_base = 0;
  std::uint32_t staging_address = 0;
  std::uint32_t completion_address = 0;
  bool started = false;
  std::optional<std::uint32_t> last_sample;
  std::uint32_t host_phases = 0;
  std::uint64_t epochs = 0;
};

// A kernel call as the device sees it: the native name (without
// "vrk_stack_"), the address of the words behind the name, and the registers.
struct NativeKernelCall {
  std::string_view operation;
  std::uint32_t body = 0;
  const MachineTile& tile;
  const SparseMemory& memory;
};

// Runs one kernel's model against a tile's memory; fails when the name is
// unknown or the model fails.
using KernelRunner = std::function<SimResult<void>(const NativeKernelCall& call, KernelMemory& memory)>;

class Machine {
 public:
  // `host_page(i)` is the host memory attached under index i (empty when
  // none is).
  Machine(SparseMemory& memory, std::function<std::span<std::uint8_t>(std::uint32_t)> host_page,
          MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  void set_kernel_runner(KernelRunner runner) { kernels_ = std::move(runner); }

  // A supervisor that starts at `entry`; tiles run in ascending physical order.
  void add_tile(std::uint16_t physical, std::uint32_t entry);
  MachineTile& tile(std::uint16_t physical);
  const MachineTile& tile(std::uint16_t physical) const;
  // The tiles' physical numbers, ascending.
  std::vector<std::uint16_t> physical_tiles() const;

  // Resumes every runnable tile until all wait, complete or trap; releases
  // the device's own barriers (exchange epochs) on the way.
  void run();

  // Host events. Each returns whether the device took it (then it runs on
  // until every tile waits again).
  bool startup_mark(std::uint32_t mark, std::uint32_t expected);
  bool acknowledge(bool host_mark_is_one, bool pages_attached);

  // Whether every tile waits at `wait` or has completed.
  bool all_waiting(TileWait wait) const;
  const std::vector<DeviceEvent>& events() const noexcept { return events_; }
  std::vector<std::string> event_texts() const;
  std::uint64_t epochs() const noexcept { return epoch_; }
  std::uint32_t host_phases() const noexcept { return host_phase_; }
  // How often each native word ran, by name, over all tiles (routines and
  // kernels alike): shows which of the runtime's paths a package took.
  const std::map<std::string, std::uint64_t, std::less<>>& native_calls() const;
  // Time spent in the kernels' functional models (the runner), summed over
  // the threads that ran them, so that a measurement can tell the device's
  // own cost from the models'.
  std::chrono::nanoseconds kernel_time() const;
  SparseMemory& memory() noexcept { return memory_; }

  // The coroutine machinery and the per-tile executor (machine.cpp,
  // natives.cpp, exchange.cpp, host_phase.cpp).
  struct Impl;

 private:
  friend struct Impl;
  // Where the tiles wait, counted: every question about all of them is
  // answered from one pass (a host phase asks several).
  struct Survey {
    bool valid = false;
    std::size_t live = 0;     // not completed
    std::size_t stalled = 0;  // live and stalled for good
    std::array<std::size_t, 7> waiting{};  // live and not stalled, by TileWait
  };
  const Survey& survey() const;
  void release(TileWait wait);
  // Resumes every runnable tile once, then takes what they reported.
  void sweep();

  SparseMemory& memory_;
  std::function<std::span<std::uint8_t>(std::uint32_t)> host_page_;
  MachineOptions options_;
  KernelRunner kernels_;
  std::map<std::uint16_t, std::unique_ptr<TileSlot>> tiles_;
  // The slots of `tiles_` in physical order.
  std::vector<TileSlot*> order_;
  // The runnable tiles of a sweep, and the threads that run them.
  std::vector<TileSlot*> first_;
  std::vector<TileSlot*> second_;
  std::unique_ptr<SweepThreads> threads_;
  std::vector<DeviceEvent> events_;
  std::uint64_t epoch_ = 0;
  std::uint32_t host_phase_ = 0;
  bool deadlock_recorded_ = false;
  // Up to date while no tile has changed since it was taken.
  mutable Survey survey_;
  // The tiles' own counts, summed when asked for.
  mutable std::map<std::string, std::uint64_t, std::less<>> native_calls_;
};

}  // namespace vrk_sim
