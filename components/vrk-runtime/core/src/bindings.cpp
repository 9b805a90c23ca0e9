/*
 * Sizes host bindings from their slices: a binding by its furthest slice end, a set by the sum of
 * those sizes, with each addition checked for overflow.
 */
#include "vrk_runtime/bindings.hpp"

#include <algorithm>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"

namespace vrk_runtime {

Result<std::uint64_t> binding_size(const vrk_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const vrk_package::RegionSlice& slice : binding.slices) {
    const auto end = vrk_base::checked_add(slice.file_offset, slice.size);
    if (!end) return vrk_base::failure("host binding size overflow");
    // Slices may overlap or leave gaps, so the largest end counts, not the sum of the slice sizes.
    size = std::max(size, *end);
  }
  return size;
}

Result<std::uint64_t> bindings_size(std::span<const vrk_package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const vrk_package::Binding& binding : bindings) {
    VRK_ASSIGN_OR_RETURN(const std::uint64_t size, binding_size(binding));
    const auto sum = vrk_base::checked_add(total, size);
    if (!sum) return vrk_base::failure("binding set size overflow");
    total = *sum;
  }
  return total;
}

}  // namespace vrk_runtime
