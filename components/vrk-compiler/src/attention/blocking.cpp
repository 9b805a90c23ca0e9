// The blocking of a flash attention: head padding, query rows per task and
// key rows per key block, checked against the tiles and the exchange limit.
#include "blocking.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vrk_base/try.hpp"

namespace vrk_compiler::attention {

namespace {

constexpr std::uint32_t ceil_div32(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

}  // namespace

CompileResult<FlashAttentionBlocking> block_flash_attention(const FlashAttentionConfig& config) {
  VRK_TRY(validate(config));

  FlashAttentionBlocking b;
  b.query_sequence_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  b.head_dimension = config.hidden_size / config.attention_heads;
  // The final conversion works on pairs of values.
  if (b.head_dimension % 2 != 0) return graph_error("FP16 attention finalization requires an even head dimension");
  b.head_count = std::size_t{config.batch_size} * config.attention_heads;

  std::uint16_t query_rows = config.query_block_rows;
  if (query_rows == 0) {
    auto chosen = select_query_block_rows(b.query_sequence_length, b.head_count, config.tile_count,
                                          kAttentionWorkerCount);
    if (!chosen) {
      return graph_error(fmt::format("attention needs at least {} tiles, one for each batch/head", b.head_count));
    }
    query_rows = *chosen;
  }
  b.query_block_rows = std::min(query_rows, b.query_sequence_length);
  b.query_blocks = static_cast<std::uint16_t>(ceil_div32(b.query_sequence_length, b.query_block_rows));
  b.task_count = std::size_t{b.query_blocks} * b.head_count;
  if (config.tile_count < b.task_count) {
    return graph_error(fmt::format(
        "attention needs {} query tasks but only {} tiles are available; increase query_block_rows", b.task_count,
        config.tile_count));
  }

  // A head dimension beyond 65520 has no 16-bit padded width; its key rows
  // would exceed the exchange limit by far.
  const std::uint32_t padded = ceil_div32(b.head_dimension, 16) * 16;
  if (padded > 0xFFFF) return graph_error("one attention key row exceeds the exchange limit");
  b.padded_head_dimension = static_cast<std::uint16_t>(padded);

  for (std::uint32_t r = 1; r <= config.sequence_length; ++r) {
    auto bytes = key_value_block_bytes(static_cast<std::uint16_t>(r), b.padded_head_dimension);
    if (!bytes || *bytes > kAttentionTransferLimit) break;
    b.maximum_key_rows = static_cast<std::uint16_t>(r);
  }
  if (b.maximum_key_rows == 0) return graph_error("one attention key row exceeds the exchange limit");

  std::uint16_t key_rows = config.key_block_rows;
  if (key_rows == 0) {
    key_rows = select_key_block_rows(config.sequence_length, b.maximum_key_rows, b.padded_head_dimension);
  }
  b.key_block_rows = std::min(key_rows, config.sequence_length);
  if (b.key_block_rows == 0 || b.key_block_rows > b.maximum_key_rows) {
    return graph_error(fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                                   b.maximum_key_rows, b.head_dimension));
  }
  b.key_blocks = static_cast<std::uint16_t>(ceil_div32(config.sequence_length, b.key_block_rows));
  // At most maximum_key_rows, whose padded blocks fit one transfer.
  b.key_block_columns = static_cast<std::uint16_t>(ceil_div32(b.key_block_rows, 16) * 16);
  return b;
}

}  // namespace vrk_compiler::attention
