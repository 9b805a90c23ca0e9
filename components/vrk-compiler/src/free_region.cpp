// Free-region search and allocation in tile memory: the occupied ranges of a
// tile during a lifetime (from the allocation list or the schedule's per-tile
// index), the lowest or highest aligned gap that fits, and first-fit
// placement into occupied lists and arenas.
#include "vrk_compiler/free_region.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cache_state.hpp"
#include "intervals.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace vrk_compiler {

using detail::is_power_of_two;

// Finds free byte ranges in a tile's memory for a given lifetime. The ranges of allocations live
// during that lifetime are clipped to the search window, sorted and merged, and the gaps between
// them are searched from the low end or the high end at the requested alignment. Occupancy comes
// from one of two places: a plain allocation span, scanned in full, or a schedule, whose caches
// are read under their mutex. The arena variants try each arena in turn, with the ranges clipped
// to it, and record the chosen range in the occupied list. On failure they report each arena's
// live bytes and largest gap.
void merge_occupied_intervals(std::vector<OccupiedList>& lists) {
  for (OccupiedList& list : lists) detail::sort_and_merge(list);
}

std::vector<OccupiedList> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                     std::uint16_t tile_count, std::size_t live_from,
                                                     std::size_t live_until, std::uint32_t base,
                                                     std::uint32_t limit) {
  // One list per tile below tile_count. Allocations on higher tiles are dropped, and so is any
  // allocation that clip_allocation leaves with no range inside [base, limit).
  std::vector<OccupiedList> lists(tile_count);
  for (const Allocation& allocation : allocations) {
    // An allocation beyond the tile count breaks the schedule's rules; it has no list to go to.
    if (allocation.tile >= tile_count || !allocation.live_during(live_from, live_until)) continue;
    if (auto clipped = detail::clip_allocation(allocation, base, limit)) lists[allocation.tile].push_back(*clipped);
  }
  merge_occupied_intervals(lists);
  return lists;
}

std::vector<OccupiedList> occupied_intervals_by_tile(const Schedule& schedule, std::size_t live_from,
                                                     std::size_t live_until, std::uint32_t base,
                                                     std::uint32_t limit) {
  std::vector<OccupiedList> lists;
  // The whole-program lifetime is served from the shared program-occupancy cache; the callback
  // copies its per-tile lists out.
  if (live_from == 0 && live_until == kOpenLifetime) {
    detail::read_program_occupancy(schedule, base, limit,
                                   [&](const std::vector<OccupiedList>& occupied) { lists = occupied; });
    return lists;
  }
  const AllocationList& allocations = schedule.allocations;
  detail::LateAllocationCache& cache = schedule.identity.caches().late;
  // The late-allocation cache is shared through the schedule's identity, so it is updated and read
  // under its lock, which is held until the function returns.
  const auto lock = detail::lock_cache(cache.mutex);
  cache.update(allocations, live_from);
  cache.settle_closed(allocations);
  // The whole-program allocations are live during any range that has a
  // phase: their merged ranges are kept, and only the others are added.
  const bool whole_program_live = live_from < kOpenLifetime && live_until > 0;
  if (whole_program_live) {
    // The resident allocations' ranges come already merged, so only the open and closing sets are
    // added to them below.
    lists = cache.resident_occupancy(allocations, schedule.tile_count, base, limit).occupied;
  } else {
    // A range with no phase starts from empty lists, and the resident allocations then pass the
    // same lifetime test as the others.
    lists.resize(schedule.tile_count);
  }
  // The extension appends ranges to lists that are already merged; merge() must run before the
  // lists are returned.
  detail::MergedListsExtension extension(lists);
  const auto add = [&](std::uint32_t index) {
    const Allocation& allocation = allocations[index];
    if (allocation.tile >= schedule.tile_count || !allocation.live_during(live_from, live_until)) return;
    if (auto clipped = detail::clip_allocation(allocation, base, limit)) extension.add(allocation.tile, *clipped);
  };
  if (!whole_program_live) std::ranges::for_each(cache.resident, add);
  std::ranges::for_each(cache.open, add);
  std::ranges::for_each(cache.closing, add);
  extension.merge();
  return lists;
}

// Keeps, for each tile, the indices of its allocations in list order, cut into runs of kBlock
// entries. Each run has an upper bound on its latest live_until, which lets collect_indexed skip
// runs that end too early. The index is rebuilt from scratch when tiles were reassigned or the
// list shrank; otherwise only the allocations appended since the last call are added.
void detail::TileAllocationCache::update(const AllocationList& allocations) {
  if (tile_revision != allocations.tile_revision() || allocations.size() < counted) {
    by_tile.clear();
    counted = 0;
    tile_revision = allocations.tile_revision();
    lifetime_revision = allocations.lifetime_revision();
  }
  check_indexed_size(allocations);
  // Extended lifetimes can raise a run's true latest end above its stored bound. Every run from
  // the first affected entry onwards is therefore opened to kOpenLifetime, and collect_indexed
  // tightens each one again when it next scans it.
  if (lifetime_revision != allocations.lifetime_revision()) {
    // A lifetime that came to end later may now end after its run's bound.
    const std::size_t from = allocations.lowest_extended_since(lifetime_revision);
    lifetime_revision = allocations.lifetime_revision();
    if (from < counted) {
      for (Tile& tile : by_tile) {
        // Entries are appended in index order, so each tile's list is sorted and a binary search
        // finds the first entry at or after `from`. For example, position 2 * kBlock + 3 lies in
        // run 2.
        const auto first = std::lower_bound(tile.entries.begin(), tile.entries.end(), from);
        const std::size_t run = static_cast<std::size_t>(first - tile.entries.begin()) / kBlock;
        std::fill(tile.latest_end.begin() + static_cast<std::ptrdiff_t>(run), tile.latest_end.end(), kOpenLifetime);
      }
    }
  }
  for (std::size_t i = counted; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.tile >= by_tile.size()) by_tile.resize(std::size_t{allocation.tile} + 1);
    Tile& tile = by_tile[allocation.tile];
    // The first entry of a new run opens that run's bound; later entries can only raise it.
    if (tile.entries.size() % kBlock == 0) {
      tile.latest_end.push_back(allocation.live_until);
    } else {
      tile.latest_end.back() = std::max(tile.latest_end.back(), allocation.live_until);
    }
    tile.entries.push_back(static_cast<std::uint32_t>(i));
  }
  counted = allocations.size();
}

namespace {

// The merged occupied ranges of `tile` in [base, limit) during [live_from, live_until).
OccupiedList collect_scanning(std::span<const Allocation> allocations, std::uint16_t tile, std::size_t live_from,
                              std::size_t live_until, std::uint32_t base, std::uint32_t limit) {
  // Visits every allocation; used when there is no schedule index to narrow the search.
  OccupiedList list;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile || !allocation.live_during(live_from, live_until)) continue;
    if (auto clipped = detail::clip_allocation(allocation, base, limit)) list.push_back(*clipped);
  }
  detail::sort_and_merge(list);
  return list;
}

// As collect_scanning, visiting only the tile's allocations through the
// schedule's indexes: for the whole program, its occupancy cache; for later
// phases, the runs of the tile's allocations whose lifetimes may reach them.
OccupiedList collect_indexed(const Schedule& schedule, std::uint16_t tile, std::size_t live_from,
                             std::size_t live_until, std::uint32_t base, std::uint32_t limit) {
  // The whole-program case reads from the program-occupancy cache, like the schedule form of
  // occupied_intervals_by_tile, and copies only this tile's list.
  if (live_from == 0 && live_until == kOpenLifetime && tile < schedule.tile_count) {
    OccupiedList list;
    detail::read_program_occupancy(schedule, base, limit,
                                   [&](const std::vector<OccupiedList>& occupied) { list = occupied[tile]; });
    return list;
  }
  const AllocationList& allocations = schedule.allocations;
  detail::TileAllocationCache& cache = schedule.identity.caches().tiles;
  const auto lock = detail::lock_cache(cache.mutex);
  cache.update(allocations);
  OccupiedList list;
  if (tile < cache.by_tile.size()) {
    const std::vector<std::uint32_t>& entries = cache.by_tile[tile].entries;
    std::vector<std::size_t>& latest_end = cache.by_tile[tile].latest_end;
    for (std::size_t run = 0; run < latest_end.size(); ++run) {
      // A run whose bound is at or below live_from can hold no allocation live from live_from
      // onwards, so it is skipped without reading its allocations.
      if (latest_end[run] <= live_from) continue;
      // Each scanned run gets its bound recomputed exactly, which replaces any kOpenLifetime that
      // update set. This is why latest_end is written while the lock is held.
      std::size_t latest = 0;
      const std::size_t end = std::min(entries.size(), (run + 1) * detail::TileAllocationCache::kBlock);
      for (std::size_t at = run * detail::TileAllocationCache::kBlock; at < end; ++at) {
        const Allocation& allocation = allocations[entries[at]];
        VRK_ASSERT_MSG(allocation.tile == tile, "per-tile allocation index is stale");
        latest = std::max(latest, allocation.live_until);
        if (!allocation.live_during(live_from, live_until)) continue;
        if (auto clipped = detail::clip_allocation(allocation, base, limit)) list.push_back(*clipped);
      }
      latest_end[run] = latest;
    }
  }
  detail::sort_and_merge(list);
  return list;
}

CompileResult<void> check_constraint(std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                     const MemoryConstraint& c) {
  // Rejects a zero size, an empty lifetime, a non-power-of-two alignment (search_gaps masks with
  // alignment - 1), an empty window, and a size larger than the window. limit - base is evaluated
  // only after base < limit has held, so it cannot wrap.
  if (size == 0 || live_from >= live_until || !is_power_of_two(c.alignment) || c.base >= c.limit ||
      size > c.limit - c.base) {
    return memory_error("invalid allocation constraint");
  }
  return {};
}

CompileResult<std::uint32_t> search_gaps(const OccupiedList& merged, std::uint16_t tile, std::uint32_t size,
                                         const MemoryConstraint& c) {
  // The gaps are the stretches of [base, limit) that no merged range covers. For example, base 0,
  // limit 100 and ranges [10,20) and [40,50) give the gaps [0,10), [20,40) and [50,100).
  OccupiedList gaps;
  std::uint32_t cursor = c.base;
  for (const auto& [start, end] : merged) {
    if (cursor < start) gaps.emplace_back(cursor, start);
    cursor = std::max(cursor, end);
  }
  if (cursor < c.limit) gaps.emplace_back(cursor, c.limit);

  // Low takes the first gap, counted from the bottom, whose aligned start still fits, and checks
  // the end in 64 bits. With size 16 and alignment 8 on the gaps above: [0,10) would end at 16,
  // which is past 10, so it fails; [20,40) aligns to 24 and ends exactly at 40, so the result is
  // 24.
  if (c.placement == MemoryPlacement::Low) {
    for (const auto& [start, end] : gaps) {
      auto aligned = vrk_base::checked_align_up(start, c.alignment);
      if (!aligned) continue;
      const std::uint64_t fit_end = std::uint64_t{*aligned} + size;
      if (fit_end <= std::numeric_limits<std::uint32_t>::max() && fit_end <= end) return *aligned;
    }
  } else {
    // High scans from the top gap and rounds end - size down to the alignment. On the gap
    // [50,100): 84 rounds down to 80, which is at least 50, so the result is 80. The test end <
    // size keeps the subtraction from wrapping.
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
      const auto& [start, end] = *it;
      if (end < size) continue;
      const std::uint32_t candidate = (end - size) & ~(c.alignment - 1);
      if (candidate >= start) return candidate;
    }
  }

  // The error reports live bytes as the window minus all gap bytes, together with the largest gap,
  // so a fragmented window can be told apart from a full one.
  std::uint64_t gap_bytes = 0;
  std::uint32_t largest = 0;
  for (const auto& [start, end] : gaps) {
    gap_bytes += end - start;
    largest = std::max(largest, end - start);
  }
  const std::uint64_t window = c.limit - c.base;
  const std::uint64_t live = window > gap_bytes ? window - gap_bytes : 0;
  return memory_error(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
                                  size, tile, c.base, c.limit, live, largest));
}

// Insertion point: after every range that starts below `address`.
void insert_range(OccupiedList& occupied, std::uint32_t address, std::uint32_t end) {
  // The list must be sorted by start. The new range goes after every range starting below it, and
  // it is not merged with its neighbours.
  auto at = std::partition_point(occupied.begin(), occupied.end(),
                                 [address](const OccupiedInterval& r) { return r.first < address; });
  occupied.insert(at, OccupiedInterval{address, end});
}

// The smallest base and largest limit over all arenas, so that one occupancy pass covers every
// arena. front() needs a non-empty span, which both callers check first.
std::pair<std::uint32_t, std::uint32_t> arena_bounds(std::span<const MemoryArena> arenas) {
  std::uint32_t base = arenas.front().base;
  std::uint32_t limit = arenas.front().limit;
  for (const MemoryArena& a : arenas) {
    base = std::min(base, a.base);
    limit = std::max(limit, a.limit);
  }
  return {base, limit};
}

}  // namespace

// Validates, scans the whole span for this tile, then searches the merged gaps.
CompileResult<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                              std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                              const MemoryConstraint& constraint) {
  VRK_TRY(check_constraint(size, live_from, live_until, constraint));
  return search_gaps(collect_scanning(allocations, tile, live_from, live_until, constraint.base, constraint.limit),
                     tile, size, constraint);
}

CompileResult<std::uint32_t> find_free_region(const Schedule& schedule, std::uint16_t tile, std::uint32_t size,
                                              std::size_t live_from, std::size_t live_until,
                                              const MemoryConstraint& constraint) {
  VRK_TRY(check_constraint(size, live_from, live_until, constraint));
  return search_gaps(collect_indexed(schedule, tile, live_from, live_until, constraint.base, constraint.limit), tile,
                     size, constraint);
}

CompileResult<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                        std::uint32_t size, std::size_t live_from,
                                                        std::size_t live_until, std::span<const MemoryArena> arenas,
                                                        std::uint32_t alignment, MemoryPlacement placement,
                                                        std::string_view subject) {
  if (arenas.empty()) return memory_error("allocation requires an SRAM arena");
  const auto [base, limit] = arena_bounds(arenas);
  // The list is local, so the range that the arena allocation inserts into it is discarded; only
  // the address reaches the caller.
  OccupiedList occupied = collect_scanning(allocations, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement, subject, tile);
}

CompileResult<std::uint32_t> find_free_region_in_arenas(const Schedule& schedule, std::uint16_t tile,
                                                        std::uint32_t size, std::size_t live_from,
                                                        std::size_t live_until, std::span<const MemoryArena> arenas,
                                                        std::uint32_t alignment, MemoryPlacement placement,
                                                        std::string_view subject) {
  if (arenas.empty()) return memory_error("allocation requires an SRAM arena");
  const auto [base, limit] = arena_bounds(arenas);
  OccupiedList occupied = collect_indexed(schedule, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement, subject, tile);
}

CompileResult<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                                    const MemoryConstraint& c) {
  // Addresses and ends are compared in 64 bits against this cap, so an aligned start plus size
  // never wraps a uint32.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The constraint is the caller's contract; a broken one is refused rather
  // than divided by.
  if (size == 0 || !is_power_of_two(c.alignment)) return memory_error("invalid allocation constraint");
  std::optional<std::uint32_t> result;
  if (c.placement == MemoryPlacement::Low) {
    // The cursor walks up from base. It takes the maximum end, so an overlapping or nested range
    // never moves it back down.
    std::uint32_t cursor = c.base;
    for (const auto& [start, end] : occupied) {
      if (cursor < start) {
        auto aligned = vrk_base::checked_align_up(cursor, c.alignment);
        if (aligned && std::uint64_t{*aligned} + size <= std::min<std::uint64_t>(kMax, start)) {
          result = *aligned;
          break;
        }
      }
      cursor = std::max(cursor, end);
    }
    // No gap below an occupied range fitted, so the space above the last range, up to limit, is
    // tried.
    if (!result) {
      auto aligned = vrk_base::checked_align_up(cursor, c.alignment);
      if (aligned && std::uint64_t{*aligned} + size <= std::min<std::uint64_t>(kMax, c.limit)) result = *aligned;
    }
  } else {
    const std::uint32_t mask = ~(c.alignment - 1);
    // The cursor walks down from limit. For example, with limit 100, the range [60,80), size 16
    // and alignment 8: 84 rounds down to 80, which is at least 80, so [80,96) is chosen.
    std::uint32_t cursor = c.limit;
    for (auto it = occupied.rbegin(); it != occupied.rend(); ++it) {
      const auto& [start, end] = *it;
      // A gap exists only where a range ends below the cursor. The test size <= cursor keeps
      // cursor - size from wrapping.
      if (end < cursor && size <= cursor) {
        const std::uint32_t candidate = (cursor - size) & mask;
        if (candidate >= end) {
          result = candidate;
          break;
        }
      }
      cursor = std::min(cursor, start);
    }
    if (!result && size <= cursor) {
      const std::uint32_t candidate = (cursor - size) & mask;
      if (candidate >= c.base) result = candidate;
    }
  }
  if (!result) return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
  // Recording the chosen range makes later calls on the same list avoid it.
  insert_range(occupied, *result, *result + size);
  return *result;
}

CompileResult<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                           std::span<const MemoryArena> arenas,
                                                           std::uint32_t alignment, MemoryPlacement placement,
                                                           std::string_view subject, std::uint16_t tile) {
  // Any arena with base >= limit makes the whole call fail, even if another arena could hold the
  // allocation.
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) ||
      std::ranges::any_of(arenas, [](const MemoryArena& a) { return a.base >= a.limit; })) {
    return memory_error("invalid SRAM arena allocation");
  }
  OccupiedList clipped;
  clipped.reserve(occupied.size() + 1);
  // Arenas are tried in the order given, and the first one that fits wins; a failure in one arena
  // is dropped and the next is tried.
  for (const MemoryArena& arena : arenas) {
    // The scratch list is reused across arenas. allocate_from_occupied inserts into it, but only
    // the insert into `occupied` below persists.
    clipped.clear();
    for (const auto& [start, end] : occupied) {
      const std::uint32_t s = std::max(start, arena.base);
      const std::uint32_t e = std::min(end, arena.limit);
      if (s < e) clipped.emplace_back(s, e);
    }
    auto address = allocate_from_occupied(clipped, size, MemoryConstraint{arena.base, arena.limit, alignment, placement});
    if (!address) continue;
    const std::uint64_t end = std::uint64_t{*address} + size;
    if (end > std::numeric_limits<std::uint32_t>::max()) return memory_error("SRAM arena allocation overflow");
    insert_range(occupied, *address, static_cast<std::uint32_t>(end));
    return *address;
  }
  std::string text = fmt::format("no arena can hold a {}-byte SRAM allocation", size);
  // Without a subject the caller gets only the text; with one, the error also carries per-arena
  // figures.
  if (subject.empty()) return memory_error(std::move(text));
  // What each arena held, as the search saw the tile.
  SramShortfall shortfall{std::string(subject), tile, size, {}};
  for (const MemoryArena& arena : arenas) {
    std::uint64_t live = 0;
    std::uint64_t largest = 0;
    std::uint32_t cursor = arena.base;
    // A sweep over the sorted occupied ranges, clipped to the arena. Counting only the part above
    // the cursor keeps overlaps from being counted twice. For example, an arena [0,100) with
    // ranges [10,30) and [20,40) gives 30 live bytes and a largest gap of 60.
    for (const auto& [start, end] : occupied) {
      const std::uint32_t s = std::max(start, arena.base);
      const std::uint32_t e = std::min(end, arena.limit);
      // Ranges outside the arena, or wholly below the cursor, add nothing.
      if (s >= e || e <= cursor) continue;
      if (s > cursor) largest = std::max<std::uint64_t>(largest, s - cursor);
      live += e - std::max(s, cursor);
      cursor = e;
    }
    if (cursor < arena.limit) largest = std::max<std::uint64_t>(largest, arena.limit - cursor);
    shortfall.arenas.push_back(ArenaUse{arena.base, arena.limit, live, largest});
  }
  return std::unexpected(CompileError::memory(std::move(text), std::move(shortfall)));
}

}  // namespace vrk_compiler
