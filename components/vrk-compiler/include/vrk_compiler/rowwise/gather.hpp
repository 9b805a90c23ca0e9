#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/gemm_types.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

struct RowShardTransitionConfig {
  std::uint16_t columns = 0;     // every block row covers exactly these columns, a multiple of 16
  std::uint32_t data_base = 0;   // the new shards' SRAM window, a multiple of 8
  std::uint32_t data_limit = 0;  // exclusive, above data_base

  friend bool operator==(const RowShardTransitionConfig&, const RowShardTransitionConfig&) = default;
};

// Gathers C16 output blocks of a blocked GEMM into one A16 row shard per block
// row: block row i (in ascending block_row) becomes the shard on tile i, an
// open home in [data_base, data_limit). The blocks of a row must share
// row_start and rows and cover the columns without gap or overlap, each at
// block_column equal to its position in the row by column_start, and no
// later row may have more blocks than the first. Blocks travel to their
// shard's tile in passes of as many blocks per row as the exchange window
// holds; each block is rewritten into its columns of the shard by one
// "relayout_f16_c16_to_a16" command. Returns the shards in block-row order.
// A failure appends no phase but may leave earlier shards' homes.
CompileResult<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards(Schedule& schedule,
                                                                           std::span<const BlockPlacement> source,
                                                                           RowShardTransitionConfig config);

}  // namespace vrk_compiler::rowwise
