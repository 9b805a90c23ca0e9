#pragma once

#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

// GeLU of every C16 output block of a blocked GEMM into a new A16 block of
// the same geometry on the same tile (placed low in the arenas, an open
// home). Nothing moves between tiles: one compute phase of one
// "gelu_f16_c16_to_a16" command per block. Returns the new blocks in source
// order. A block that does not fit leaves the homes placed before it and no
// phase.
CompileResult<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas);

}  // namespace vrk_compiler::rowwise
