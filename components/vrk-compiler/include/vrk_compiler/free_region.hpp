#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler {

struct Allocation;
struct Schedule;

// Sorts every list by start (then end) and merges overlapping or touching ranges.
void merge_occupied_intervals(std::vector<OccupiedList>& lists);

// Per tile (index = tile number), the merged ranges within [base, limit) of the
// allocations live during [live_from, live_until).
std::vector<OccupiedList> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                     std::uint16_t tile_count, std::size_t live_from,
                                                     std::size_t live_until, std::uint32_t base,
                                                     std::uint32_t limit);
// The same for the schedule's allocations on its `tile_count` tiles, through
// its indexes: the whole program ([0, open)) from its occupancy cache, a
// later range from the allocations that outlive `live_from`.
std::vector<OccupiedList> occupied_intervals_by_tile(const Schedule& schedule, std::size_t live_from,
                                                     std::size_t live_until, std::uint32_t base,
                                                     std::uint32_t limit);

// Address of a free `size`-byte region on `tile` among the allocations live
// during [live_from, live_until). The span form scans every allocation; the
// schedule form visits only the tile's own allocations through the schedule's
// per-tile index (extended as allocations are appended) and gives the same result.
CompileResult<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                              std::uint32_t size, std::size_t live_from,
                                              std::size_t live_until, const MemoryConstraint& constraint);
CompileResult<std::uint32_t> find_free_region(const Schedule& schedule, std::uint16_t tile, std::uint32_t size,
                                              std::size_t live_from, std::size_t live_until,
                                              const MemoryConstraint& constraint);

// As find_free_region, trying the arenas in list order. With a `subject`
// the failure carries the figures allocate_from_occupied_arenas gives it.
CompileResult<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                        std::uint16_t tile, std::uint32_t size,
                                                        std::size_t live_from, std::size_t live_until,
                                                        std::span<const MemoryArena> arenas,
                                                        std::uint32_t alignment, MemoryPlacement placement,
                                                        std::string_view subject = {});
CompileResult<std::uint32_t> find_free_region_in_arenas(const Schedule& schedule, std::uint16_t tile,
                                                        std::uint32_t size, std::size_t live_from,
                                                        std::size_t live_until, std::span<const MemoryArena> arenas,
                                                        std::uint32_t alignment, MemoryPlacement placement,
                                                        std::string_view subject = {});

// Places `size` bytes in one tile's occupied list (sorted, overlap-free, inside
// [base, limit)) and inserts the new range, unmerged. The constraint is the
// caller's contract: size > 0, power-of-two alignment.
CompileResult<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                                    const MemoryConstraint& constraint);

// As allocate_from_occupied, trying the arenas in list order; each arena sees
// only its part of the list. The list changes only on success. The failure
// reads "no arena can hold a {size}-byte SRAM allocation"; with a `subject`
// (what the bytes are for, "tensor 7") it also carries that subject, the
// tile and what each arena held as its `shortfall()`.
CompileResult<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                           std::span<const MemoryArena> arenas,
                                                           std::uint32_t alignment, MemoryPlacement placement,
                                                           std::string_view subject = {}, std::uint16_t tile = 0);

}  // namespace vrk_compiler
