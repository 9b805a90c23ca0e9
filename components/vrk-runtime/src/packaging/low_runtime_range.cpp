// The one slot in the low exchange window, the same address on every
// staging tile, through which staged host data passes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_runtime {

Result<std::uint32_t> allocate_low_runtime_range(const vrk_compiler::Schedule& schedule, std::uint32_t size,
                                                 const std::set<std::uint16_t>& physical_tiles,
                                                 std::span<const AddressRange> reserved) {
  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  // The tiles as a flat table: the schedule has millions of allocations at
  // full size, too many for a tree lookup each.
  std::vector<bool> listed(std::size_t{UINT16_MAX} + 1, false);
  for (const std::uint16_t tile : physical_tiles) listed[tile] = true;
  // The allocations that can block a candidate, gathered once: `Home`
  // allocations on the given tiles, and allocations on a tile without a
  // physical number, which block every candidate.
  bool blocked_everywhere = false;
  std::vector<AddressRange> blocking;
  for (const vrk_compiler::Allocation& allocation : schedule.allocations) {
    const auto physical = topology.physical(allocation.tile);
    if (!physical) {
      blocked_everywhere = true;
      break;
    }
    if (!listed[*physical] || !allocation.kind.is_home()) continue;
    // The end saturates at the top of the address space.
    const auto end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{allocation.address} + allocation.size, UINT32_MAX));
    blocking.emplace_back(allocation.address, end);
  }
  for (const auto& [start, end] : reserved) blocking.emplace_back(start, end);

  for (std::uint32_t candidate = kLowRuntimeBase; candidate < kLowRuntimeEnd;) {
    const auto end = vrk_base::checked_add(candidate, size);
    if (!end) return packaging_detail::fail("low runtime allocation overflow");
    const bool free = !blocked_everywhere && *end <= kLowRuntimeEnd &&
                      std::none_of(blocking.begin(), blocking.end(), [&](const auto& range) {
                        return ranges_overlap(range.first, range.second, candidate, *end);
                      });
    if (free) return candidate;
    const auto next = vrk_base::checked_add(candidate, kLowRuntimeStep);
    if (!next) return packaging_detail::fail("low runtime allocation overflow");
    candidate = *next;
  }
  return packaging_detail::fail("no exchange-window range is available for host runtime data");
}

}  // namespace vrk_runtime
