// The check that every resident host tensor lands in memory that stays
// allocated for the whole program: the host loads it once, before the first
// invocation, and nothing may reuse that memory afterwards.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "support.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"

namespace vrk_runtime {

using packaging_detail::fail;
using packaging_detail::narrow;

Result<void> validate_resident_host_bindings(const ExecutableGraph& graph, const vrk_exchange::Topology& topology) {
  // Per physical tile: permanent allocations by start, each end replaced by
  // the largest end so far.
  std::map<std::uint16_t, std::vector<AddressRange>> permanent;
  for (const vrk_compiler::Allocation& allocation : graph.schedule.allocations) {
    if (!allocation.kind.is_home() || allocation.live_from != 0 ||
        allocation.live_until != vrk_compiler::kOpenLifetime)
      continue;
    VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(allocation.tile));
    const auto end = vrk_base::checked_add(allocation.address, allocation.size);
    if (!end) return fail("resident allocation address overflow");
    permanent[physical].emplace_back(allocation.address, *end);
  }
  for (auto& [tile, ranges] : permanent) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < ranges.size(); ++i) ranges[i].second = std::max(ranges[i].second, ranges[i - 1].second);
  }

  for (const vrk_package::Binding& binding : graph.host_weights) {
    for (const vrk_package::RegionSlice& slice : binding.slices) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t size, narrow<std::uint32_t>(slice.size));
      const auto end = vrk_base::checked_add(slice.tile_address, size);
      if (!end) return fail("resident host binding address overflow");
      bool covered = false;
      if (const auto tile = vrk_base::narrow<std::uint16_t>(slice.tile)) {
        if (const auto it = permanent.find(*tile); it != permanent.end()) {
          const auto& ranges = it->second;
          const auto after = std::upper_bound(
              ranges.begin(), ranges.end(), slice.tile_address,
              [](std::uint32_t address, const AddressRange& range) { return address < range.first; });
          covered = after != ranges.begin() && std::prev(after)->second >= *end;
        }
      }
      if (!covered)
        return fail(fmt::format("resident host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} has no "
                                "permanent allocation",
                                binding.name, slice.tile, slice.tile_address, *end));
    }
  }
  return {};
}

}  // namespace vrk_runtime
