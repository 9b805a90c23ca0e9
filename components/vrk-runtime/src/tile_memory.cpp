/*
 * Address arithmetic for tile memory: rounding down to a power-of-two boundary, and turning an
 * allocation into an [address, end) range that refuses to wrap past 32 bits.
 */
#include "vrk_runtime/tile_memory.hpp"

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_runtime {

std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  VRK_ASSERT_MSG(alignment != 0 && (alignment & (alignment - 1)) == 0, "alignment is a power of two");
  // Clears the low bits: 0x1234 aligned to 16 gives 0x1230.
  return value & ~(alignment - 1);
}

Result<std::pair<std::uint32_t, std::uint32_t>> allocation_range(const vrk_compiler::Allocation& allocation) {
  const auto end = vrk_base::checked_add(allocation.address, allocation.size);
  if (!end) return std::unexpected(vrk_base::Error("allocation address overflow"));
  return std::pair{allocation.address, *end};
}

}  // namespace vrk_runtime
