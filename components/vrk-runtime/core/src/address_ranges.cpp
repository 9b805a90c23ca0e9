/*
 * Computes an allocation's half-open address range, reporting an error instead of wrapping when
 * address plus size passes 32 bits.
 */
#include "vrk_runtime/address_ranges.hpp"

#include "vrk_base/checked.hpp"

namespace vrk_runtime {

Result<std::pair<std::uint32_t, std::uint32_t>> allocation_range(const vrk_compiler::Allocation& allocation) {
  const auto end = vrk_base::checked_add(allocation.address, allocation.size);
  if (!end) return std::unexpected(vrk_base::Error("allocation address overflow"));
  return std::pair{allocation.address, *end};
}

}  // namespace vrk_runtime
