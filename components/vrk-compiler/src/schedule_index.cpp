// The schedule's tensor and lifetime indexes: the allocations of each tensor,
// chained newest first, the allocations that may outlive a phase, and per
// tile the bytes in a set of arenas, each extended as allocations are
// appended and rebuilt after other changes; and the queries over them and
// over the per-tile index that free_region.cpp keeps.
#include "vrk_compiler/schedule_index.hpp"

#include <algorithm>
#include <limits>

#include "cache_state.hpp"
#include "intervals.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

void detail::TensorAllocationCache::update(const AllocationList& allocations) {
  if (tensor_revision != allocations.tensor_revision() || allocations.size() < counted) {
    counted = 0;
    tensor_revision = allocations.tensor_revision();
    newest_dense.clear();
    newest_sparse.clear();
    sparse_floor = kNone;
    previous.clear();
  }
  check_indexed_size(allocations);
  for (std::size_t i = counted; i < allocations.size(); ++i) {
    const std::size_t tensor = allocations[i].tensor.value;
    // Tensor numbers are handed out densely; a far-off one goes to the map
    // so that the table stays about as long as the list.
    const std::size_t dense_bound = 2 * allocations.size() + 4096;
    const bool sparse = (tensor >= sparse_floor && newest_sparse.contains(tensor)) || tensor >= dense_bound;
    if (sparse) {
      auto [it, inserted] = newest_sparse.try_emplace(tensor, i);
      if (inserted) {
        sparse_floor = std::min(sparse_floor, tensor);
        link_next(kNoLink);
      } else {
        link_next(static_cast<std::uint32_t>(it->second));
        it->second = i;
      }
      continue;
    }
    if (tensor >= newest_dense.size()) {
      const std::size_t size = std::max(tensor + 1, 2 * newest_dense.size());
      vrk_base::reserve_with_huge_pages(newest_dense, size);
      newest_dense.resize(size, kNoLink);
    }
    link_next(newest_dense[tensor]);
    newest_dense[tensor] = static_cast<std::uint32_t>(i);
  }
  counted = allocations.size();
}

void detail::TensorAllocationCache::link_next(std::uint32_t link) {
  if (previous.empty() || previous.back().size() == kChunk) previous.emplace_back();
  std::vector<std::uint32_t>& chunk = previous.back();
  // The first chunk grows as a vector would, for the many small schedules;
  // the later ones are made whole.
  if (chunk.size() == chunk.capacity()) {
    const std::size_t grown = previous.size() > 1 ? kChunk : std::max<std::size_t>(64, 2 * chunk.capacity());
    vrk_base::reserve_with_huge_pages(chunk, std::min(kChunk, grown));
  }
  chunk.push_back(link);
}

std::size_t detail::TensorAllocationCache::newest(TensorId tensor) const {
  if (!newest_sparse.empty()) {
    if (auto it = newest_sparse.find(tensor.value); it != newest_sparse.end()) return it->second;
  }
  if (tensor.value >= newest_dense.size() || newest_dense[tensor.value] == kNoLink) return kNone;
  return newest_dense[tensor.value];
}

void detail::LateAllocationCache::update(const AllocationList& allocations, std::size_t phase) {
  if (!built || allocations.size() < counted || phase < threshold) {
    built = true;
    counted = 0;
    lifetime_revision = allocations.lifetime_revision();
    threshold = phase;
    if (!resident.empty()) ++generation;
    resident.clear();
    open.clear();
    closing.clear();
    resident_settled = open_settled = Settled::of(allocations);
  } else if (lifetime_revision != allocations.lifetime_revision()) {
    // Only allocations from the lowest one whose lifetime came to end later
    // can have come to live after the threshold: the entries before it
    // stand, and those from it on are found again.
    const std::size_t from = std::min(counted, allocations.lowest_extended_since(lifetime_revision));
    lifetime_revision = allocations.lifetime_revision();
    for (std::vector<std::uint32_t>* list : {&resident, &open, &closing}) {
      const auto first = std::lower_bound(list->begin(), list->end(), from);
      if (list == &resident && first != list->end()) ++generation;
      list->erase(first, list->end());
    }
    counted = from;
  }
  check_indexed_size(allocations);
  // Raising the threshold drops what ends by the new one; later questions
  // about earlier phases rebuild.
  if (phase > threshold) threshold = phase;
  std::erase_if(closing, [&](std::uint32_t i) { return allocations[i].live_until <= threshold; });
  for (std::size_t i = counted; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.live_until == kOpenLifetime) {
      (allocation.live_from == 0 ? resident : open).push_back(static_cast<std::uint32_t>(i));
    } else if (allocation.live_until > threshold) {
      closing.push_back(static_cast<std::uint32_t>(i));
    }
  }
  counted = allocations.size();
}

namespace {

// Inserts the ascending `added` into the ascending `list`.
void merge_into(std::vector<std::uint32_t>& list, const std::vector<std::uint32_t>& added) {
  const std::size_t kept = list.size();
  list.insert(list.end(), added.begin(), added.end());
  std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

}  // namespace

void detail::LateAllocationCache::settle(const AllocationList& allocations, bool whole_program) {
  Settled& settled = whole_program ? resident_settled : open_settled;
  const Settled now = Settled::of(allocations);
  if (settled == now) return;
  std::vector<std::uint32_t>& list = whole_program ? resident : open;
  std::vector<std::uint32_t> closed;
  std::vector<std::uint32_t> moved;  // to the other list
  const auto leaves = [&](std::uint32_t i) {
    const Allocation& allocation = allocations[i];
    if (allocation.live_until != kOpenLifetime) {
      if (allocation.live_until > threshold) closed.push_back(i);
      return true;
    }
    if ((allocation.live_from == 0) == whole_program) return false;
    moved.push_back(i);
    return true;
  };
  const std::size_t before = list.size();
  // Only a lifetime that came to end or start earlier can have left the
  // list, unless one came to start later: the list is read only where those
  // changes were, when the allocation list remembers them all.
  const auto changed = settled.start_revision == now.start_revision
                           ? allocations.moved_earlier_since(settled.earlier_revision)
                           : std::nullopt;
  if (changed) {
    std::vector<std::uint32_t> candidates;
    candidates.reserve(changed->size());
    for (const auto& [revision, index] : *changed) candidates.push_back(static_cast<std::uint32_t>(index));
    std::ranges::sort(candidates);
    const auto [repeated, candidates_end] = std::ranges::unique(candidates);
    candidates.erase(repeated, candidates_end);
    // The candidates, the list and so the leaving entries all ascend: each
    // search starts where the last one ended, and one walk drops them.
    std::vector<std::uint32_t> leaving;
    auto at = list.begin();
    for (const std::uint32_t i : candidates) {
      at = std::lower_bound(at, list.end(), i);
      if (at == list.end()) break;
      if (*at == i && leaves(i)) leaving.push_back(i);
    }
    if (!leaving.empty()) {
      auto kept = std::ranges::lower_bound(list, leaving.front());
      auto next = leaving.begin();
      for (auto it = kept; it != list.end(); ++it) {
        if (next != leaving.end() && *next == *it) {
          ++next;
        } else {
          *kept++ = *it;
        }
      }
      list.erase(kept, list.end());
    }
  } else {
    std::erase_if(list, leaves);
  }
  settled = now;
  if (whole_program && list.size() != before) ++generation;
  if (!moved.empty()) {
    if (!whole_program && !resident.empty() && moved.front() < resident.back()) ++generation;
    merge_into(whole_program ? open : resident, moved);
  }
  if (!closed.empty()) merge_into(closing, closed);
}

void detail::LateAllocationCache::settle_closed(const AllocationList& allocations) {
  settle(allocations, true);
  settle(allocations, false);
}

const detail::ResidentWindow& detail::LateAllocationCache::resident_occupancy(const AllocationList& allocations,
                                                                             std::uint16_t tile_count,
                                                                             std::uint32_t base, std::uint32_t limit) {
  auto it = std::ranges::find_if(windows, [&](const ResidentWindow& w) {
    return w.tile_count == tile_count && w.base == base && w.limit == limit;
  });
  if (it == windows.end()) {
    if (windows.size() == kWindows) windows.pop_back();
    ResidentWindow& added = windows.emplace_back();
    added.tile_count = tile_count;
    added.base = base;
    added.limit = limit;
    added.generation = generation + 1;  // never taken in
    it = windows.end() - 1;
  }
  std::rotate(windows.begin(), it, it + 1);
  ResidentWindow& window = windows.front();
  if (window.generation != generation || window.tile_revision != allocations.tile_revision() ||
      window.placement_revision != allocations.placement_revision()) {
    window.generation = generation;
    window.tile_revision = allocations.tile_revision();
    window.placement_revision = allocations.placement_revision();
    window.counted = 0;
    window.occupied.assign(tile_count, OccupiedList{});
    window.holds_empty = false;
  }
  MergedListsExtension extension(window.occupied);
  for (std::size_t k = window.counted; k < resident.size(); ++k) {
    const Allocation& allocation = allocations[resident[k]];
    // An allocation beyond the tile count breaks the schedule's rules; it has no list to go to.
    if (allocation.tile >= tile_count) continue;
    if (auto clipped = clip_allocation(allocation, base, limit)) {
      extension.add(allocation.tile, *clipped);
    } else {
      window.holds_empty = true;
    }
  }
  window.counted = resident.size();
  extension.merge();
  return window;
}

void detail::check_indexed_size(const AllocationList& allocations) {
  VRK_ASSERT_MSG(allocations.size() < kIndexedAllocationLimit, "allocation list too long for the schedule's indexes");
}

namespace {

bool starts_inside(std::span<const MemoryArena> arenas, const Allocation& allocation) {
  return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
    return arena.base <= allocation.address && allocation.address < arena.limit;
  });
}

}  // namespace

void detail::ArenaBytesCache::update(const AllocationList& allocations, std::span<const MemoryArena> asked) {
  if (!built || !std::ranges::equal(arenas, asked) || tile_revision != allocations.tile_revision() ||
      placement_revision != allocations.placement_revision() || start_revision != allocations.start_revision() ||
      allocations.size() < counted) {
    built = true;
    arenas.assign(asked.begin(), asked.end());
    counted = 0;
    tile_revision = allocations.tile_revision();
    placement_revision = allocations.placement_revision();
    start_revision = allocations.start_revision();
    bytes.clear();
    latest_start.clear();
  }
  for (std::size_t i = counted; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    // What the placement revision follows: whether it is live at any phase.
    if (!allocation.live_during(0, kOpenLifetime)) continue;
    if (!starts_inside(arenas, allocation)) continue;
    if (allocation.tile >= bytes.size()) {
      bytes.resize(std::size_t{allocation.tile} + 1, 0);
      latest_start.resize(std::size_t{allocation.tile} + 1, 0);
    }
    bytes[allocation.tile] += allocation.size;
    latest_start[allocation.tile] = std::max(latest_start[allocation.tile], allocation.live_from);
  }
  counted = allocations.size();
}

std::vector<std::size_t> allocations_of_tensors(const Schedule& schedule, std::span<const TensorId> tensors) {
  detail::TensorAllocationCache& cache = schedule.identity.caches().tensors;
  const auto lock = detail::lock_cache(cache.mutex);
  cache.update(schedule.allocations);
  std::vector<TensorId> distinct(tensors.begin(), tensors.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::size_t> indices;
  for (TensorId tensor : distinct) {
    for (std::size_t i = cache.newest(tensor); i != detail::TensorAllocationCache::kNone; i = cache.before(i)) {
      indices.push_back(i);
    }
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

namespace {

// The open entries of `cache`, ascending, after settle_closed.
std::vector<std::uint32_t> open_entries(const detail::LateAllocationCache& cache) {
  std::vector<std::uint32_t> entries(cache.resident.size() + cache.open.size());
  std::ranges::merge(cache.resident, cache.open, entries.begin());
  return entries;
}

}  // namespace

std::vector<std::size_t> allocations_live_after(const Schedule& schedule, std::size_t phase) {
  detail::LateAllocationCache& cache = schedule.identity.caches().late;
  const auto lock = detail::lock_cache(cache.mutex);
  cache.update(schedule.allocations, phase);
  cache.settle_closed(schedule.allocations);
  const auto live = [&](std::uint32_t i) { return schedule.allocations[i].live_until > phase; };
  const std::vector<std::uint32_t> open_now = open_entries(cache);
  std::vector<std::size_t> indices;
  indices.reserve(open_now.size() + cache.closing.size());
  auto open = open_now.begin();
  for (const std::uint32_t i : cache.closing) {
    for (; open != open_now.end() && *open < i; ++open) {
      if (live(*open)) indices.push_back(*open);
    }
    if (live(i)) indices.push_back(i);
  }
  for (; open != open_now.end(); ++open) {
    if (live(*open)) indices.push_back(*open);
  }
  return indices;
}

std::vector<std::size_t> allocations_with_open_lifetime(const Schedule& schedule) {
  detail::LateAllocationCache& cache = schedule.identity.caches().late;
  const auto lock = detail::lock_cache(cache.mutex);
  // Open lifetimes end after every phase: whatever threshold the index has
  // holds them, and after settling `resident` and `open` hold nothing else.
  cache.update(schedule.allocations, cache.built ? cache.threshold : schedule.phases.size());
  cache.settle_closed(schedule.allocations);
  const std::vector<std::uint32_t> entries = open_entries(cache);
  return std::vector<std::size_t>(entries.begin(), entries.end());
}

namespace {

// True when some range of `a` and some range of `b` (each sorted) share a byte.
bool ranges_meet(const OccupiedList& a, const OccupiedList& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (i->first < j->second && j->first < i->second) return true;
    if (i->second <= j->second) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

std::vector<std::size_t> open_allocations_inside(const Schedule& schedule, std::span<const OccupiedList> ranges) {
  const AllocationList& allocations = schedule.allocations;
  detail::LateAllocationCache& cache = schedule.identity.caches().late;
  const auto lock = detail::lock_cache(cache.mutex);
  cache.update(allocations, cache.built ? cache.threshold : schedule.phases.size());
  cache.settle(allocations, false);
  // The whole-program allocations are most of the open ones and lie apart
  // from what ends: unless their ranges meet the asked ones, `open` holds
  // every candidate, without a pass over them.
  const detail::ResidentWindow& whole =
      cache.resident_occupancy(allocations, schedule.tile_count, 0, std::numeric_limits<std::uint32_t>::max());
  bool meet = whole.holds_empty;
  for (std::size_t tile = 0; !meet && tile < ranges.size() && tile < whole.occupied.size(); ++tile) {
    meet = ranges_meet(whole.occupied[tile], ranges[tile]);
  }
  if (!meet) return std::vector<std::size_t>(cache.open.begin(), cache.open.end());
  cache.settle(allocations, true);
  const std::vector<std::uint32_t> entries = open_entries(cache);
  return std::vector<std::size_t>(entries.begin(), entries.end());
}

std::vector<std::size_t> allocations_on_tile(const Schedule& schedule, std::uint16_t tile) {
  detail::TileAllocationCache& cache = schedule.identity.caches().tiles;
  const auto lock = detail::lock_cache(cache.mutex);
  cache.update(schedule.allocations);
  if (tile >= cache.by_tile.size()) return {};
  const std::vector<std::uint32_t>& entries = cache.by_tile[tile].entries;
  return std::vector<std::size_t>(entries.begin(), entries.end());
}

std::vector<std::uint64_t> bytes_in_arenas_live_before(const Schedule& schedule, std::span<const MemoryArena> arenas,
                                                       std::size_t phase) {
  std::vector<std::uint64_t> bytes(schedule.tile_count, 0);
  std::vector<std::uint16_t> passed;  // tiles whose latest start is not before `phase`
  {
    detail::ArenaBytesCache& cache = schedule.identity.caches().arena_bytes;
    const auto lock = detail::lock_cache(cache.mutex);
    cache.update(schedule.allocations, arenas);
    for (std::uint16_t tile = 0; tile < schedule.tile_count && tile < cache.bytes.size(); ++tile) {
      if (cache.latest_start[tile] < phase) {
        bytes[tile] = cache.bytes[tile];
      } else {
        passed.push_back(tile);
      }
    }
  }
  for (const std::uint16_t tile : passed) {
    for (const std::size_t i : allocations_on_tile(schedule, tile)) {
      const Allocation& allocation = schedule.allocations[i];
      if (starts_inside(arenas, allocation) && allocation.live_during(0, phase)) bytes[tile] += allocation.size;
    }
  }
  return bytes;
}

}  // namespace vrk_compiler
