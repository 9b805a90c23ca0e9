/*
 * Splits per-tile address-window requirements into passes, each pass a list of requirement indices
 * whose regions fit the window together. Every pass restarts each tile's cursor at the base and
 * tries the pending requirements in order; a requirement that would pass the limit waits for the
 * next pass, while later ones on the same tile may still fit behind it. A pass that selects
 * nothing ends the loop with an error.
 */
#include "vrk_compiler/placement.hpp"

#include <limits>

#include <fmt/format.h>

#include "intervals.hpp"
#include "vrk_base/align.hpp"

namespace vrk_compiler::placement {

CompileResult<std::vector<std::vector<std::size_t>>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment) {
  bool valid = tile_count > 0 && base < limit && detail::is_power_of_two(alignment);
  for (const WindowRequirement& requirement : requirements) valid = valid && requirement.tile < tile_count;
  if (!valid) return memory_error("invalid per-tile address-window requirements");

  std::vector<std::vector<std::size_t>> passes;
  std::vector<std::size_t> pending(requirements.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<std::uint32_t> cursor(tile_count);
  std::vector<std::size_t> deferred;
  while (!pending.empty()) {
    std::fill(cursor.begin(), cursor.end(), base);
    std::vector<std::size_t> selected;
    deferred.clear();
    for (std::size_t index : pending) {
      const WindowRequirement& requirement = requirements[index];
      std::uint32_t c = cursor[requirement.tile];
      bool fits = true;
      for (std::uint32_t size : requirement.regions) {
        // Each region ends where the previous aligned end left off, then rounds up: base 0x1000,
        // alignment 8, sizes 5 and 10 give 0x1008, then 0x1012 rounded to 0x1018.
        const std::uint64_t end = std::uint64_t{c} + size;
        if (end > std::numeric_limits<std::uint32_t>::max()) {
          return memory_error("address-window allocation overflow");
        }
        auto aligned = vrk_base::checked_align_up(static_cast<std::uint32_t>(end), alignment);
        if (!aligned) return memory_error("address-window allocation overflow");
        c = *aligned;
        // Past the limit the requirement is deferred; later sizes cannot bring it back.
        if (c > limit) fits = false;
      }
      if (fits) {
        // The cursor moves only on a fit, so a deferred requirement takes no room in this pass.
        cursor[requirement.tile] = c;
        selected.push_back(index);
      } else {
        deferred.push_back(index);
      }
    }
    // No cursor moved, so every pending requirement was tried from the base and none fits the
    // window alone; the first one names the tile.
    if (selected.empty()) {
      return memory_error(fmt::format("one operation requires more than {} bytes in tile {} address window",
                                      limit - base, requirements[deferred.front()].tile));
    }
    passes.push_back(std::move(selected));
    // Deferred requirements keep their original order for the next pass.
    pending.swap(deferred);
  }
  return passes;
}

}  // namespace vrk_compiler::placement
