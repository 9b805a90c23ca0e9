#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vrk_compiler/error.hpp"

// The configuration of a flash attention and the pure functions that fix its
// blocking: query rows per task, key rows per key block, and the sizes of the
// buffers that the planner and the relocation of an appended plan share.
namespace vrk_compiler::attention {

// The largest single exchange transfer that a key or value block may need:
// 4148 words of 4 bytes (not 16384).
inline constexpr std::uint32_t kAttentionTransferLimit = 16592;
// The worker threads of a tile; every attention command runs on all of them.
inline constexpr std::uint16_t kAttentionWorkerCount = 6;

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;             // independent sequences
  std::uint16_t query_sequence_length = 0;  // query rows per sequence; 0: sequence_length
  std::uint16_t sequence_length = 0;        // key and value rows per sequence
  std::uint16_t hidden_size = 0;            // columns of Q, K and V: all heads side by side
  std::uint16_t attention_heads = 0;        // each head owns hidden_size / attention_heads columns
  std::uint16_t query_block_rows = 0;       // query rows per task; 0: select_query_block_rows
  std::uint16_t key_block_rows = 0;         // key rows per key block; 0: select_key_block_rows
  std::uint16_t tile_count = 0;             // one query task per tile at most
  std::uint32_t data_base = 0;              // start of the per-tile window of the plan's buffers
  std::uint32_t data_limit = 0;             // end (exclusive) of that window

  friend bool operator==(const FlashAttentionConfig&, const FlashAttentionConfig&) = default;
};

// Rejects zero dimensions, a query length of 1 to 5, heads that do not divide
// the hidden size and an empty or unaligned data window.
CompileResult<void> validate(const FlashAttentionConfig& config);

// The query rows per task that keep the largest task's rows per worker
// smallest, then divide the sequence evenly, then use the fewest tasks; empty
// when even one task per (sequence, head) needs more than `tile_count` tiles.
// `worker_count` must not be 0.
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length, std::size_t head_count,
                                                     std::uint16_t tile_count, std::uint16_t worker_count);

// The cost model of one sequence's keys cut into blocks of `rows` rows,
// compared as the tuple (cost, blocks, rows).
struct KeyBlockCost {
  std::uint32_t cost = 0;
  std::uint16_t blocks = 0;
  std::uint16_t rows = 0;

  friend constexpr auto operator<=>(const KeyBlockCost&, const KeyBlockCost&) = default;
};

// Charges every padded key row, and 16 rows per key block and per exchange
// round. Requires `rows` >= 1 and a key block with its value block that fits
// the exchange window together.
KeyBlockCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                     std::uint16_t padded_dimension);

// The cheapest key block rows from 1 to `maximum_rows` whose key and value
// blocks fit the exchange window together. `maximum_rows` must admit one.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                    std::uint16_t padded_dimension);

// Part `index` of `total` items cut into `parts` runs that differ by at most
// one item, the longer ones first. Requires index < parts.
struct PartitionRange {
  std::uint16_t start = 0;
  std::uint16_t length = 0;

  friend constexpr bool operator==(const PartitionRange&, const PartitionRange&) = default;
};
PartitionRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

// FP16 matrix sizes; a size beyond 32 bits fails with
// `Graph` "attention buffer size overflow".
// storage_rows x padded_dimension x 2.
CompileResult<std::uint32_t> matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension);
// One key or value block: its rows padded to a multiple of 16.
CompileResult<std::uint32_t> key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension);
// A task's score buffer: query_rows x max(key_block_columns, padded_head_dimension) x 2.
CompileResult<std::uint32_t> attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                                     std::uint16_t padded_head_dimension);

}  // namespace vrk_compiler::attention
