#pragma once

// The machine's internals shared by its source files: the coroutine task
// type, a tile's slot with its exchange and host-program state, and the
// executor's entry points.

#include <chrono>
#include <coroutine>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_parallel/scratch.hpp"
#include "vrk_sim/machine.hpp"

namespace vrk_sim {

// Coroutine frames come and go at every host phase and kernel call of every
// tile, and the executor's frames are large: freed frames are kept by size
// for the next one (in scratch of the thread that frees it) instead of going
// back to the allocator.
class FramePool {
 public:
  static void* allocate(std::size_t size) {
    const vrk_parallel::Scratch<Lists> lists;
    std::vector<void*>& free = lists->by_size[size];
    if (free.empty()) return ::operator new(size);
    void* frame = free.back();
    free.pop_back();
    return frame;
  }
  static void release(void* frame, std::size_t size) noexcept {
    try {
      const vrk_parallel::Scratch<Lists> lists;
      std::vector<void*>& free = lists->by_size[size];
      if (free.size() < kKeptPerSize) {
        free.push_back(frame);
        return;
      }
    } catch (...) {
      // No room to keep it: freed below.
    }
    ::operator delete(frame, size);
  }

 private:
  static constexpr std::size_t kKeptPerSize = 4096;
  struct Lists {
    std::map<std::size_t, std::vector<void*>> by_size;
    ~Lists() {
      for (auto& [size, frames] : by_size)
        for (void* frame : frames) ::operator delete(frame, size);
    }
  };
};

// A lazily started coroutine that resumes its awaiter when it ends.
class Task {
 public:
  struct promise_type {
    static void* operator new(std::size_t size) { return FramePool::allocate(size); }
    static void operator delete(void* frame, std::size_t size) noexcept { FramePool::release(frame, size); }

    std::coroutine_handle<> continuation = std::noop_coroutine();
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  std::coroutine_handle<promise_type> handle() const noexcept { return handle_; }
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  void await_resume() const noexcept {}

 private:
  std::coroutine_handle<promise_type> handle_;
};

// A send of the current epoch's plan.
struct PlanSend {
  std::uint64_t start = 0;  // cycle from the plan's opening
  std::uint32_t words = 0;
  std::uint32_t address = 0;
  std::uint8_t direction = 0;
  std::uint8_t continuation_directions = 0;  // bit d: a send_off took direction d
};

// A receive of the current epoch's plan, from its first delay_xpic naming
// a sender to the next plain delay.
struct PlanReceive {
  std::uint16_t sender = 0;
  std::int64_t arrival = 0;
  std::optional<std::uint32_t> buffer;
  std::uint64_t cost = 0;  // of the words after the opening delay_xpic
  bool closed = false;
  std::uint32_t program_counter = 0;
};

// What one tile's host program sent in the current host phase.
struct HostProgramState {
  bool expect_request = false;
  std::optional<HostHeader> pending_payload;
  std::vector<bool> host_to_tile_last;
  std::uint64_t host_to_tile_words = 0;
  bool tile_to_host = false;
  std::uint32_t send_end = 0;  // where a send_off continues
  // The host operation's frame: the sync word that opens it (0x0F for a
  // request or combined operation, 0x07 for a target), the target's closing
  // sync (0x00) after its last send, and the host-operation sync (0x07) that
  // closes every operation. A follower program opens none: it is sans 1 and
  // the sync 0x01 right behind it, the words through which a tile that sits
  // the phase out still takes part in its synchronisation.
  bool opened = false;
  std::uint32_t start = 0;  // the program's first word
  bool follower_sans = false;
  bool follower_synced = false;
  bool target_closed = false;
  bool closed = false;
  // A tile-to-host program waits two cycles (a delay of 1) after its last
  // payload and then sends its closing zero-byte read.
  bool delayed = false;
  bool closing_read = false;
  // Host reads land as soon as their header is sent: the byte ranges they
  // covered, which no later send of the program may read.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> landed;
};

// A tile-to-host payload on its way to host memory.
struct HostWrite {
  std::uint32_t host_offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct TileSlot {
  MachineTile tile;
  Task task;
  std::coroutine_handle<> resume;
  bool completed = false;  // stopped at its completion, not by a trap
  bool stalled = false;    // an injected stall: it never counts as arrived
  // The host phase (counted from 1) in which a request tile asked for this
  // tile's host reads. Only the one request tile of a target writes it, in
  // the first part of a sweep; the target reads it in the second.
  std::uint32_t requested_in = 0;
  // The page the last instruction came from (fetches stay on one for a while).
  std::uint32_t fetch_page = 0;
  const std::uint8_t* fetch_bytes = nullptr;

  // What the tile reported in the current sweep, taken in physical order
  // when the sweep is over: its trap, and the payloads it sent to the host
  // (they reach host memory then, in that order).
  std::vector<DeviceEvent> events;
  std::vector<HostWrite> host_writes;
  // Over the whole run.
  std::map<std::string, std::uint64_t, std::less<>> native_calls;
  std::chrono::nanoseconds kernel_time{0};

  enum class Plan : std::uint8_t { Idle, Armed, Open } plan = Plan::Idle;
  // The open plan began with sans: an idle plan, which moves nothing (sans,
  // sync 0x01, the return); `idle_synced` once its sync word ran.
  bool plan_idle = false;
  bool idle_synced = false;
  std::uint64_t plan_cycle = 0;
  // The exchange set-up the supervisor wrote since the tile's last host
  // program: bit 0 register 167, bit 1 register 164, bit 2 register 166.
  std::uint8_t exchange_setup = 0;
  // The worker barrier ran since the epoch's sync word: an active plan (one
  // that opens with the exchange sync word) needs it.
  bool worker_barrier = false;
  std::vector<PlanSend> sends;
  std::vector<PlanReceive> receives;
  HostProgramState host;
};

// Suspends the tile at a barrier until the machine releases it.
struct WaitAt {
  TileSlot& slot;
  TileWait wait;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept {
    slot.resume = h;
    slot.tile.wait = wait;
  }
  void await_resume() const noexcept {}
};

// A barrier: a plain wait where nothing is to be checked there (the common
// case, without a coroutine frame of its own), else the task that checks.
struct BarrierWait {
  std::optional<WaitAt> plain;
  Task checked;
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) noexcept {
    if (plain) {
      plain->await_suspend(h);
      return std::noop_coroutine();
    }
    return checked.await_suspend(h);
  }
  void await_resume() const noexcept {}
};

// A trap an executed word calls for: the executor stops the tile with it.
struct WordFault {
  TileTrap trap;
  std::string text;
};

// Where execution runs: the supervisor's own code, or a host program that
// a runtime routine called.
enum class ExecMode : std::uint8_t { Supervisor, Host };

// The return address the runtime's routines give the programs they call:
// never a valid program counter, so reaching it ends the inner execution.
inline constexpr std::uint32_t kInnerReturn = 0xFFFFFFFCu;
inline constexpr std::uint32_t kMemoryFirst = vrk_base::kTileMemoryBase;
inline constexpr std::uint32_t kMemoryEnd = vrk_base::kTileMemoryLimit;
inline constexpr std::uint32_t kPoison = 0x7E7E7E7Eu;

struct Machine::Impl {
  // The host memory pages the host exchange addresses.
  static constexpr std::uint32_t kHostPage = 4096;

  Machine& m;
  TileSlot& s;

  MachineTile& t() { return s.tile; }

  // Runs words from the tile's pc until it reaches `stop` (kInnerReturn for
  // inner executions; never for the supervisor).
  static Task execute(Machine& machine, TileSlot& slot, ExecMode mode, std::uint32_t stop);
  // The host model behind a native word at the tile's pc: the runtime
  // routine of that name, else a kernel's model.
  static Task native(Machine& machine, TileSlot& slot, ExecMode mode, std::string name, std::uint32_t body);
  // The models behind the names `native` looks up (natives.cpp).
  struct Natives;
  static Task supervisor(Machine& machine, TileSlot& slot);

  // A tile whose host program may send a request bitmap (the targets'
  // low bits and the tile are the same): these run first in a sweep.
  static bool may_request(std::uint16_t physical) { return (physical & ~0x3Du) == 0; }

  // Stops the tile with a trap and records it; the tile never resumes.
  static WaitAt trap(Machine& machine, TileSlot& slot, TileTrap code, std::string text);
  // The barrier, with injected faults applied (the tile traps there or
  // stalls for good) and a plan left unopened trapped.
  static BarrierWait barrier(Machine& machine, TileSlot& slot, TileWait wait, TileBarrierFault::At at,
                             std::uint32_t index);
  static Task checked_barrier(Machine& machine, TileSlot& slot, TileWait wait, TileBarrierFault::At at,
                              std::uint32_t index);

  // Memory access of the executor and the models.
  static bool in_memory(std::uint32_t address, std::uint64_t bytes);

  // Exchange (exchange.cpp).
  static std::optional<std::string> plan_word(Machine& machine, TileSlot& slot, const DecodedWord& word);
  static void resolve_epoch(Machine& machine);
  // Host programs (host_phase.cpp).
  static std::optional<std::string> host_send(Machine& machine, TileSlot& slot, const DecodedWord& word);
  static std::optional<std::string> host_sync(TileSlot& slot, const DecodedWord& word);
  static std::optional<std::string> host_sans(TileSlot& slot, const DecodedWord& word);
  static std::optional<std::string> host_delay(TileSlot& slot, const DecodedWord& word);
  static std::optional<std::string> host_program_end(Machine& machine, TileSlot& slot);
  // Starts a host program: a new host state, and the exchange set-up has to
  // be written again before the next active plan.
  static void begin_host_program(TileSlot& slot, std::uint32_t start);
};

}  // namespace vrk_sim
