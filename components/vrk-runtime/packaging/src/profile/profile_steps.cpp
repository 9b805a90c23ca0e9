// A tile's profile steps and the lowered steps after which it samples: per
// lowered step, per phase, or per named region, and the region annotation
// of granular steps.

#include <fmt/format.h>

#include <algorithm>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/profile/steps.hpp"
#include "vrk_runtime/static_codegen/exchange_plans.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::LoweredTileProgram;
using vrk_compiler::Schedule;
using vrk_package::ProfileStep;
using StepList = std::vector<ProfileStep>;
using BoundaryList = std::vector<ProfileBoundary>;

// Derives a tile's profile steps from its lowered program, along with one boundary entry per
// lowered step that flags whether a sample follows that step's synchronization and whether one
// follows the step itself. Step granularity gives one profile step per lowered compute or idle
// step and two per exchange. Phase granularity folds each run of one phase's compute steps into a
// single step but keeps two per exchange, and graph granularity gives none. Named regions instead
// give one step per region and require the regions to partition the phases in order;
// `annotate_semantic_regions` tags existing steps with the region that holds their phase.
Result<void> fail_steps(std::string message) { return std::unexpected(vrk_base::Error(std::move(message))); }

// Each profile step's local index is the number of steps already appended, so indices are
// consecutive in lowered order, with each exchange taking two.
void append_step_granular(const Schedule& schedule, const LoweredTileProgram& program, StepList& steps,
                          BoundaryList& boundaries) {
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    const auto& lowered = program.steps[i];
    if (lowered.exchange()) {
      append_exchange_profile(schedule, program, steps, boundaries, i, false);
    } else if (const auto* compute = lowered.compute()) {
      VRK_ASSERT(compute->command != nullptr);
      steps.push_back(compute_profile_step(steps.size(), *compute->command));
      boundaries[i].after_step = true;
    } else {
      const auto* idle = lowered.idle_compute();
      steps.push_back(idle_compute_profile_step(schedule, steps.size(), idle->op, idle->phase));
      boundaries[i].after_step = true;
    }
  }
}

// Runs of lowered steps of one phase: a compute run is one step however many
// commands it holds; an exchange run keeps its two steps per epoch.
void append_phase_granular(const Schedule& schedule, const LoweredTileProgram& program, StepList& steps,
                           BoundaryList& boundaries) {
  const auto& lowered = program.steps;
  std::size_t start = 0;
  while (start < lowered.size()) {
    const std::size_t phase = lowered_step_phase(lowered[start]);
    // The run covers lowered steps [start, end) that share one phase. For example, phases 0, 0, 1,
    // 1, with phase 0 compute and phase 1 exchange, give one compute step sampled after lowered
    // step 1 and then four exchange steps, five in all.
    std::size_t end = start + 1;
    while (end < lowered.size() && lowered_step_phase(lowered[end]) == phase) ++end;
    // The run's kind is taken from its first step; only exchange runs check that every member is
    // an exchange, and a mixed run aborts the process.
    if (!lowered[start].exchange()) {
      steps.push_back(phase_compute_profile_step(schedule, program.tile, steps.size(), phase));
      // Only the run's last lowered step is sampled, so the single compute step spans the whole
      // run.
      boundaries[end - 1].after_step = true;
    } else {
      for (std::size_t i = start; i < end; ++i) {
        if (!lowered[i].exchange()) vrk_base::fatal(vrk_base::Error("one phase lowered to mixed step kinds"));
        append_exchange_profile(schedule, program, steps, boundaries, i, true);
      }
    }
    start = end;
  }
}

bool partitions_phases(std::span<const StaticProfileRegion> regions, std::size_t phase_count) {
  // Regions [0,3), [3,5) partition five phases; [0,3), [4,5) leave a gap, and an empty [3,3)
  // region is rejected even when the ends chain.
  if (regions.empty() || regions.front().phases.start != 0 || regions.back().phases.end != phase_count) return false;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    if (regions[k].phases.empty()) return false;
    if (k > 0 && regions[k].phases.start != regions[k - 1].phases.end) return false;
  }
  return true;
}

}  // namespace

void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program, StepList& steps,
                             BoundaryList& boundaries, std::size_t step_index, bool compact) {
  // An index past the program, or a step that is not an exchange, is a fatal error rather than a
  // returned one.
  const auto* exchange = step_index < program.steps.size() ? program.steps[step_index].exchange() : nullptr;
  if (!exchange) vrk_base::fatal(vrk_base::Error("expected a lowered exchange step"));
  const bool active = static_codegen::is_active_row(exchange->row);
  // The synchronization step spans from the previous sample to the end of
  // the exchange's synchronization; the exchange step from there to its end.
  const std::size_t local = steps.size();
  steps.push_back(synchronization_profile_step(schedule, program.tile, local, exchange->phase, exchange->epoch, active));
  boundaries[step_index].after_sync = true;
  ProfileStep step = exchange_profile_step(schedule, program.tile, local + 1, exchange->phase, exchange->epoch, active);
  // Only the exchange step is compacted; the synchronization step keeps its full form.
  if (compact) compact_exchange_profile(step);
  steps.push_back(std::move(step));
  boundaries[step_index].after_step = true;
}

std::pair<StepList, BoundaryList> profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                                                ProfileGranularity granularity) {
  StepList steps;
  BoundaryList boundaries(program.steps.size());
  // Graph granularity leaves both lists as constructed: no steps and untouched boundary entries.
  switch (granularity.value()) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Step:
      append_step_granular(schedule, program, steps, boundaries);
      break;
    case ProfileGranularity::Phase:
      append_phase_granular(schedule, program, steps, boundaries);
      break;
  }
  return {std::move(steps), std::move(boundaries)};
}

Result<std::pair<StepList, BoundaryList>> region_profile_steps(const Schedule& schedule,
                                                               const LoweredTileProgram& program,
                                                               std::span<const StaticProfileRegion> regions) {
  if (!partitions_phases(regions, schedule.phases.size())) {
    return std::unexpected(vrk_base::Error("profile regions must be nonempty and exactly partition the graph phases"));
  }
  const auto& lowered = program.steps;
  BoundaryList boundaries(lowered.size());
  StepList steps;
  steps.reserve(regions.size());
  // The regions ascend and a tile's lowered steps come in phase order, so
  // one cursor finds every region's last step below its end.
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const StaticProfileRegion& region = regions[k];
    while (cursor < lowered.size() && lowered_step_phase(lowered[cursor]) < region.phases.end) ++cursor;
    if (cursor == 0) return std::unexpected(vrk_base::Error("profile region has no lowered tile step"));
    const std::size_t last = cursor - 1;
    if (lowered_step_phase(lowered[last]) < region.phases.start) {
      return std::unexpected(vrk_base::Error(fmt::format("profile region {} has no lowered tile step", region.name)));
    }
    if (boundaries[last].after_step) {
      return std::unexpected(vrk_base::Error("multiple profile regions end at the same tile step"));
    }
    boundaries[last].after_step = true;
    // Each region's step takes the region's index as its local index and the region's first phase
    // as its phase.
    const auto local_index = vrk_base::narrow<std::uint32_t>(k);
    const auto phase = vrk_base::narrow<std::uint32_t>(region.phases.start);
    if (!local_index || !phase) return std::unexpected(vrk_base::Error(vrk_base::kNarrowingFailure));
    ProfileStep step;
    step.local_index = *local_index;
    step.phase = *phase;
    step.epoch = 0;
    step.kind = vrk_package::ProfileStepKind::Compute;
    step.operation = region.name;
    step.kernel = region.name;
    step.metadata = {profile_metadata("phase_start", region.phases.start),
                     profile_metadata("phase_end", region.phases.end)};
    steps.push_back(std::move(step));
  }
  return std::pair{std::move(steps), std::move(boundaries)};
}

Result<void> annotate_semantic_regions(StepList& steps, std::span<const StaticProfileRegion> regions) {
  // All regions are found before any step is changed, so a phase outside the regions leaves
  // `steps` untouched.
  std::vector<const StaticProfileRegion*> found(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::size_t phase = steps[i].phase;
    // Finds the first region ending after the phase; partition_point needs the regions ascending
    // and disjoint, and a phase in a gap or beyond the last region fails.
    const auto region = std::ranges::partition_point(
        regions, [phase](const StaticProfileRegion& candidate) { return candidate.phases.end <= phase; });
    if (region == regions.end() || region->phases.start > phase) {
      return fail_steps(fmt::format("profile phase {} is outside the semantic regions", phase));
    }
    found[i] = &*region;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].metadata.push_back(profile_metadata("semantic_region", found[i]->name));
  }
  return {};
}

}  // namespace vrk_runtime
