#pragma once

#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

// destination += source, shard by shard and in place. Each destination shard
// takes the first source shard with its row_start and rows; a source on
// another tile is staged at 0x50000 of the destination's tile (at most 0x8000
// bytes). Appends an exchange phase (also without transfers) and a compute
// phase of one "add_f16" command per destination shard, in destination order,
// with inputs [destination, source] and output the destination: the SigLIP
// builders take that form off the schedule and fold it into the next
// LayerNorm. Returns `destination` unchanged. A failure appends no phase but
// leaves the staging allocations of earlier shards.
CompileResult<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source);

}  // namespace vrk_compiler::rowwise
