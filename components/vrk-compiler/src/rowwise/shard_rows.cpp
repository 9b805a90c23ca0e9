// The row-shard size search: balanced splits from the fewest shards up, each
// tried against a private copy of the tiles' occupied memory.

#include "vrk_compiler/rowwise/shard_rows.hpp"

#include <algorithm>
#include <limits>

#include "common.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_types.hpp"

namespace vrk_compiler::rowwise {

namespace {

// Whether `copies` regions of `bytes` fit one after another in the list.
bool copies_fit(OccupiedList& occupied, std::uint64_t bytes, std::size_t copies, std::span<const MemoryArena> arenas,
                std::uint64_t arena_bytes) {
  // The allocator takes a 32-bit size, so a larger region could not be requested.
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return false;
  // More bytes than all arenas together can never fit; this bounds the loop.
  if (copies > arena_bytes / std::max<std::uint64_t>(bytes, 1)) return false;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    // Each success takes space out of `occupied`, so the next copy must fit beside the earlier
    // ones. For this reason the caller passes in a throwaway copy.
    if (!allocate_from_occupied_arenas(occupied, static_cast<std::uint32_t>(bytes), arenas, 8, MemoryPlacement::Low)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule,
                                                                        std::uint16_t rows, std::uint16_t columns,
                                                                        std::uint16_t maximum_rows,
                                                                        std::size_t copies,
                                                                        std::span<const MemoryArena> arenas) {
  // Any zero size, zero count or empty arena list gives no answer.
  if (rows == 0 || columns == 0 || maximum_rows == 0 || copies == 0 || arenas.empty()) return std::nullopt;
  // Occupancy is counted from the phase after the next one appended, onward without end.
  const std::size_t first_compute_phase = schedule.phases.size() + 1;
  const auto [data_base, data_limit] = detail::arena_bounds(arenas);
  const std::vector<OccupiedList> occupied = occupied_intervals_by_tile(schedule, first_compute_phase, kOpenLifetime, data_base, data_limit);
  std::uint64_t arena_bytes = 0;
  // Arenas whose limit is not above their base add nothing to the total.
  for (const MemoryArena& arena : arenas) arena_bytes += arena.limit > arena.base ? arena.limit - arena.base : 0;

  std::optional<std::uint16_t> previous_grid;
  // The search runs from the largest allowed target downward, so the first split that fits uses
  // the fewest shards. A target that gives more shards than tiles, or the same shard count as the
  // previous target tried, is skipped.
  for (std::uint16_t target_rows = std::min(maximum_rows, rows); target_rows >= 1; --target_rows) {
    const BalancedRowSplit split = BalancedRowSplit::of(rows, target_rows);
    if (split.shard_count > schedule.tile_count || split.shard_count == previous_grid) continue;
    previous_grid = split.shard_count;

    bool fits = true;
    for (std::uint16_t shard = 0; shard < split.shard_count && fits; ++shard) {
      // Shard `shard` is tried against tile `shard`'s occupancy. A fresh copy keeps trial
      // allocations from carrying over to other shards or targets.
      OccupiedList candidate = occupied[shard];
      // Each fp16 copy needs rows × columns × 2 bytes, for example 5 rows × 64 columns = 640
      // bytes.
      fits = copies_fit(candidate, std::uint64_t{split.shard_rows(shard)} * columns * 2, copies, arenas, arena_bytes);
    }
    // The result is the row count of the largest shard, which is one more than the base when some
    // shards are larger.
    if (fits) return split.larger_row_shards != 0 ? split.base_rows + 1 : split.base_rows;
  }
  return std::nullopt;
}

}  // namespace vrk_compiler::rowwise
