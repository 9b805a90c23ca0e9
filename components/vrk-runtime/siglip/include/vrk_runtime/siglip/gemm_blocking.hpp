#pragma once

// The blocking choices of the SigLIP GEMMs: the planner configuration of one
// GEMM, the output block width, a row block shared by two chained GEMMs and
// the staging bound of re-blocking rows between them. Pure arithmetic; none
// of these reads a schedule.

#include <cstdint>
#include <optional>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::siglip {

// The exchange staging window that one tile offers a re-blocking.
inline constexpr std::uint32_t kExchangeStagingWindowBytes = 32768;

// Copies the arguments into the like-named fields; checks nothing (the
// planner validates the configuration).
vrk_compiler::BlockedGemmConfig gemm_config_with_inner(std::uint16_t rows, std::uint16_t inner_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t inner_block_dimension,
                                                       std::uint16_t row_block_dimension, std::uint16_t tile_count,
                                                       std::uint32_t data_base, std::uint32_t data_limit,
                                                       vrk_compiler::GemmDataType data_type,
                                                       bool retain_profile_metadata);

// `gemm_config_with_inner` with output and inner blocks of 64 columns.
vrk_compiler::BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t columns,
                                            std::uint16_t row_block_dimension, std::uint16_t tile_count,
                                            std::uint32_t data_base, std::uint32_t data_limit,
                                            vrk_compiler::GemmDataType data_type, bool retain_profile_metadata);

// The output block width of a GEMM: `requested` when it is 32, 64 or 128,
// divides `columns` and lets one weight block fit one exchange transfer;
// with `requested` 0 the width of 32, 64 or 128 that needs no more waves than
// 64, preferring fewer waves and then more blocks among saturated block
// sets (64 when none is saturated). `row_block_rows` and `tile_count` must
// not be 0 (asserted).
Result<std::uint16_t> choose_gemm_output_block_columns(std::uint16_t rows, std::uint16_t row_block_rows,
                                                       std::uint16_t inner_block_columns, std::uint16_t columns,
                                                       std::uint16_t tile_count, vrk_compiler::GemmDataType data_type,
                                                       std::uint16_t requested);

// One row block for two chained GEMMs (the first's blocked output, after a
// GeLU, is the second's left operand): among the first GEMM's row-block
// candidates whose shard count the second also has and whose tallest shard
// fits one exchange transfer of the second's inner block, the one of the
// smallest summed cost (the smaller row block on ties). None when no
// candidate suits both. `second_inner_block` must not be 0 (asserted).
std::optional<std::uint16_t> choose_shared_gemm_row_block(
    std::uint16_t rows, std::uint16_t tile_count, std::uint16_t first_inner_dimension, std::uint16_t first_inner_block,
    std::uint16_t first_columns, std::uint16_t first_output_block, vrk_compiler::GemmDataType first_type,
    std::uint16_t second_inner_dimension, std::uint16_t second_inner_block, std::uint16_t second_columns,
    std::uint16_t second_output_block, vrk_compiler::GemmDataType second_type);

// Staging bytes per tile that re-blocking the first GEMM's row shards
// (`source_row_target`) into the second's (`destination_row_target`) needs,
// saturating at 0xFFFFFFFF. The row targets and `tile_count` must not be 0
// and `inner_block_columns` must be a non-zero multiple of 16 (asserted).
std::uint32_t a16_reblock_staging_upper_bound(std::uint16_t rows, std::uint16_t source_row_target,
                                              std::uint16_t destination_row_target,
                                              std::uint16_t inner_block_columns, std::uint16_t inner_dimension,
                                              std::uint16_t tile_count);

// Whether two chained GEMMs may keep their own row blocks: the staging that
// re-blocking between them needs (`a16_reblock_staging_upper_bound`, same
// arguments and assertions) fits one tile's exchange staging window,
// kExchangeStagingWindowBytes included.
bool a16_reblock_fits_staging_window(std::uint16_t rows, std::uint16_t source_row_target,
                                     std::uint16_t destination_row_target, std::uint16_t inner_block_columns,
                                     std::uint16_t inner_dimension, std::uint16_t tile_count);

}  // namespace vrk_runtime::siglip
