// The schedule interpreter: exchange and compute phases over sparse tile
// memory, with every read checked against the data the schedule means it to
// read.

#include "vrk_sim/schedule_interpreter.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "records.hpp"
#include "tile_store.hpp"
#include "vrk_base/try.hpp"

namespace vrk_sim {

using interpreter::Holder;
using interpreter::kTileBytes;
using interpreter::live_at;
using interpreter::Records;
using interpreter::Root;
using interpreter::TileStore;
using vrk_compiler::Allocation;
using vrk_compiler::TensorId;

// Runs a compiled schedule phase by phase over sparse per-tile memory that tags every byte with
// the tensor and phase that wrote it, and checks each read against the tensor the schedule means
// it to read. State owns the record resolver, the tile store, the next phase and the collected bad
// reads; ScheduleInterpreter only forwards to it. Exchange phases copy bytes between tiles through
// send and receive records, and compute phases run kernels through a CommandMemory that resolves
// each operand to its record. Host writes are tagged with next_phase, so bytes written before a
// run count as written in the phase that run starts with. Bad reads do not stop a run; they are
// merged and kept, and message renders one as text.
std::string BadRead::message() const {
  const std::string holds = holder ? fmt::format("tensor {}", holder->value) : std::string("nothing");
  std::string what;
  switch (kind) {
    case Kind::Unwritten:
      what = "never written";
      break;
    case Kind::Foreign:
      what = fmt::format("foreign bytes (they hold {}, not tensor {})", holds, expected.value);
      break;
    case Kind::Dead:
      what = fmt::format("dead memory (tensor {} is not live; the bytes hold {})", expected.value, holds);
      break;
    case Kind::Stale:
      what = fmt::format("stale (tensor {}'s bytes from before the exchange that fills this buffer)", expected.value);
      break;
    case Kind::Early:
      what = fmt::format("early (tensor {}'s allocation starts later)", expected.value);
      break;
  }
  return fmt::format("phase {} tile {}: read of tensor {} at 0x{:x} ({} bytes): {}", phase, tile, read.value, address,
                     bytes, what);
}

// The store is sized to at least one tile, so a schedule with a tile_count of 0 still builds one;
// check_range rejects every tile of such a schedule.
struct ScheduleInterpreter::State {
  explicit State(const vrk_compiler::Schedule& s)
      : schedule(s), records(s), store(std::max<std::size_t>(s.tile_count, 1)) {}

  // The end test subtracts instead of adding, so address + size cannot wrap: an address past
  // kTileBytes fails first, and a size longer than the space left fails second. A zero-length
  // access at exactly kTileBytes passes.
  SimResult<void> check_range(std::uint16_t tile, std::uint32_t address, std::uint64_t size) const {
    if (tile >= schedule.tile_count) return std::unexpected(vrk_base::Error(fmt::format("no tile {}", tile)));
    if (address > kTileBytes || size > kTileBytes - address) {
      return std::unexpected(vrk_base::Error(
          fmt::format("{} bytes at 0x{:x} pass the end of tile {}'s memory", size, address, tile)));
    }
    return {};
  }

  // A report continuing the previous one is folded into it: same kind, tile, phase, tensors and
  // holder, and starting where it ended. A bad range at 0x100 of 16 bytes followed by one at 0x110
  // of 8 becomes one entry of 24 bytes.
  void report(BadRead bad) {
    if (!bad_reads.empty()) {
      BadRead& last = bad_reads.back();
      if (last.kind == bad.kind && last.tile == bad.tile && last.phase == bad.phase && last.read == bad.read &&
          last.expected == bad.expected && last.holder == bad.holder && last.address + last.bytes == bad.address) {
        last.bytes += bad.bytes;
        return;
      }
    }
    bad_reads.push_back(bad);
  }

  // Checks a read of `tensor` through `record` of [address, address + size).
  void check_read(std::uint16_t tile, std::size_t phase, TensorId tensor, const Allocation& record,
                  std::uint32_t address, std::uint32_t size) {
    // Liveness is judged on the root record, after aliases and same-tensor records of other
    // lifetimes are resolved, not on the operand record itself.
    const Root root = records.root(record, address, phase);
    const bool live = live_at(*root.record, phase);
    const std::uint32_t record_end = record.address + record.size;
    store.holders(tile, address, size, [&](std::uint32_t start, std::uint32_t end, Holder holder) {
      const std::optional<TensorId> held = holder.tensor;
      auto bad = [&](BadRead::Kind kind, TensorId expected) {
        report(BadRead{kind, tile, start, end - start, phase, tensor, expected, held});
      };
      // When the root is not live, every piece is reported. It is Early when the root record's
      // life starts after this phase and the bytes already hold the root tensor, and Dead
      // otherwise.
      if (!live) {
        const bool early = root.record->live_from > phase && held == root.tensor;
        bad(early ? BadRead::Kind::Early : BadRead::Kind::Dead, root.tensor);
        return;
      }
      // Bytes past the record's ends (a kernel reading a neighbour, as
      // LayerNorm reads the bias row behind its scale row) should hold the
      // tensor whose live record holds them.
      TensorId expected = root.tensor;
      const Allocation* around = &record;
      // For bytes outside the operand record, any live record holding them sets the expectation.
      // When none does, the expectation stays the operand's root and `around` is null, which skips
      // the stale test.
      if (start < record.address || start >= record_end) {
        around = records.container(tile, start, phase, false, std::nullopt);
        if (around != nullptr) expected = records.root(*around, start, phase).tensor;
      }
      // An empty holder means no write ever reached these bytes, so it is reported as Unwritten;
      // any other mismatch is Foreign.
      if (held != expected) {
        bad(held ? BadRead::Kind::Foreign : BadRead::Kind::Unwritten, expected);
        return;
      }
      // A receive buffer holds what its own exchange phase brought, not a
      // copy of the same tensor left there by an earlier one.
      if (around != nullptr && around->kind.is_exchange_staging() && holder.phase < around->kind.phase()) {
        bad(BadRead::Kind::Stale, expected);
      }
    });
  }

  SimResult<void> run_exchange(std::size_t phase, const vrk_compiler::ExchangePhase& exchange);
  SimResult<void> run_compute(std::size_t phase, const vrk_compiler::ComputePhase& compute,
                              const DefineProvider& defines);

  // Held by reference, so the schedule must outlive the interpreter.
  const vrk_compiler::Schedule& schedule;
  Records records;
  TileStore store;
  std::size_t next_phase = 0;
  std::vector<BadRead> bad_reads;
};

namespace {

// One command's memory: accesses through its resolved operand records.
class CommandMemory final : public KernelMemory {
 public:
  using State = ScheduleInterpreter::State;

  // `inputs` is ordered as command.inputs, so an input operand's index selects both its tensor and
  // its record.
  CommandMemory(State& state, const vrk_compiler::KernelCommand& command, std::size_t phase,
                const Allocation& output, std::vector<const Allocation*> inputs)
      : state_(state), command_(command), phase_(phase), output_(output), inputs_(std::move(inputs)) {}

  // Range errors return before any check. A read that is reported as bad still copies the bytes,
  // so the kernel keeps running.
  SimResult<void> read(Operand operand, std::uint32_t address, std::span<std::uint8_t> out) override {
    VRK_TRY(state_.check_range(command_.tile, address, out.size()));
    const auto [tensor, record] = through(operand);
    state_.check_read(command_.tile, phase_, tensor, *record, address, static_cast<std::uint32_t>(out.size()));
    state_.store.read(command_.tile, address, out);
    return {};
  }

  // Bytes are tagged with the root tensor of the operand record at that address, so a write
  // through an alias or an address-only record is owned by the tensor it resolves to.
  SimResult<void> write(Operand operand, std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    VRK_TRY(state_.check_range(command_.tile, address, bytes.size()));
    const auto [tensor, record] = through(operand);
    const Root root = state_.records.root(*record, address, phase_);
    state_.store.write(command_.tile, address, bytes, Holder{root.tensor, phase_});
    return {};
  }

 private:
  std::pair<TensorId, const Allocation*> through(Operand operand) const {
    if (operand.is_output()) return {command_.output, &output_};
    return {command_.inputs[operand.index], inputs_[operand.index]};
  }

  State& state_;
  const vrk_compiler::KernelCommand& command_;
  std::size_t phase_;
  const Allocation& output_;
  std::vector<const Allocation*> inputs_;
};

}  // namespace

// All transfers are resolved and range-checked before any byte moves, so every error in the first
// loop leaves tile memory untouched.
SimResult<void> ScheduleInterpreter::State::run_exchange(std::size_t phase,
                                                         const vrk_compiler::ExchangePhase& exchange) {
  struct Pending {
    const vrk_compiler::Transfer* transfer = nullptr;
    const Allocation* source = nullptr;
    const Allocation* destination = nullptr;
  };
  std::vector<Pending> direct;
  std::vector<Pending> relays;
  for (const vrk_compiler::Transfer& t : exchange.transfers) {
    bool same_phase = false;
    // send_record sets same_phase when the chosen buffer is itself filled in this phase, which
    // makes the transfer a relay that has to wait for that fill.
    const Allocation* source = records.send_record(t.tensor, t.source_tile, phase, same_phase);
    if (source == nullptr) {
      return std::unexpected(vrk_base::Error(fmt::format("phase {}: no buffer of tensor {} on tile {} to send", phase,
                                                         t.tensor.value, t.source_tile)));
    }
    const Allocation* destination = records.receive_record(t.tensor, t.destination_tile, phase);
    if (destination == nullptr) {
      return std::unexpected(vrk_base::Error(fmt::format("phase {}: no receive buffer of tensor {} on tile {}",
                                                         phase, t.tensor.value, t.destination_tile)));
    }
    VRK_TRY(check_range(t.source_tile, source->address, t.bytes));
    VRK_TRY(check_range(t.destination_tile, destination->address, t.bytes));
    (same_phase ? relays : direct).push_back(Pending{&t, source, destination});
  }
  // Every send of the phase reads before any receive lands; a relay sends on
  // what its tile received in this phase.
  std::set<std::pair<std::size_t, std::uint16_t>> arrived;
  // Each batch reads all its sources into copies before writing any destination, so a destination
  // overlapping another transfer's source cannot change what the batch sends.
  auto send = [&](const std::vector<Pending>& batch) {
    std::vector<std::vector<std::uint8_t>> data;
    data.reserve(batch.size());
    for (const Pending& p : batch) {
      const vrk_compiler::Transfer& t = *p.transfer;
      check_read(t.source_tile, phase, t.tensor, *p.source, p.source->address, t.bytes);
      data.emplace_back(t.bytes);
      store.read(t.source_tile, p.source->address, data.back());
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const vrk_compiler::Transfer& t = *batch[i].transfer;
      store.write(t.destination_tile, batch[i].destination->address, data[i], Holder{t.tensor, phase});
      // Records that this tile now holds this tensor, which is what releases relays waiting on it.
      arrived.emplace(t.tensor.value, t.destination_tile);
    }
  };
  send(direct);
  // Relays go out in rounds, each sending the ones whose source tile has already received the
  // tensor. For A to B direct, then B to C and C to D relayed, round one sends B to C and round
  // two sends C to D.
  while (!relays.empty()) {
    std::vector<Pending> ready;
    std::vector<Pending> waiting;
    for (const Pending& p : relays) {
      (arrived.contains({p.transfer->tensor.value, p.transfer->source_tile}) ? ready : waiting).push_back(p);
    }
    // A round with nothing ready cannot progress, so the phase fails instead of looping; bytes
    // sent in earlier rounds stay written.
    if (ready.empty()) {
      const vrk_compiler::Transfer& t = *waiting.front().transfer;
      return std::unexpected(vrk_base::Error(fmt::format(
          "phase {}: tile {} forwards tensor {} that never arrives there", phase, t.source_tile, t.tensor.value)));
    }
    send(ready);
    relays = std::move(waiting);
  }
  return {};
}

// Commands run in list order, so each one sees the writes of those before it in the same phase.
SimResult<void> ScheduleInterpreter::State::run_compute(std::size_t phase, const vrk_compiler::ComputePhase& compute,
                                                        const DefineProvider& defines) {
  for (const vrk_compiler::KernelCommand& command : compute.commands) {
    auto failed = [&](const std::string& what) {
      return std::unexpected(vrk_base::Error(fmt::format("phase {} tile {}: {}", phase, command.tile, what)));
    };
    // The output goes to the tensor's first home whatever the phase, while inputs are chosen by
    // phase and may come from a receive buffer.
    const Allocation* output = records.output_record(command.output, command.tile);
    if (output == nullptr) return failed(fmt::format("no home of output tensor {}", command.output.value));
    std::vector<const Allocation*> inputs;
    std::vector<std::uint32_t> addresses;
    inputs.reserve(command.inputs.size());
    addresses.reserve(command.inputs.size());
    for (TensorId input : command.inputs) {
      const Allocation* record = records.input_record(input, command.tile, phase);
      if (record == nullptr) return failed(fmt::format("no buffer of input tensor {}", input.value));
      inputs.push_back(record);
      addresses.push_back(record->address);
    }
    CommandMemory memory(*this, command, phase, *output, std::move(inputs));
    // Defines are asked for per command, so a provider can vary them by phase as well as by shape.
    const KernelCall call{.operation = command.specialization->operation.view(),
                          .defines = defines(phase, command),
                          .output_address = output->address,
                          .input_addresses = addresses,
                          .arguments = command.arguments};
    // A kernel failure is prefixed with phase and tile, and the commands after it do not run.
    if (auto done = run_kernel(call, memory); !done) return failed(done.error().message());
  }
  return {};
}

ScheduleInterpreter::ScheduleInterpreter(const vrk_compiler::Schedule& schedule)
    : state_(std::make_unique<State>(schedule)) {}

ScheduleInterpreter::~ScheduleInterpreter() = default;

SimResult<void> ScheduleInterpreter::write(std::uint16_t tile, std::uint32_t address,
                                           std::span<const std::uint8_t> bytes) {
  VRK_TRY(state_->check_range(tile, address, bytes.size()));
  const std::size_t phase = state_->next_phase;
  const auto end = static_cast<std::uint32_t>(address + bytes.size());
  // Check every byte's holder before writing any.
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, TensorId>>> runs;
  // The write is cut at record boundaries into runs, each tagged with its own home's root tensor.
  // Writing 0x100 to 0x180 across homes covering 0x80 to 0x140 and 0x140 to 0x200 gives runs
  // [0x100, 0x140) and [0x140, 0x180).
  for (std::uint32_t at = address; at < end;) {
    const Allocation* home = state_->records.container(tile, at, phase, true, std::nullopt);
    // A byte outside every home live at this phase fails the whole write; nothing has been stored
    // yet.
    if (home == nullptr) {
      return std::unexpected(vrk_base::Error(
          fmt::format("no home live at phase {} holds address 0x{:x} of tile {}", phase, at, tile)));
    }
    // The home holds `at`, so run_end is past it and the loop always advances.
    const std::uint32_t run_end = std::min(end, home->address + home->size);
    runs.push_back({at, {run_end, state_->records.root(*home, at, phase).tensor}});
    at = run_end;
  }
  for (const auto& [start, rest] : runs) {
    state_->store.write(tile, start, bytes.subspan(start - address, rest.first - start), Holder{rest.second, phase});
  }
  return {};
}

// A host read is range-checked but not checked for holders and adds no bad reads; never-written
// pages read as zeros.
SimResult<std::vector<std::uint8_t>> ScheduleInterpreter::read(std::uint16_t tile, std::uint32_t address,
                                                               std::uint32_t size) const {
  VRK_TRY(state_->check_range(tile, address, size));
  std::vector<std::uint8_t> out(size);
  state_->store.read(tile, address, out);
  return out;
}

// The range is half-open. An empty range only sets next_phase, and a failing phase leaves
// next_phase on that phase.
SimResult<void> ScheduleInterpreter::run_phases(std::size_t first, std::size_t last, const DefineProvider& defines) {
  const std::vector<vrk_compiler::Phase>& phases = state_->schedule.phases;
  if (first > last || last > phases.size()) {
    return std::unexpected(vrk_base::Error(
        fmt::format("phases {}..{} are not a range of the schedule's {} phases", first, last, phases.size())));
  }
  for (std::size_t p = first; p < last; ++p) {
    state_->next_phase = p;
    // A phase that is not an exchange is taken to be a compute phase.
    if (const vrk_compiler::ExchangePhase* exchange = phases[p].exchange()) {
      VRK_TRY(state_->run_exchange(p, *exchange));
    } else {
      VRK_TRY(state_->run_compute(p, *phases[p].compute(), defines));
    }
  }
  state_->next_phase = last;
  return {};
}

// Continues from wherever the last run or run_phases stopped to the end of the schedule.
SimResult<void> ScheduleInterpreter::run(const DefineProvider& defines) {
  return run_phases(state_->next_phase, state_->schedule.phases.size(), defines);
}

std::size_t ScheduleInterpreter::next_phase() const noexcept { return state_->next_phase; }

const std::vector<BadRead>& ScheduleInterpreter::bad_reads() const noexcept { return state_->bad_reads; }

}  // namespace vrk_sim
