#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

// The rows per shard of a row-sharded FP16 tensor of `rows` x `columns` such
// that `copies` shard-sized regions fit side by side on each shard's tile in
// the arenas, given what the schedule occupies from the next operation's
// first compute phase on. Splits are balanced (shard i on tile i, the larger
// shards first) and tried from the fewest shards, at most `maximum_rows` rows
// each and at most the schedule's tile count of them; the first that fits
// gives its largest shard's rows. Absent when none fits or an input is 0 or
// empty. The schedule is not changed.
std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule,
                                                                        std::uint16_t rows, std::uint16_t columns,
                                                                        std::uint16_t maximum_rows,
                                                                        std::size_t copies,
                                                                        std::span<const MemoryArena> arenas);

}  // namespace vrk_compiler::rowwise
