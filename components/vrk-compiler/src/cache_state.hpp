#pragma once

// Internal state behind the caches that schedules and memory policies carry.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::detail {

// Takes a cache's lock. A lock that cannot be taken leaves the cache unusable
// and ends the process (there is no recovery).
std::unique_lock<std::mutex> lock_cache(std::mutex& mutex);

// Per tile, the indices of the schedule's allocations on it, in list order.
// Extended as allocations are appended; rebuilt when the list's tile revision
// moved (an allocation changed tile or left the list).
struct TileAllocationCache {
  std::mutex mutex;
  std::size_t counted = 0;
  std::uint64_t tile_revision = 0;
  std::vector<std::vector<std::size_t>> by_tile;

  // Brings the index up to date with `allocations`; the lock must be held.
  void update(const AllocationList& allocations);
};

// Whole-program occupancy of one schedule, clipped to one window.
struct OccupancySnapshot {
  std::uint64_t schedule = 0;
  std::uint64_t placement_revision = 0;
  std::size_t allocation_count = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::vector<OccupiedList> occupied;
};

struct OccupancyState {
  std::mutex mutex;
  std::optional<OccupancySnapshot> cached;
};

}  // namespace vrk_compiler::detail
