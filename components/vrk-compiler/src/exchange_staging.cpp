// Which staged data a tile can forward: a receive buffer becomes a source from
// the phase after the exchange that fills it until its lifetime ends.

#include <algorithm>

#include "exchange_stages.hpp"
#include "vrk_base/checked.hpp"

namespace vrk_compiler::detail {

StagingAvailability::StagingAvailability(const Schedule& schedule)
    : additions_(schedule.phases.size() + 1), removals_(schedule.phases.size() + 1) {
  const std::size_t phase_count = schedule.phases.size();
  for (const Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_exchange_staging()) continue;
    // Never before the phase after the one that fills it.
    const std::size_t after_fill = vrk_base::checked_add(allocation.kind.phase(), std::size_t{1}).value_or(kOpenLifetime);
    const std::size_t available_from = std::max(allocation.live_from, after_fill);
    if (available_from >= allocation.live_until || available_from >= phase_count) continue;
    const TensorTile location{allocation.tensor, allocation.tile};
    additions_[available_from].push_back(location);
    if (allocation.live_until <= phase_count) removals_[allocation.live_until].push_back(location);
  }
}

CompileResult<void> StagingAvailability::enter_phase(std::size_t phase) {
  for (const TensorTile& location : removals_[phase]) {
    auto it = counts_.find(location);
    if (it == counts_.end()) return graph_error("staging lifetime removal underflow");
    if (--it->second == 0) counts_.erase(it);
  }
  for (const TensorTile& location : additions_[phase]) ++counts_[location];
  return {};
}

// A home counts whatever its lifetime: valid schedules send from homes that
// are not live at the sending phase (GEMM piece sources, attention key and
// value homes, task outputs of later gather passes). The price is that a relay
// tile holding a stale home of the tensor would count as ready at once and
// send that home's bytes instead of the data it receives in the same phase;
// no planner puts a home of a forwarded tensor on its relay tile.
bool available_before_phase(const StagingAvailability& staging, const AllocationIndex& index,
                            TensorTile location) {
  if (staging.contains(location)) return true;
  for (const Allocation& allocation : index.at(location.tensor, location.tile)) {
    if (allocation.kind.has_home_address()) return true;
  }
  return false;
}

}  // namespace vrk_compiler::detail
