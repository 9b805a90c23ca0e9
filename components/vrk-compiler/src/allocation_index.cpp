#include "vrk_compiler/allocation_index.hpp"

#include <fmt/format.h>

namespace vrk_compiler {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), kNoAllocation) {
  by_location_.reserve(allocations.size());
  // From the last to the first, so each entry ends at the lowest index and
  // every chain ascends.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const TensorTile key{allocations[i].tensor, allocations[i].tile};
    auto [it, inserted] = by_location_.try_emplace(key, i);
    if (!inserted) {
      next_[i] = it->second;
      it->second = i;
    }
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  auto it = by_location_.find(TensorTile{tensor, tile});
  return AllocationCandidates(allocations_, next_, it == by_location_.end() ? kNoAllocation : it->second);
}

CompileResult<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return allocation.address;
  }
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

CompileResult<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                    std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging() && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return allocation.address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace vrk_compiler
