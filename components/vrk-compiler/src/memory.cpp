/*
 * Builds and checks tile-memory policies and reports which byte ranges each tile's live
 * allocations occupy inside a window. A policy holds resident and transient arena lists: vrk21
 * maps each requested region to an arena from the caller's bounds and then validates, while
 * contiguous uses one arena for both lists. Occupancy answers are cached in a per-policy snapshot
 * guarded by a mutex, keyed by schedule identity, placement revision, tile count, window bounds
 * and allocation count. refresh_occupancy extends a snapshot with newly appended allocations;
 * occupied_all refills it from the schedule's own occupancy when any key differs.
 */
#include "vrk_compiler/memory.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "cache_state.hpp"
#include "intervals.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// Turns a std::system_error from locking into a fatal error, so every return hands the caller a
// lock that is held.
std::unique_lock<std::mutex> detail::lock_cache(std::mutex& mutex) {
  try {
    return std::unique_lock<std::mutex>(mutex);
  } catch (const std::system_error& error) {
    vrk_base::fatal(vrk_base::Error(fmt::format("compiler cache lock failed: {}", error.what())));
  }
}

std::string MemoryArena::debug() const { return fmt::format("MemoryArena {{ base: {}, limit: {} }}", base, limit); }

// OrdinaryLow runs from the caller's base to the fixed low limit, Interleaved is fixed at both
// ends, and OrdinaryHigh runs from the fixed high base to the caller's data limit.
MemoryArena arena(Vrk21MemoryRegion region, std::uint32_t ordinary_low_base, std::uint32_t data_limit) {
  switch (region) {
    case Vrk21MemoryRegion::OrdinaryLow:
      return MemoryArena{ordinary_low_base, kOrdinaryLowLimit};
    case Vrk21MemoryRegion::Interleaved:
      return MemoryArena{kInterleavedBase, kInterleavedLimit};
    case Vrk21MemoryRegion::OrdinaryHigh:
      return MemoryArena{kOrdinaryHighBase, data_limit};
  }
  // Reached only for a region value outside the three enumerators.
  return MemoryArena{};
}

bool unique_vrk21_regions(std::span<const Vrk21MemoryRegion> regions) {
  // An empty order is refused, so a vrk21 policy gets at least one resident and one transient
  // arena.
  if (regions.empty()) return false;
  // Compares each pair once; any repeat refuses the list.
  for (std::size_t i = 0; i < regions.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (regions[i] == regions[j]) return false;
    }
  }
  return true;
}

AllocationOccupancyCache::AllocationOccupancyCache() : state_(std::make_shared<detail::OccupancyState>()) {}
AllocationOccupancyCache::~AllocationOccupancyCache() = default;

CompileResult<MemoryPolicy> MemoryPolicy::vrk21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                                std::span<const Vrk21MemoryRegion> resident_order,
                                                std::span<const Vrk21MemoryRegion> transient_order) {
  // These bounds keep the OrdinaryLow and OrdinaryHigh arenas non-empty and the data limit within
  // the maximum.
  if (!(ordinary_low_base < kOrdinaryLowLimit && kOrdinaryHighBase < data_limit && data_limit <= kMaxDataLimit &&
        unique_vrk21_regions(resident_order) && unique_vrk21_regions(transient_order))) {
    return memory_error("invalid allocatable VRK21 SRAM bounds");
  }
  MemoryPolicy policy;
  for (Vrk21MemoryRegion region : resident_order) {
    policy.resident.push_back(arena(region, ordinary_low_base, data_limit));
  }
  for (Vrk21MemoryRegion region : transient_order) {
    policy.transient.push_back(arena(region, ordinary_low_base, data_limit));
  }
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  // Repeats the base-below-limit check over every built arena, including the fixed Interleaved
  // one.
  VRK_TRY(policy.validate());
  return policy;
}

// Not validated: a base at or above the limit gives a policy that validate() refuses.
MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy policy;
  policy.resident.push_back(MemoryArena{base, limit});
  policy.transient.push_back(MemoryArena{base, limit});
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return policy;
}

CompileResult<void> MemoryPolicy::validate() const {
  auto bad = [](const MemoryArena& a) { return a.base >= a.limit; };
  if (resident.empty() || transient.empty() || std::ranges::any_of(resident, bad) ||
      std::ranges::any_of(transient, bad)) {
    return memory_error("invalid tile-memory policy");
  }
  return {};
}

void detail::refresh_occupancy(std::optional<OccupancySnapshot>& cached, const Schedule& schedule,
                               std::uint32_t base, std::uint32_t limit) {
  const std::uint64_t identity = schedule.identity.id();
  const AllocationList& allocations = schedule.allocations;
  // A shorter allocation list than the snapshot counted means entries were removed, so appending
  // to the old lists would keep stale ranges; any changed key also forces a rebuild with one empty
  // list per tile.
  if (!cached || cached->schedule != identity || cached->placement_revision != allocations.placement_revision() ||
      cached->tile_count != schedule.tile_count || cached->base != base || cached->limit != limit ||
      allocations.size() < cached->allocation_count) {
    cached.emplace();
    cached->schedule = identity;
    cached->placement_revision = allocations.placement_revision();
    cached->tile_count = schedule.tile_count;
    cached->base = base;
    cached->limit = limit;
    cached->occupied.assign(schedule.tile_count, OccupiedList{});
  }

  detail::MergedListsExtension extension(cached->occupied);
  // Only allocations appended since the last count are read; earlier ones are already in the
  // merged lists.
  for (std::size_t i = cached->allocation_count; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (!allocation.live_during(0, kOpenLifetime)) continue;
    // An allocation beyond the tile count breaks the schedule's rules; it has no list to go to.
    if (allocation.tile >= schedule.tile_count) continue;
    // Ranges clipped away entirely by the window add nothing.
    if (auto clipped = detail::clip_allocation(allocation, base, limit)) extension.add(allocation.tile, *clipped);
  }
  cached->allocation_count = allocations.size();
  // Sorts and coalesces only the tiles that received ranges, so touching ranges join, e.g. [0,10)
  // and an added [10,20) become [0,20).
  extension.merge();
}

std::vector<OccupiedList> MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t base,
                                                     std::uint32_t limit) const {
  detail::OccupancyState& state = allocation_occupancy.state();
  const auto lock = detail::lock_cache(state.mutex);
  std::optional<detail::OccupancySnapshot>& cached = state.cached;
  const AllocationList& allocations = schedule.allocations;
  // Unlike refresh_occupancy, this needs the exact allocation count, so any growth also refills
  // the cache.
  const bool current = cached && cached->schedule == schedule.identity.id() &&
                       cached->placement_revision == allocations.placement_revision() &&
                       cached->tile_count == schedule.tile_count && cached->base == base && cached->limit == limit &&
                       cached->allocation_count == allocations.size();
  if (!current) {
    // The schedule keeps the same occupancy for its own questions: taking
    // its copy walks the appended allocations once for both.
    detail::read_program_occupancy(schedule, base, limit, [&](const std::vector<OccupiedList>& occupied) {
      // The callback writes the snapshot while the lock is still held.
      if (!cached) cached.emplace();
      cached->schedule = schedule.identity.id();
      cached->placement_revision = allocations.placement_revision();
      cached->allocation_count = allocations.size();
      cached->tile_count = schedule.tile_count;
      cached->base = base;
      cached->limit = limit;
      cached->occupied = occupied;
    });
  }
  // Returned by value, so the caller's lists stay valid after the lock is released.
  return cached->occupied;
}

}  // namespace vrk_compiler
