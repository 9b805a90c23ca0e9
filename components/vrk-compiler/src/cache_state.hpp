#pragma once

// Internal state behind the caches that schedules and memory policies carry.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::detail {

// Takes a cache's lock. A lock that cannot be taken leaves the cache unusable
// and ends the process (there is no recovery).
std::unique_lock<std::mutex> lock_cache(std::mutex& mutex);

// The indexes below hold list positions in 32 bits: they grow with the list,
// by hundreds of thousands of entries per full-size encoder layer, and fresh
// memory is what most of their upkeep costs. A list that reaches this many
// allocations ends the process.
inline constexpr std::size_t kIndexedAllocationLimit = std::numeric_limits<std::uint32_t>::max();
// Asserts that `allocations` stays below kIndexedAllocationLimit.
void check_indexed_size(const AllocationList& allocations);

// Per tile, the indices of the schedule's allocations on it, in list order,
// and per run of kBlock of them a phase no lifetime among them ends after: a
// question about later phases skips the run unread, and the runs it reads
// get the bound their lifetimes have now (ending lifetimes only lower it).
// Extended as allocations are appended; the runs from the lowest allocation
// whose lifetime came to end later lose their bound; rebuilt when the list's
// tile revision moved (an allocation changed tile or left the list).
struct TileAllocationCache {
  static constexpr std::size_t kBlock = 32;

  std::mutex mutex;
  std::size_t counted = 0;
  std::uint64_t tile_revision = 0;
  std::uint64_t lifetime_revision = 0;
  struct Tile {
    std::vector<std::uint32_t> entries;
    std::vector<std::size_t> latest_end;  // per run of kBlock entries
  };

  std::vector<Tile> by_tile;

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

// Brings `snapshot` up to date with `schedule` in its window: rebuilt when it
// belongs to another schedule or tile count or a counted allocation changed
// its placement, extended by the allocations appended since otherwise.
void refresh_occupancy(std::optional<OccupancySnapshot>& snapshot, const Schedule& schedule, std::uint32_t base,
                       std::uint32_t limit);

// Per tensor, the schedule's allocations of it, chained from the newest to
// the oldest. Extended as allocations are appended; rebuilt when the list's
// tensor revision moved (an allocation changed tensor or left the list).
struct TensorAllocationCache {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kNoLink = std::numeric_limits<std::uint32_t>::max();

  std::mutex mutex;
  std::size_t counted = 0;
  std::uint64_t tensor_revision = 0;
  // Newest allocation of each tensor: numbers below the dense bound by
  // position, the rest (and any number once placed there) in the map.
  std::vector<std::uint32_t> newest_dense;
  std::unordered_map<std::size_t, std::size_t> newest_sparse;
  std::size_t sparse_floor = kNone;  // the smallest number in the map, kNone when it is empty
  // Per allocation: the tensor's allocation before it, kNoLink for none; in
  // chunks of kChunk, so that growing never copies what is there or touches
  // the pages of a larger copy (fresh pages cost more than writing them).
  static constexpr std::size_t kChunkShift = 20;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;
  std::vector<std::vector<std::uint32_t>> previous;

  // Brings the index up to date with `allocations`; the lock must be held.
  void update(const AllocationList& allocations);
  // The newest allocation of `tensor`, kNone when it has none.
  std::size_t newest(TensorId tensor) const;
  // The allocation of the same tensor before allocation `index`, kNone when
  // it has none.
  std::size_t before(std::size_t index) const {
    const std::uint32_t link = previous[index >> kChunkShift][index & (kChunk - 1)];
    return link == kNoLink ? kNone : link;
  }
  // Records the link of the next allocation.
  void link_next(std::uint32_t link);
};

// The merged ranges of the whole-program allocations (live from phase 0
// with an open lifetime) in one window, per tile.
struct ResidentWindow {
  std::uint16_t tile_count = 0;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint64_t generation = 0;
  std::uint64_t tile_revision = 0;
  std::uint64_t placement_revision = 0;
  std::size_t counted = 0;  // entries of `resident` taken in
  std::vector<OccupiedList> occupied;
  bool holds_empty = false;  // an entry on the tiles has no bytes in the window
};

// The allocations that may still be live after phase `threshold`: every
// allocation whose lifetime ends after it is in `resident`, `open` or
// `closing` (each ascending), beside some that have ended since. Open
// lifetimes (every layer's resident data among them) are kept apart so that
// raising the threshold walks only the lifetimes that can end, and the
// whole-program ones apart again so that their merged ranges can be kept per
// window instead of merged anew for every question. Extended as allocations
// are appended; when the list's lifetime revision moved (a lifetime came to
// end later), found again from the lowest allocation whose lifetime did;
// rebuilt when a query asks about an earlier phase or an allocation left the
// list. Only a lifetime that came to end or to start earlier, or to start
// later, moves an entry out of `resident` or `open`: settling one reads
// nothing when none did since it was last settled, and only the entries
// that moved earlier when none started later and the allocation list still
// remembers them; otherwise it walks the whole list.
struct LateAllocationCache {
  static constexpr std::size_t kWindows = 4;

  // The list's earlier and start revisions when every entry of a list was
  // last known to belong there.
  struct Settled {
    std::uint64_t earlier_revision = 0;
    std::uint64_t start_revision = 0;

    static Settled of(const AllocationList& allocations) noexcept {
      return {allocations.earlier_revision(), allocations.start_revision()};
    }
    friend bool operator==(const Settled&, const Settled&) = default;
  };

  std::mutex mutex;
  bool built = false;
  std::size_t counted = 0;
  std::uint64_t lifetime_revision = 0;
  std::size_t threshold = 0;
  std::vector<std::uint32_t> resident;  // live from phase 0 and open when counted or settled
  std::vector<std::uint32_t> open;      // open when counted; some closed or whole-program since
  std::vector<std::uint32_t> closing;   // ending after the threshold when counted
  Settled resident_settled;
  Settled open_settled;
  // Moves whenever `resident` changes other than by appending.
  std::uint64_t generation = 0;
  std::vector<ResidentWindow> windows;  // most recently used first

  // Makes the lists hold every allocation live after `phase` and drops from
  // `closing` those that end by it; the lock must be held.
  void update(const AllocationList& allocations, std::size_t phase);
  // Moves the entries of `resident` and `open` whose lifetime has closed
  // since into `closing`, or drops them when they end by the threshold, and
  // the entries of either that belong to the other across; the lock must be
  // held.
  void settle_closed(const AllocationList& allocations);
  // The same for one of the lists: `resident` when `whole_program`, `open`
  // otherwise. Settling `open` alone leaves in `resident` every allocation
  // that is live from phase 0 with an open lifetime, beside some that no
  // longer are.
  void settle(const AllocationList& allocations, bool whole_program);
  // The merged ranges in [base, limit) of the entries of `resident` on the
  // first `tile_count` tiles, brought up to date; the lock must be held.
  const ResidentWindow& resident_occupancy(const AllocationList& allocations, std::uint16_t tile_count,
                                           std::uint32_t base, std::uint32_t limit);
};

// Per tile, the bytes of the allocations that start inside one set of arenas
// and are live at some phase, and the latest phase any of them starts at: a
// question about the phases before a later one is answered by the sum, any
// other by a pass over the tile's allocations. Extended as allocations are
// appended; rebuilt for other arenas or when the list's tile, placement or
// start revision moved. A lifetime that comes to start earlier (data made
// resident) leaves the latest start an upper bound, which keeps the answers
// right.
struct ArenaBytesCache {
  std::mutex mutex;
  bool built = false;
  std::vector<MemoryArena> arenas;
  std::size_t counted = 0;
  std::uint64_t tile_revision = 0;
  std::uint64_t placement_revision = 0;
  std::uint64_t start_revision = 0;
  // Per tile, up to the highest tile of a counted allocation.
  std::vector<std::uint64_t> bytes;
  std::vector<std::size_t> latest_start;

  // Brings the sums up to date with `allocations` in `arenas`; the lock must
  // be held.
  void update(const AllocationList& allocations, std::span<const MemoryArena> arenas);
};

// The whole-program occupancy of a schedule in the few windows asked for
// lately, each kept up to date as MemoryPolicy's own cache is.
struct ProgramOccupancyCache {
  static constexpr std::size_t kWindows = 4;

  std::mutex mutex;
  std::vector<std::optional<OccupancySnapshot>> windows;  // most recently used first
};

// Calls `read` with the whole-program occupancy of `schedule` in [base,
// limit), brought up to date, while its cache's lock is held.
template <class F>
void read_program_occupancy(const Schedule& schedule, std::uint32_t base, std::uint32_t limit, F&& read);

// Everything a schedule's identity keeps over its allocations.
struct ScheduleCaches {
  TileAllocationCache tiles;
  TensorAllocationCache tensors;
  LateAllocationCache late;
  ProgramOccupancyCache occupancy;
  ArenaBytesCache arena_bytes;
};

template <class F>
void read_program_occupancy(const Schedule& schedule, std::uint32_t base, std::uint32_t limit, F&& read) {
  ProgramOccupancyCache& cache = schedule.identity.caches().occupancy;
  const auto lock = lock_cache(cache.mutex);
  auto& windows = cache.windows;
  auto it = std::find_if(windows.begin(), windows.end(), [&](const std::optional<OccupancySnapshot>& w) {
    return w && w->base == base && w->limit == limit;
  });
  if (it == windows.end()) {
    if (windows.size() == ProgramOccupancyCache::kWindows) windows.pop_back();
    windows.emplace_back();
    it = windows.end() - 1;
  }
  std::rotate(windows.begin(), it, it + 1);
  refresh_occupancy(windows.front(), schedule, base, limit);
  std::forward<F>(read)(windows.front()->occupied);
}

}  // namespace vrk_compiler::detail
