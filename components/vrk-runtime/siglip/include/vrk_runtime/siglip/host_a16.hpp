#pragma once

// Host-supplied matrices placed in tile memory as A16 row shards, and the
// cutting of one projection's blocks out of a fused GEMM output.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/siglip/host_tensors.hpp"

namespace vrk_runtime::siglip {

// Places a `rows` x `columns` matrix (`values` row-major) that the host writes
// before every invocation: balanced row shards of at most
// `row_block_dimension` rows, each at the top of the free memory of the tile
// with the least whole-program resident data that has room (the lower tile on
// ties), allocated for the whole program, and its A16 bytes added to the
// per-invocation part of `host`. Appends no phase. Nothing changes when the
// arguments are refused; a later failure leaves what was placed.
Result<std::vector<vrk_compiler::rowwise::RowShardPlacement>> append_host_a16_matrix_in_arenas(
    vrk_compiler::Schedule& schedule, std::string_view name, std::span<const float> values, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_dimension, std::span<const vrk_compiler::MemoryArena> arenas,
    HostTensorSet& host);

// The same in the single arena [data_base, data_limit).
Result<std::vector<vrk_compiler::rowwise::RowShardPlacement>> append_host_a16_matrix(
    vrk_compiler::Schedule& schedule, std::string_view name, std::span<const float> values, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t row_block_dimension, std::uint32_t data_base, std::uint32_t data_limit,
    HostTensorSet& host);

// The blocks of projection `projection` (columns [projection x hidden,
// (projection + 1) x hidden)) of a fused GEMM output, in input order,
// renumbered as if that projection had been computed alone. A block is kept
// or dropped by its `column_start` alone.
std::vector<vrk_compiler::BlockPlacement> projection_blocks(std::span<const vrk_compiler::BlockPlacement> output,
                                                            std::uint16_t projection, std::uint16_t hidden);

}  // namespace vrk_runtime::siglip
