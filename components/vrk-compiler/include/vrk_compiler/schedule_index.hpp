#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler {

struct Schedule;

// Queries over a schedule's allocations that go through the indexes its
// identity keeps instead of a pass over the whole list; each answers exactly
// as such a pass would. The indexes take in appended allocations as they
// come and rebuild after the changes the list's revisions report.

// The indices, ascending and each once, of the allocations of any of `tensors`.
std::vector<std::size_t> allocations_of_tensors(const Schedule& schedule, std::span<const TensorId> tensors);

// The indices, ascending, of the allocations whose lifetime ends after
// `phase` (open lifetimes among them).
std::vector<std::size_t> allocations_live_after(const Schedule& schedule, std::size_t phase);

// The indices, ascending, of the allocations with an open lifetime.
std::vector<std::size_t> allocations_with_open_lifetime(const Schedule& schedule);

// The indices, ascending, of allocations with an open lifetime: every one
// whose bytes lie inside a range of its tile in `ranges` (one list per tile,
// sorted and merged, for at most the schedule's `tile_count` tiles), beside
// possibly others.
std::vector<std::size_t> open_allocations_inside(const Schedule& schedule, std::span<const OccupiedList> ranges);

// The indices, ascending, of the allocations on `tile`.
std::vector<std::size_t> allocations_on_tile(const Schedule& schedule, std::uint16_t tile);

// Per tile (`schedule.tile_count` entries, in tile order), the bytes of the
// allocations whose address lies inside one of `arenas` and that are live at
// some phase before `phase`.
std::vector<std::uint64_t> bytes_in_arenas_live_before(const Schedule& schedule, std::span<const MemoryArena> arenas,
                                                       std::size_t phase);

}  // namespace vrk_compiler
