// Which staged data a tile can forward: a receive buffer becomes a source from
// the phase after the exchange that fills it until its lifetime ends.

#include <algorithm>

#include "exchange_stages.hpp"

namespace vrk_compiler::detail {

bool staged_before_phase(const AllocationIndex& index, const IndexedAllocation& allocation, std::size_t phase) {
  if (!allocation.staging()) return false;
  // Never before the phase after the one that fills it.
  const std::size_t after_fill = index.filled_by(allocation) + 1;
  const auto [live_from, live_until] = index.lifetime(allocation);
  return std::max(live_from, after_fill) <= phase && phase < live_until;
}

// A home counts whatever its lifetime: valid schedules send from homes that
// are not live at the sending phase (GEMM piece sources, attention key and
// value homes, task outputs of later gather passes). The price is that a relay
// tile holding a stale home of the tensor would count as ready at once and
// send that home's bytes instead of the data it receives in the same phase;
// no planner puts a home of a forwarded tensor on its relay tile.
bool available_before_phase(const AllocationIndex& index, TensorTile location, std::size_t phase) {
  for (const IndexedAllocation& allocation : index.filed(location.tensor, location.tile)) {
    if (!allocation.staging() || staged_before_phase(index, allocation, phase)) return true;
  }
  return false;
}

}  // namespace vrk_compiler::detail
