#pragma once

// Runs a compiled schedule on the host, phase by phase, with the kernel
// models, against sparse per-tile memory - and reports every read of bytes
// that do not hold the data the schedule means to read.
//
// Exchange phases copy each transfer's bytes from the buffer the exchange
// lowering would send from (an earlier receive buffer still live, else the
// tensor's home, else a buffer filled earlier in the same phase) into its
// receive buffer of that phase. Compute phases run each command in list
// order with its addresses resolved as the per-tile lowering resolves them:
// outputs at the tensor's home, inputs at a receive buffer live at the phase,
// else at the home.
//
// Every byte remembers the tensor whose data it holds. A write counts for the
// tensor of the allocation it goes through; through a `HomeAlias` it counts
// for the alias's source, and through an address-only record (a `Home` whose
// lifetime is empty, as the planners use for outputs written into part of a
// larger buffer) for the tensor whose live `Home` or `HomeAlias` holds those
// bytes. A read is good when its bytes hold the tensor read, resolved the
// same way, and that tensor's allocation is live at the reading phase (an
// address-only record with nothing around it counts as live in the one phase
// its lifetime names; a receive buffer also in the compute phase after its
// exchange). Anything else is a `BadRead`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrk_compiler/schedule.hpp"
#include "vrk_sim/kernels.hpp"

namespace vrk_sim {

// A read of bytes that do not hold what the schedule means to read.
struct BadRead {
  enum class Kind : std::uint8_t {
    Unwritten,  // nothing ever wrote them
    Foreign,    // they hold another tensor's data
    Dead,       // the tensor read is not live at the reading phase
    Early,      // the bytes hold the tensor read, but its allocation starts
                // after the reading phase: its data is used before its
                // recorded lifetime
    Stale,      // a receive buffer holds the tensor read, but from before the
                // exchange phase that fills it
  };

  Kind kind = Kind::Unwritten;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // first byte of a run of bad bytes with one holder
  std::uint32_t bytes = 0;
  std::size_t phase = 0;
  vrk_compiler::TensorId read{};      // the tensor the command or transfer names
  vrk_compiler::TensorId expected{};  // whose data the bytes should hold
  std::optional<vrk_compiler::TensorId> holder{};  // whose data they hold; absent when never written

  // "phase 12 tile 3: read of tensor 40 at 0x50000 (64 bytes): dead memory
  // (tensor 40's allocation is not live; the bytes hold tensor 40)"
  std::string message() const;
  friend bool operator==(const BadRead&, const BadRead&) = default;
};

// The defines of the device object that serves a command of a compute phase.
// The reference must stay valid until the command has run.
using DefineProvider =
    std::function<const KernelDefines&(std::size_t phase, const vrk_compiler::KernelCommand& command)>;

class ScheduleInterpreter {
 public:
  // Borrows the schedule, which must outlive the interpreter and not change.
  explicit ScheduleInterpreter(const vrk_compiler::Schedule& schedule);
  ~ScheduleInterpreter();
  ScheduleInterpreter(const ScheduleInterpreter&) = delete;
  ScheduleInterpreter& operator=(const ScheduleInterpreter&) = delete;

  // Host data: `bytes` at `address` of logical tile `tile`, each byte counted
  // for the tensor whose live `Home` or `HomeAlias` holds it at the next phase
  // to run. Fails when a byte lies in no live home of that tile.
  SimResult<void> write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);

  // The current bytes; never-written bytes read as 0. Not checked.
  SimResult<std::vector<std::uint8_t>> read(std::uint16_t tile, std::uint32_t address, std::uint32_t size) const;

  // Runs phases [first, last) of the schedule in order; the next phase to run
  // becomes `last`. Fails on a command whose addresses do not resolve or
  // whose kernel fails, or a transfer without its buffers, naming the phase
  // and tile; the phases before it have run.
  SimResult<void> run_phases(std::size_t first, std::size_t last, const DefineProvider& defines);
  // Runs every phase from the next one to the end.
  SimResult<void> run(const DefineProvider& defines);

  std::size_t next_phase() const noexcept;
  // Every bad read so far, in the order of the reads.
  const std::vector<BadRead>& bad_reads() const noexcept;

  // The interpreter's internals, opaque outside its implementation.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vrk_sim
