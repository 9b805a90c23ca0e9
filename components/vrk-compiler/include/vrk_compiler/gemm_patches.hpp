#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// Adds a bias row to a GEMM's FP16 C16 output blocks in place: one resident
// bias block per block column on the tile of that column's first output block
// (placed Low at 8-byte alignment in the arenas, in order), sent to every
// other tile holding a block of the column, and one exchange/compute phase
// pair of "add_bias_f16_c16" commands. Returns the bias blocks in
// block-column order for the caller to load. Output blocks of one block
// column must all have the owner's column count (a narrower bias would be
// read past its end). On a failure after the checks the bias homes and
// staging records appended so far stay and no phase is appended.
CompileResult<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                        std::span<const BlockPlacement> output,
                                                                        std::span<const MemoryArena> arenas);

// Writes each FP8 weight block's own scale into the second argument word of
// the "expand_f8_f143_to_f16" commands of phases [first, last) whose first
// input is the block, and into their "f143_scale" metadata when it is kept.
// Every listed block must be used; commands patched before a failure stay
// patched.
CompileResult<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t last,
                                                         std::span<const BlockPlacement> blocks,
                                                         std::span<const std::int8_t> scales);

// Writes input_scale + each block's scale (six-bit two's complement, -32..31)
// into the first argument word of the "gemm_f8_" commands of phases
// [first, last) whose second input is the block, with the "f143_input_scale"
// and "f143_weight_scale" metadata when it is kept.
CompileResult<void> set_native_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first,
                                                                std::size_t last, std::int8_t input_scale,
                                                                std::span<const BlockPlacement> blocks,
                                                                std::span<const std::int8_t> scales);

}  // namespace vrk_compiler
