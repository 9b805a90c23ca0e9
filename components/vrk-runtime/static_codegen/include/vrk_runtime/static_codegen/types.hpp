#pragma once

// The records that per-tile exchange planning and code generation hand to
// packaging: a tile's exchange plans with their compact runs and static
// templates, and the host-phase and sampling plans that packaging hands back
// to code generation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vrk_runtime/index_range.hpp"

namespace vrk_runtime {

// The send word of one template exchange as lowered, and where its
// normalised copy lies in the plan area.
struct StaticPlanPatch {
  std::uint32_t word_address = 0;  // plan address + 4 x word_offset
  std::uint16_t word_offset = 0;   // index of the send word within the row
  std::uint32_t instruction = 0;   // the send word, source-address bits included

  friend bool operator==(const StaticPlanPatch&, const StaticPlanPatch&) = default;
};

// At least two consecutive exchange/compute pairs that call one kernel with
// one set of operands, replaced in code by one routine call over a table.
struct ExchangeComputeRun {
  std::size_t start_step = 0;  // an exchange step
  std::size_t iterations = 0;  // pairs covered: steps [start_step, start_step + 2 x iterations)
  std::uint32_t table_address = 0;
  // Per pair, the exchange's plan address with bit 0 set when the plan is active.
  std::vector<std::uint32_t> table_entries{};

  friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

// A named list of at least two phase ranges that do the same work on
// different data.
struct StaticTemplateRegion {
  std::string name{};
  std::vector<IndexRange> phase_instances{};

  friend bool operator==(const StaticTemplateRegion&, const StaticTemplateRegion&) = default;
};

// A record word: a number, or a symbol of the tile's linked image whose
// address becomes the word (kernel addresses).
struct StaticTemplateRecordWord {
  struct Symbol {
    std::string name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };
  std::variant<std::uint32_t, Symbol> word{};

  static StaticTemplateRecordWord value(std::uint32_t v) { return {v}; }
  static StaticTemplateRecordWord symbol(std::string name) { return {Symbol{std::move(name)}}; }

  const std::uint32_t* as_value() const noexcept { return std::get_if<std::uint32_t>(&word); }
  const std::string* as_symbol() const noexcept {
    const Symbol* s = std::get_if<Symbol>(&word);
    return s ? &s->name : nullptr;
  }

  friend bool operator==(const StaticTemplateRecordWord&, const StaticTemplateRecordWord&) = default;
};

// How a template body obtains one 32-bit value. (The alternatives carry no
// member initialisers: the variant value-initialises them.)
struct TemplateValue {
  struct Constant {  // equal in all instances and below 0x100000
    std::uint32_t value;
    friend bool operator==(const Constant&, const Constant&) = default;
  };
  struct Record {  // a record column
    std::uint16_t slot;
    friend bool operator==(const Record&, const Record&) = default;
  };
  struct RecordOffset {  // a record column plus a constant
    std::uint16_t slot;
    std::int32_t offset;
    friend bool operator==(const RecordOffset&, const RecordOffset&) = default;
  };
  struct Shared {  // a word of the template's shared words
    std::uint16_t slot;
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  std::variant<Constant, Record, RecordOffset, Shared> value{};

  friend bool operator==(const TemplateValue&, const TemplateValue&) = default;
};

// One change of a patch: the new word minus the old one when both are
// numbers and the difference fits 16 signed bits, else the new word.
struct StaticTemplatePatchValue {
  struct Delta {
    std::int16_t delta;
    friend bool operator==(const Delta&, const Delta&) = default;
  };
  std::variant<Delta, StaticTemplateRecordWord> value{};

  const Delta* as_delta() const noexcept { return std::get_if<Delta>(&value); }
  const StaticTemplateRecordWord* as_word() const noexcept { return std::get_if<StaticTemplateRecordWord>(&value); }

  friend bool operator==(const StaticTemplatePatchValue&, const StaticTemplatePatchValue&) = default;
};

struct StaticTemplatePatchEntry {
  std::uint16_t slot = 0;
  StaticTemplatePatchValue value{};

  friend bool operator==(const StaticTemplatePatchEntry&, const StaticTemplatePatchEntry&) = default;
};

// The changes that turn one record into the next, in ascending slot order.
using StaticTemplatePatch = std::vector<StaticTemplatePatchEntry>;

// One step of a template body.
struct StaticTemplateExchangeStep {
  std::optional<std::uint16_t> sender_word_offset{};
  std::optional<TemplateValue> sender_address{};      // only when the instances' send words sit apart
  std::optional<TemplateValue> sender_instruction{};  // 0 for an instance without a send word
  std::vector<std::pair<std::uint16_t, TemplateValue>> plan_words{};  // words that differ between instances
  TemplateValue plan_address{};
  TemplateValue active{};  // 1 unless the instance's plan is the idle plan

  friend bool operator==(const StaticTemplateExchangeStep&, const StaticTemplateExchangeStep&) = default;
};

struct StaticTemplateComputeStep {
  std::string operation{};              // kernel of the first instance that has the command
  std::vector<TemplateValue> operands{};  // output address, input addresses, argument words
  std::optional<TemplateValue> kernel{};     // only when the kernel differs between instances
  std::optional<TemplateValue> condition{};  // only when some instance lacks the command

  friend bool operator==(const StaticTemplateComputeStep&, const StaticTemplateComputeStep&) = default;
};

// A compute phase in which no instance has a command on the tile.
struct StaticTemplateIdleStep {
  friend bool operator==(const StaticTemplateIdleStep&, const StaticTemplateIdleStep&) = default;
};

struct StaticTemplateStep : std::variant<StaticTemplateExchangeStep, StaticTemplateComputeStep, StaticTemplateIdleStep> {
  using Exchange = StaticTemplateExchangeStep;
  using Compute = StaticTemplateComputeStep;
  using Idle = StaticTemplateIdleStep;
  using std::variant<StaticTemplateExchangeStep, StaticTemplateComputeStep, StaticTemplateIdleStep>::variant;

  const Exchange* exchange() const noexcept { return std::get_if<Exchange>(this); }
  const Compute* compute() const noexcept { return std::get_if<Compute>(this); }
};

// The four stored parts of one patch: two slot ranges of the primary record
// part, then two of the secondary part.
inline constexpr std::size_t kTemplatePatchParts = 4;

// One static template on one tile.
struct StaticTemplatePlan {
  std::string name{};
  std::vector<IndexRange> instance_steps{};
  std::vector<std::uint32_t> record_addresses{};            // one per instance, all equal
  std::vector<std::uint32_t> record_secondary_addresses{};  // one per instance, all equal
  std::uint16_t record_split = 0;                           // words of the primary part: ceil(n / 2)
  std::vector<std::vector<StaticTemplateRecordWord>> records{};  // one per instance; record 0 is stored
  std::vector<std::array<std::uint32_t, kTemplatePatchParts>> patch_addresses{};
  // Patch 0 is empty; patch i turns record i - 1 into record i; a reset patch
  // back to record 0 follows when the program loops over invocations.
  std::vector<StaticTemplatePatch> patches{};
  std::uint32_t shared_address = 0;
  std::vector<StaticTemplateRecordWord> shared{};
  std::vector<StaticTemplateStep> steps{};

  friend bool operator==(const StaticTemplatePlan&, const StaticTemplatePlan&) = default;
};

// One tile's exchange plans.
struct TileExchangePlans {
  std::vector<std::uint32_t> addresses{};  // per exchange step, in step order
  // Every stored plan, in ascending address order; each address is a multiple of 8.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> rows{};
  std::vector<ExchangeComputeRun> compute_runs{};
  std::vector<StaticTemplatePlan> templates{};
  std::uint32_t end = 0;  // first address after the plans and run tables (0x58000 when none)

  friend bool operator==(const TileExchangePlans&, const TileExchangePlans&) = default;
};

// One host exchange phase of a tile.
struct HostPhaseCall {
  std::uint32_t address = 0;  // the tile's host phase code
  bool active = false;        // whether the tile takes part in the phase
  std::optional<std::uint32_t> run_table{};  // descriptor table of the run; required when active

  friend bool operator==(const HostPhaseCall&, const HostPhaseCall&) = default;
};

// A list of host phase calls, one per transfer, held as runs of equal
// calls. A package has about a hundred thousand transfers at full size and a
// tile takes part in few of them: nearly all of a tile's calls are one
// inactive call of its follower program, and a list of every call would be
// filled and read for each of the tile's three generations.
class HostPhaseCalls {
 public:
  // `count` copies of `call`; neighbouring runs hold different calls.
  struct Run {
    HostPhaseCall call{};
    std::size_t count = 0;

    friend bool operator==(const Run&, const Run&) = default;
  };

  HostPhaseCalls() = default;
  HostPhaseCalls(std::initializer_list<HostPhaseCall> calls) {
    for (const HostPhaseCall& call : calls) append(call);
  }
  HostPhaseCalls(const std::vector<HostPhaseCall>& calls) {
    for (const HostPhaseCall& call : calls) append(call);
  }

  // Appends `count` copies of `call`.
  void append(const HostPhaseCall& call, std::size_t count = 1) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().call == call) {
      runs_.back().count += count;
    } else {
      runs_.push_back({call, count});
    }
    size_ += count;
  }
  // Empties the list, keeping its room.
  void clear() noexcept {
    runs_.clear();
    size_ = 0;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const Run> runs() const noexcept { return runs_; }
  // Every call, in order.
  std::vector<HostPhaseCall> expanded() const {
    std::vector<HostPhaseCall> calls;
    calls.reserve(size_);
    for (const Run& run : runs_) calls.insert(calls.end(), run.count, run.call);
    return calls;
  }

  // Runs are maximal, so equal lists have equal runs.
  friend bool operator==(const HostPhaseCalls&, const HostPhaseCalls&) = default;

 private:
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

// A tile's host phase calls: weights (once), inputs and outputs (per invocation).
struct HostCode {
  HostPhaseCalls weights{};
  HostPhaseCalls inputs{};
  HostPhaseCalls outputs{};

  friend bool operator==(const HostCode&, const HostCode&) = default;
};

// A tile's sampling plan.
struct ProfileCode {
  std::uint32_t initial = 0;          // sample address of the sample before the first step
  std::vector<bool> after_sync{};     // per step: sample right after the exchange sync word
  std::vector<bool> after_step{};     // per step: sample after the step
  std::optional<std::uint32_t> aggregate_end{};  // closing sample after the last step

  friend bool operator==(const ProfileCode&, const ProfileCode&) = default;
};

// Bytes and calls of the code generated for one tile's steps.
struct StepCodeSize {
  std::size_t exchange = 0;
  std::size_t compute = 0;
  std::size_t compute_calls = 0;
  std::size_t compute_argument_words = 0;
  std::size_t fused_run = 0;
  std::size_t fused_compute_calls = 0;

  friend bool operator==(const StepCodeSize&, const StepCodeSize&) = default;
};

}  // namespace vrk_runtime
