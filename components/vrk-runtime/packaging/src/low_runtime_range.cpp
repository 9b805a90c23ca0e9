// The one slot in the low exchange window, the same address on every
// staging tile, through which staged host data passes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_runtime {

Result<std::uint32_t> allocate_low_runtime_range(const vrk_compiler::Schedule& schedule, std::uint32_t size,
                                                 const std::set<std::uint16_t>& physical_tiles,
                                                 std::span<const AddressRange> reserved) {
  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  // Each logical tile's part as one flat table: the schedule has millions
  // of allocations at full size, too many for a tree lookup, or even a
  // checked topology lookup, each.
  enum TileRole : char { kOther, kListed, kUnplaced };
  std::vector<char> roles(std::size_t{UINT16_MAX} + 1, kUnplaced);
  const std::vector<std::uint16_t>& physical_of = topology.logical_to_physical();
  for (std::size_t logical = 0; logical < physical_of.size() && logical < roles.size(); ++logical)
    roles[logical] = physical_tiles.contains(physical_of[logical]) ? kListed : kOther;
  // The allocations that can block a candidate, gathered once: `Home`
  // allocations on the given tiles that reach into the window (no other can
  // meet a candidate), and allocations on a tile without a physical number,
  // which block every candidate. Blocks of the schedule's millions of
  // allocations are gathered on oneTBB's workers; the order of the list
  // does not matter.
  constexpr std::size_t kLowRangeScanBlock = 1 << 16;
  const std::span<const vrk_compiler::Allocation> allocations = schedule.allocations.items();
  const vrk_parallel::Blocks blocks{.count = allocations.size(), .block = kLowRangeScanBlock};
  std::vector<std::vector<AddressRange>> found(blocks.size());
  const std::size_t first_unplaced = vrk_parallel::scan_blocks(
      blocks, [&](std::size_t block, vrk_parallel::Range range) -> std::optional<std::size_t> {
        for (const std::size_t i : range.indices()) {
          const vrk_compiler::Allocation& allocation = allocations[i];
          const char role = roles[allocation.tile];
          if (role == kUnplaced) return i;
          if (role != kListed || !allocation.kind.is_home()) continue;
          // The end saturates at the top of the address space.
          const auto end = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(std::uint64_t{allocation.address} + allocation.size, UINT32_MAX));
          if (ranges_overlap(allocation.address, end, kLowRuntimeBase, kLowRuntimeEnd))
            found[block].emplace_back(allocation.address, end);
        }
        return std::nullopt;
      });
  const bool blocked_everywhere = first_unplaced < allocations.size();
  std::vector<AddressRange> blocking;
  for (const auto& ranges : found) blocking.insert(blocking.end(), ranges.begin(), ranges.end());
  for (const auto& [start, end] : reserved) blocking.emplace_back(start, end);

  for (std::uint32_t candidate = kLowRuntimeBase; candidate < kLowRuntimeEnd;) {
    const auto end = vrk_base::checked_add(candidate, size);
    if (!end) return vrk_base::failure("low runtime allocation overflow");
    const bool free = !blocked_everywhere && *end <= kLowRuntimeEnd &&
                      std::none_of(blocking.begin(), blocking.end(), [&](const auto& range) {
                        return ranges_overlap(range.first, range.second, candidate, *end);
                      });
    if (free) return candidate;
    const auto next = vrk_base::checked_add(candidate, kLowRuntimeStep);
    if (!next) return vrk_base::failure("low runtime allocation overflow");
    candidate = *next;
  }
  return vrk_base::failure("no exchange-window range is available for host runtime data");
}

}  // namespace vrk_runtime
