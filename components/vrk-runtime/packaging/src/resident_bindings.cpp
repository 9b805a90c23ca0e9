// The check that every resident host tensor lands in memory that stays
// allocated for the whole program: the host loads it once, before the first
// invocation, and nothing may reuse that memory afterwards.

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "support.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"

namespace vrk_runtime {

namespace {

// Allocations per block of the parallel scan: fixed, so that the blocks
// never depend on the workers.
constexpr std::size_t kResidentScanBlock = 1 << 16;

struct PermanentRange {
  std::uint16_t physical;
  std::uint32_t start;
  std::uint32_t end;
};

bool is_permanent_home(const vrk_compiler::Allocation& allocation) {
  return allocation.kind.is_home() && allocation.live_from == 0 && allocation.live_until == vrk_compiler::kOpenLifetime;
}

}  // namespace

Result<void> validate_resident_host_bindings(const ExecutableGraph& graph, const vrk_exchange::Topology& topology) {
  // Per physical tile: permanent allocations by start, each end replaced by
  // the largest end so far. The allocations are scanned by blocks on
  // oneTBB's workers, each block keeping its own in schedule order.
  const std::span<const vrk_compiler::Allocation> allocations = graph.schedule.allocations.items();
  const vrk_parallel::Blocks blocks{.count = allocations.size(), .block = kResidentScanBlock};
  std::vector<std::vector<PermanentRange>> found(blocks.size());
  const std::size_t failure = vrk_parallel::scan_blocks(
      blocks, [&](std::size_t block, vrk_parallel::Range range) -> std::optional<std::size_t> {
        for (const std::size_t i : range.indices()) {
          const vrk_compiler::Allocation& allocation = allocations[i];
          if (!is_permanent_home(allocation)) continue;
          const auto physical = topology.physical(allocation.tile);
          const auto end = vrk_base::checked_add(allocation.address, allocation.size);
          if (!physical || !end) return i;
          found[block].push_back({*physical, allocation.address, *end});
        }
        return std::nullopt;
      });
  if (failure < allocations.size()) {
    VRK_TRY(topology.physical(allocations[failure].tile));
    return vrk_base::failure("resident allocation address overflow");
  }
  std::vector<PermanentRange> permanent;
  {
    std::size_t count = 0;
    for (const auto& ranges : found) count += ranges.size();
    permanent.reserve(count);
    for (auto& ranges : found) {
      permanent.insert(permanent.end(), ranges.begin(), ranges.end());
      ranges = {};
    }
  }
  // Equal starts of one tile keep schedule order.
  std::ranges::stable_sort(permanent, [](const PermanentRange& a, const PermanentRange& b) {
    return a.physical != b.physical ? a.physical < b.physical : a.start < b.start;
  });
  // Each tile's run in `permanent`, by physical tile.
  std::vector<std::pair<std::size_t, std::size_t>> runs(std::size_t{UINT16_MAX} + 1, {0, 0});
  for (std::size_t i = 0; i < permanent.size();) {
    std::size_t j = i + 1;
    for (; j < permanent.size() && permanent[j].physical == permanent[i].physical; ++j)
      permanent[j].end = std::max(permanent[j].end, permanent[j - 1].end);
    runs[permanent[i].physical] = {i, j};
    i = j;
  }

  for (const vrk_package::Binding& binding : graph.host_weights) {
    for (const vrk_package::RegionSlice& slice : binding.slices) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t size, vrk_base::narrow_or_error<std::uint32_t>(slice.size));
      const auto end = vrk_base::checked_add(slice.tile_address, size);
      if (!end) return vrk_base::failure("resident host binding address overflow");
      bool covered = false;
      if (const auto tile = vrk_base::narrow<std::uint16_t>(slice.tile)) {
        const auto [first, last] = runs[*tile];
        const auto begin = permanent.begin() + static_cast<std::ptrdiff_t>(first);
        const auto after = std::upper_bound(
            begin, permanent.begin() + static_cast<std::ptrdiff_t>(last), slice.tile_address,
            [](std::uint32_t address, const PermanentRange& range) { return address < range.start; });
        covered = after != begin && std::prev(after)->end >= *end;
      }
      if (!covered)
        return vrk_base::failure(
            fmt::format("resident host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} has no "
                        "permanent allocation",
                        binding.name, slice.tile, slice.tile_address, *end));
    }
  }
  return {};
}

}  // namespace vrk_runtime
