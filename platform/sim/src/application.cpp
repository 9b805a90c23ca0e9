// The simulated application's side of the host exchange: the handshakes of
// the startup mark, the session and every call phase, with the data each
// phase moves through the attached host pages.
#include "application.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vrk_base/checked.hpp"
#include "vrk_driver/device.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_sim {
namespace {

namespace drv = vrk_driver;
using Step = SimFault::Step;

// The empty exchange that `exchange()` returns when there is no package, so every reader of the
// calls, pages and attach order sees empty lists instead of testing the package pointer.
const vrk_package::HostExchange kNoExchange;

// The bytes the slices span, or nothing when an end passes 64 bits.
std::optional<std::uint64_t> span_of(const std::vector<vrk_package::HostSlice>& slices) {
  // The result is the highest end, not the sum of sizes, so gaps and overlaps count once: slices
  // at file offsets 0 (8 bytes) and 16 (4 bytes) span 20. An empty list spans 0.
  std::uint64_t span = 0;
  for (const auto& slice : slices) {
    const auto end = vrk_base::checked_add(slice.file_offset, slice.size);
    if (!end) return std::nullopt;
    span = std::max(span, *end);
  }
  return span;
}

}  // namespace

ApplicationModel::ApplicationModel(Simulator& card, std::shared_ptr<const vrk_package::Application> package,
                                   SimHostProgram program, std::size_t batches)
    : card_(card), package_(std::move(package)), program_(std::move(program)), batches_(batches) {
  // One schedule entry per invocation, each call's invocations together and calls in list order:
  // calls A (2 invocations) and B (1) give A#0, A#1, B#0. A call with zero phases gets no entry
  // and is never served.
  const auto& calls = exchange().calls;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    if (calls[c].phases == 0) continue;
    for (std::uint32_t i = 0; i < calls[c].invocations; ++i) schedule_.push_back(Entry{c, i});
  }
}

const vrk_package::HostExchange& ApplicationModel::exchange() const {
  return package_ ? package_->host_exchange : kNoExchange;
}

// Reports the text to the card and returns false, so a caller refuses a mark and reports why with
// a single `return fault(...)`.
bool ApplicationModel::fault(std::string text) {
  card_.report_device_fault(std::move(text));
  return false;
}

// Marks on the host mark register drive the startup and session handshakes; a mark on any other
// register is an acknowledgement and must be exactly 1.
bool ApplicationModel::take_mark(std::uint32_t reg, std::uint32_t mark) {
  if (reg == drv::kHostMarkRegister) return take_host_mark(mark);
  if (mark != 1) return fault(fmt::format("acknowledgement {}", mark));
  return take_acknowledgement();
}

bool ApplicationModel::take_host_mark(std::uint32_t mark) {
  switch (state_) {
    case State::StartupMark: {
      // A package without a startup mark of its own expects the batch count.
      const std::uint32_t own = exchange().startup_mark;
      // Without a package any mark matches, since it is compared with itself. Otherwise a nonzero
      // package mark wins, else the batch count given at construction: own mark 0 with 3 batches
      // expects 3.
      const std::uint64_t expected = !package_ ? mark : own != 0 ? own : batches_;
      if (mark != expected) return fault(fmt::format("startup mark {} where {} was expected", mark, expected));
      // An injected stall refuses the mark and leaves the state at StartupMark, so the next mark
      // is checked as a startup mark again.
      if (card_.injected(SimFault::at(Step::InitialSync))) {
        card_.note_device("application stalls at its startup mark");
        return false;
      }
      card_.note_device(fmt::format("application startup mark {}", mark));
      state_ = State::Session;
      return true;
    }
    case State::Session:
      if (mark != 1) return fault(fmt::format("session host mark {}", mark));
      card_.note_device("host session start");
      state_ = State::StartAcknowledgement;
      // With an injected SessionReady fault the device writes 1 to the acknowledgement register
      // itself instead of waiting for the host.
      if (card_.injected(SimFault::at(Step::SessionReady))) card_.poke(drv::kAcknowledgeRegister, 1);
      // Nothing clears the host mark after the session start: it stays 1.
      return false;
    default:
      return fault(fmt::format("host mark {} while serving the host exchange", mark));
  }
}

bool ApplicationModel::take_acknowledgement() {
  switch (state_) {
    case State::StartAcknowledgement:
      // `pages_attached` has already reported which page is missing, so this refusal reports
      // nothing more.
      if (!pages_attached()) return false;
      if (card_.injected(SimFault::at(Step::SessionStart))) {
        card_.note_device("application stalls at the session start");
        return false;
      }
      card_.note_device("host session pages attached");
      // The calls start at entry 0, phase 0. `advance()` then arms a PhaseReady stall for the
      // first entry or, with an empty schedule, moves on to the final acknowledgements.
      state_ = State::Calls;
      entry_ = 0;
      phase_ = 0;
      advance();
      return true;
    case State::Calls:
      return run_phase();
    case State::Final:
      return take_final_acknowledgement();
    case State::Done:
      return false;
    default:
      return fault("acknowledgement before the session start");
  }
}

bool ApplicationModel::pages_attached() {
  for (const std::uint32_t index : exchange().attach_order) {
    // An attach-order index with no matching page description counts as not attached. So does a
    // page whose attached memory differs in size from the description.
    const auto page = std::ranges::find(exchange().pages, index, &vrk_package::HostPage::index);
    if (page == exchange().pages.end() || card_.attached_memory(index).size() != page->size) {
      return fault(fmt::format("host page {} is not attached", index));
    }
  }
  return true;
}

bool ApplicationModel::run_phase() {
  const Entry entry = schedule_[entry_];
  const vrk_package::HostCall& call = exchange().calls[entry.call];
  // A stall leaves `entry_` and `phase_` as they are, so the next acknowledgement retries this
  // same phase.
  if (card_.injected(SimFault::at_phase(Step::Phase, call.name, entry.invocation, phase_))) {
    card_.note_device(fmt::format("{}#{} stalls in phase {}", call.name, entry.invocation, phase_));
    return false;
  }
  // Phase 0 opens the invocation's record with a zeroed input buffer as long as the inputs' span,
  // so later input slices copy straight to their file offsets. The command word is stored before
  // it is compared, so a mismatching word stays on the record.
  if (phase_ == 0) {
    const auto inputs = span_of(call.inputs);
    if (!inputs) return fault(fmt::format("{} input slices end beyond 64 bits", call.name));
    calls_.push_back(SimCallRecord{call.name, entry.invocation, 0, std::vector<std::uint8_t>(*inputs), {}, 0});
    const auto page = card_.attached_memory(exchange().command_page);
    const auto command = drv::read_u32(page, exchange().command_offset);
    if (!command) return fault(fmt::format("{} command word outside page {}", call.name, exchange().command_page));
    calls_.back().command = *command;
    card_.note_device(fmt::format("{}#{} command 0x{:x}", call.name, entry.invocation, *command));
    if (*command != call.command) return fault(fmt::format("{} command 0x{:x}", call.name, *command));
  }
  // A failed slice move leaves `phase_` and `phases_done` unchanged.
  if (!move_slice(call, calls_.back())) return false;
  ++calls_.back().phases_done;
  // After the call's last phase the schedule moves to the next entry. A call with 4 phases takes
  // acknowledgements for phases 0 to 3 on each invocation.
  if (++phase_ == call.phases) {
    ++entry_;
    phase_ = 0;
  }
  advance();
  return true;
}

bool ApplicationModel::move_slice(const vrk_package::HostCall& call, SimCallRecord& record) {
  const std::string phase = fmt::format("{}#{} phase {}", call.name, record.invocation, phase_);
  // Only even phases move data, and phase 2k handles slice k with inputs counted first. With 2
  // inputs and 1 output, phases 0 and 2 read inputs 0 and 1 and phase 4 writes output 0. Odd
  // phases, and phases from 6 on, only log.
  const std::size_t k = phase_ / 2;
  const std::size_t n = call.inputs.size();
  if (phase_ % 2 != 0 || k >= n + call.outputs.size()) {
    card_.note_device(phase);
    return true;
  }
  const bool input = k < n;
  const vrk_package::HostSlice& slice = input ? call.inputs[k] : call.outputs[k - n];
  const auto page = card_.attached_memory(slice.page);
  // The size is compared with the room left after the offset, never added to it, so a huge offset
  // or size cannot wrap around and pass the test.
  if (slice.page_offset > page.size() || slice.size > page.size() - slice.page_offset) {
    return fault(fmt::format("{}: slice outside page {}", phase, slice.page));
  }
  if (input) {
    if (slice.size != 0) {
      // `record.input` is as long as the inputs' highest end, so `file_offset + size` stays inside
      // it.
      std::memcpy(record.input.data() + slice.file_offset, page.data() + slice.page_offset, slice.size);
    }
    card_.note_device(fmt::format("{}: input slice {}", phase, k));
    return true;
  }
  // The host program runs once per invocation, at the first output slice. Its result is then
  // zero-padded or cut to the outputs' span, so every later output slice lies inside it.
  if (k == n) {
    const auto outputs = span_of(call.outputs);
    if (!outputs) return fault(fmt::format("{} output slices end beyond 64 bits", call.name));
    record.output = program_(record, *outputs);
    record.output.resize(*outputs, 0);
  }
  if (slice.size != 0) {
    std::memcpy(page.data() + slice.page_offset, record.output.data() + slice.file_offset, slice.size);
  }
  card_.note_device(fmt::format("{}: output slice {}", phase, k - n));
  return true;
}

void ApplicationModel::advance() {
  if (entry_ < schedule_.size()) {
    const Entry& next = schedule_[entry_];
    const auto ready = SimFault::at_phase(Step::PhaseReady, exchange().calls[next.call].name, next.invocation, phase_);
    if (card_.injected(ready)) card_.raise_after_observed_clear(drv::kAcknowledgeRegister);
    return;
  }
  state_ = State::Final;
  // When the configuration asks for no final acknowledgements, the application completes right
  // away without waiting for the host.
  if (card_.config().final_acknowledgements == 0) complete();
}

bool ApplicationModel::take_final_acknowledgement() {
  // `finals_` counts only taken acknowledgements, so a stall leaves it unchanged and the next
  // acknowledgement is checked under the same number.
  if (card_.injected(SimFault::at(Step::FinalAcknowledgement, finals_))) {
    card_.note_device(fmt::format("application stalls at final acknowledgement {}", finals_));
    return false;
  }
  card_.note_device(fmt::format("final acknowledgement {}", finals_));
  if (++finals_ == card_.config().final_acknowledgements) complete();
  return true;
}

void ApplicationModel::complete() {
  state_ = State::Done;
  // The state is already Done before the injected check, so an application that never completes
  // still refuses every later acknowledgement.
  if (card_.injected(SimFault::at(Step::Completion))) {
    card_.note_device("application never completes");
    return;
  }
  if (!package_) return;
  const auto& outputs = package_->outputs;
  // Completion writes 1 to the first slice of the output binding named "runtime-completion" and
  // sets that tile's context 0 state to 3. A package without that binding, or with no slices in
  // it, gets neither.
  const auto binding = std::ranges::find(outputs, "runtime-completion", &vrk_package::Binding::name);
  if (binding == outputs.end() || binding->slices.empty()) {
    card_.note_device("application completed without a completion word");
    return;
  }
  const vrk_package::RegionSlice& word = binding->slices.front();
  const auto tile = static_cast<std::uint16_t>(word.tile);
  card_.write_tile_word(tile, word.tile_address, 1);
  card_.tile(tile).contexts[0].state = 3;
  card_.note_device(fmt::format("completion on tile {}", tile));
}

}  // namespace vrk_sim
