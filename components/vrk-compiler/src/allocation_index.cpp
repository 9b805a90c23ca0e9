#include "vrk_compiler/allocation_index.hpp"

#include <bit>

#include <fmt/format.h>

namespace vrk_compiler {

namespace {

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return memory_error(fmt::format("missing home allocation for tensor {} on tile {}", tensor.value, tile));
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), kNoAllocation) {
  std::size_t slots = 16;
  while (slots < 2 * allocations.size()) slots *= 2;
  by_location_.assign(slots, kNoAllocation);
  slot_shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  // From the last to the first, so each entry ends at the lowest index and
  // every chain ascends.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    std::size_t& first = by_location_[slot_of(allocations[i].tensor, allocations[i].tile)];
    next_[i] = first;
    first = i;
  }
}

std::size_t AllocationIndex::slot_of(TensorId tensor, std::uint16_t tile) const noexcept {
  // Both fields multiplied apart, folded, then Fibonacci hashing: the slot is
  // the top bits of the final product.
  std::uint64_t mixed = (std::uint64_t{tensor.value} * 0x9E3779B97F4A7C15ull) ^ (tile * 0xC2B2AE3D27D4EB4Full);
  mixed = (mixed ^ (mixed >> 32)) * 0x9E3779B97F4A7C15ull;
  const std::size_t mask = by_location_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>(mixed >> slot_shift_);; slot = (slot + 1) & mask) {
    const std::size_t first = by_location_[slot];
    if (first == kNoAllocation) return slot;
    const Allocation& held = allocations_[first];
    if (held.tensor == tensor && held.tile == tile) return slot;
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  return AllocationCandidates(allocations_, next_, by_location_[slot_of(tensor, tile)]);
}

CompileResult<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return allocation.address;
  }
  return missing_home(tensor, tile);
}

CompileResult<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                    std::size_t compute_phase) const {
  // One walk: the first home is remembered on the way.
  const Allocation* home = nullptr;
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging()) {
      if (allocation.live_from < compute_phase && compute_phase <= allocation.live_until) return allocation.address;
    } else if (home == nullptr) {
      home = &allocation;
    }
  }
  if (home != nullptr) return home->address;
  return missing_home(tensor, tile);
}

}  // namespace vrk_compiler
