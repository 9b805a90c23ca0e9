#pragma once

// Where each phase's steps lie in a program: the one implementation behind
// `phase_range_to_step_range`, `phase_step_ranges` and template planning.

#include <algorithm>
#include <span>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/static_codegen/supervisor.hpp"
#include "vrk_runtime/static_codegen/support.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::static_codegen::detail {

// Programs hold each command and row in its own allocation, so a pass over
// the steps waits on memory at nearly every one: passes ask for the step
// this far ahead before they reach it.
inline constexpr std::size_t kPrefetchSteps = 12;

inline void prefetch_step(std::span<const vrk_compiler::LoweredTileStep> steps, std::size_t s) noexcept {
  if (s >= steps.size()) return;
  // An exchange step carries its phase: only commands are asked for.
  if (const auto* compute = steps[s].compute()) __builtin_prefetch(compute->command);
}

// A command's fields lie on several cache lines: asks for the line of its
// specialization key's handle (the few interned keys stay in cache).
inline void prefetch_operation(std::span<const vrk_compiler::LoweredTileStep> steps, std::size_t s) noexcept {
  if (s >= steps.size()) return;
  const auto* compute = steps[s].compute();
  if (!compute || !compute->command) return;
  __builtin_prefetch(&compute->command->specialization);
}

// The phases of a program's steps with their running maximum: the first
// step whose phase reaches a bound is the first whose running maximum does,
// which a binary search finds even in a program out of phase order.
class StepPhases {
 public:
  StepPhases() = default;
  explicit StepPhases(std::span<const vrk_compiler::LoweredTileStep> steps) { assign(steps); }
  // The table may view its own list.
  StepPhases(const StepPhases&) = delete;
  StepPhases& operator=(const StepPhases&) = delete;

  // Reads the phases of `steps` (a compute step's phase lies in its
  // command), reusing the lists' room.
  void assign(std::span<const vrk_compiler::LoweredTileStep> steps) {
    read_phases_.resize(steps.size());
    for (std::size_t s = 0; s < steps.size(); ++s) {
      prefetch_step(steps, s + kPrefetchSteps);
      read_phases_[s] = step_phase(steps[s]);
    }
    assign(read_phases_);
  }

  // Takes the phases of the steps as read already; `phases` must outlive
  // this table.
  void assign(std::span<const std::size_t> phases) {
    phases_ = phases;
    running_max_.resize(phases.size());
    std::size_t highest = 0;
    for (std::size_t s = 0; s < phases.size(); ++s) {
      highest = std::max(highest, phases[s]);
      running_max_[s] = highest;
    }
  }

  // From the first step whose phase is not below the range's start to the
  // first step whose phase is not below its end.
  Result<IndexRange> step_range(IndexRange phases) const {
    if (phases.empty()) return vrk_base::failure("static template phase range is empty");
    const std::size_t start = first_reaching(phases.start);
    const std::size_t end = first_reaching(phases.end);
    bool contiguous = start < end;
    for (std::size_t s = start; contiguous && s < end; ++s) contiguous = phases_[s] >= phases.start;
    if (!contiguous) return vrk_base::failure("static template phase range does not map to contiguous tile steps");
    return IndexRange{start, end};
  }

  // `steps` divided into one range per phase of `phases`, as
  // `phase_step_ranges` divides them.
  Result<std::vector<IndexRange>> phase_ranges(IndexRange steps, IndexRange phases) const {
    std::vector<IndexRange> ranges;
    VRK_TRY(phase_ranges(steps, phases, ranges));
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
    if (cursor != steps.end) return vrk_base::failure("static template steps are not ordered by phase");
    return {};
  }

 private:
  std::size_t first_reaching(std::size_t phase) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(running_max_, phase) - running_max_.begin());
  }

  std::vector<std::size_t> read_phases_;
  std::span<const std::size_t> phases_;
  std::vector<std::size_t> running_max_;
};

}  // namespace vrk_runtime::static_codegen::detail
