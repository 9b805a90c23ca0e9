#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler {

// Largest panel height, row offset and copy count that the reblocking kernels'
// ten-bit argument fields hold.
inline constexpr std::uint16_t kReblockFieldLimit = 1024;

// Argument word of a reblocking kernel holding two ten-bit fields: `first` in
// bits 0 to 9, `second` in bits 10 to 19. Both must be below 1024.
CompileResult<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second);

// Count word of an A16 reblocking kernel: `copy_rows` (below 1024) in bits 0
// to 9, the low six bits of the input scale's two's-complement byte in bits 10
// to 15 (0 without a scale) and the panel count in bits 16 to 31: columns / 32
// with a scale (the 8-bit A32 layout), columns / 16 without (A16 panels). The
// hardware reads the scale as a six-bit exponent, so a scale outside -32..31
// is refused rather than truncated. The word may pass 20 bits (256 columns
// give 0x100000 + copy_rows); code generation handles such words, not this.
CompileResult<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                                    std::optional<std::int8_t> input_scale);

// Appends a whole GEMM whose left operand lies in SRAM as FP16 row shards (A16
// layout, every shard holding all `config.inner_dimension` columns): the GEMM
// is planned beside the schedule, every left block is filled from the pieces
// of the shards that cover its rows (viewed in place, staged through the
// exchange window when remote, copied, reblocked or quantised to 8 bits for
// F8F143 by device kernels, in as many exchange/compute passes as the windows
// need), and the GEMM's phases are spliced in behind. The input is only read.
// `rotations`, when given, chooses, keeps or replays the GEMM's tiles
// (plan_appended_blocked_gemm_with_memory_policy). On failure the passes
// appended so far stay in the schedule.
CompileResult<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input, BlockedGemmConfig config,
    const MemoryPolicy& memory, ResidentRotationRecord* rotations = nullptr);

// As above with the left operand as A16 blocks; a left block takes its rows
// from the blocks of its own column range and ignores the others.
CompileResult<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, BlockedGemmConfig config, const MemoryPolicy& memory,
    ResidentRotationRecord* rotations = nullptr);

}  // namespace vrk_compiler
