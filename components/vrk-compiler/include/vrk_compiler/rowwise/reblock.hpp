#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

// Turns C16 output blocks into the fewest row shards of at most
// `row_block_dimension` rows, balanced to within one row (the larger first),
// shard i on tile i, each an open home with all `columns` columns (a multiple
// of 64) placed low in the arenas. Every piece of a block that overlaps a
// shard's rows (a fragment) is copied by one single-worker
// "reblock_f16_c16_to_a16" command; fragments on other tiles are staged in
// the exchange window, in as many passes as the fullest tile needs. The
// fragments of each shard must cover its rows and columns exactly, from
// blocks on 16-column panels within `columns`. Nothing is rolled back on
// failure.
CompileResult<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

}  // namespace vrk_compiler::rowwise
