#pragma once

// Where each phase's steps lie in a program: the one implementation behind
// `phase_range_to_step_range`, `phase_step_ranges` and template planning.

#include <algorithm>
#include <span>
#include <vector>

#include "support.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/codegen/supervisor.hpp"
#include "vrk_runtime/codegen/types.hpp"

namespace vrk_runtime::static_codegen::detail {

// Programs hold each command and row in its own allocation, so a pass over
// the steps waits on memory at nearly every one: passes ask for the step
// this far ahead before they reach it.
inline constexpr std::size_t kPrefetchSteps = 12;

inline void prefetch_step(std::span<const vrk_compiler::LoweredTileStep> steps, std::size_t s) noexcept {
  if (s >= steps.size()) return;
  if (const auto* compute = steps[s].compute()) {
    __builtin_prefetch(compute->command.get());
  } else if (const auto* exchange = steps[s].exchange()) {
    __builtin_prefetch(exchange->row.get());
  }
}

// A command's fields lie on several cache lines: asks for the lines of its
// kernel name (the text is a constant's or lies within the name's own object).
inline void prefetch_operation(std::span<const vrk_compiler::LoweredTileStep> steps, std::size_t s) noexcept {
  if (s >= steps.size()) return;
  const auto* compute = steps[s].compute();
  if (!compute || !compute->command) return;
  const auto* operation = reinterpret_cast<const char*>(&compute->command->specialization.operation);
  __builtin_prefetch(operation);
  __builtin_prefetch(operation + sizeof(vrk_compiler::KeyText) - 1);
}

// Asks for every line of a command that template planning reads.
inline void prefetch_command(const vrk_compiler::LoweredComputeCommand* command) noexcept {
  const auto* start = reinterpret_cast<const char*>(command);
  const auto* end = reinterpret_cast<const char*>(&command->specialization.operation + 1);
  for (const char* line = start; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

// The phases of a program's steps, read once (a compute step's phase lies
// in its command), with their running maximum: the first step whose phase
// reaches a bound is the first whose running maximum does, which a binary
// search finds even in a program out of phase order.
class StepPhases {
 public:
  StepPhases() = default;
  explicit StepPhases(std::span<const vrk_compiler::LoweredTileStep> steps) { assign(steps); }

  // Reads the phases of `steps`, reusing the lists' room.
  void assign(std::span<const vrk_compiler::LoweredTileStep> steps) {
    phases_.resize(steps.size());
    running_max_.resize(steps.size());
    std::size_t highest = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      prefetch_step(steps, s + kPrefetchSteps);
      phases_[s] = step_phase(steps[s]);
      highest = std::max(highest, phases_[s]);
      running_max_[s] = highest;
    }
  }

  // From the first step whose phase is not below the range's start to the
  // first step whose phase is not below its end.
  Result<IndexRange> step_range(IndexRange phases) const {
    if (phases.empty()) return fail("static template phase range is empty");
    const std::size_t start = first_reaching(phases.start);
    const std::size_t end = first_reaching(phases.end);
    bool contiguous = start < end;
    for (std::size_t s = start; contiguous && s < end; ++s) contiguous = phases_[s] >= phases.start;
    if (!contiguous) return fail("static template phase range does not map to contiguous tile steps");
    return IndexRange{start, end};
  }

  // `steps` divided into one range per phase of `phases`, as
  // `phase_step_ranges` divides them.
  Result<std::vector<IndexRange>> phase_ranges(IndexRange steps, IndexRange phases) const {
    std::vector<IndexRange> ranges;
    CODEGEN_TRY(phase_ranges(steps, phases, ranges));
    return ranges;
  }

  // The same into `ranges`, which is overwritten.
  Result<void> phase_ranges(IndexRange steps, IndexRange phases, std::vector<IndexRange>& ranges) const {
    ranges.clear();
    ranges.reserve(phases.size());
    std::size_t cursor = steps.start;
    for (std::size_t phase = phases.start; phase < phases.end; ++phase) {
      const std::size_t start = cursor;
      while (cursor < steps.end && phases_[cursor] == phase) ++cursor;
      ranges.push_back({start, cursor});
    }
    if (cursor != steps.end) return fail("static template steps are not ordered by phase");
    return {};
  }

 private:
  std::size_t first_reaching(std::size_t phase) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(running_max_, phase) - running_max_.begin());
  }

  std::vector<std::size_t> phases_;
  std::vector<std::size_t> running_max_;
};

}  // namespace vrk_runtime::static_codegen::detail
