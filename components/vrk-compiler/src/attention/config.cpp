// The configuration check and the block-size choices of a flash attention.
#include "vrk_compiler/attention/config.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "vrk_base/fatal.hpp"
#include "vrk_compiler/memory.hpp"

namespace vrk_compiler::attention {

namespace {

// Rounds up; b must be non-zero. For example, ceil_div(100, 16) is 7.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Narrows a 64-bit byte count to 32 bits. A count above 4294967295 fails with a `Graph` error
// instead of wrapping.
CompileResult<std::uint32_t> checked_bytes(std::uint64_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return graph_error("attention buffer size overflow");
  return static_cast<std::uint32_t>(bytes);
}

// Key and value rows are stored padded to whole 16-row panels.
constexpr std::uint64_t padded_rows(std::uint64_t rows) { return ceil_div(rows, 16) * 16; }

}  // namespace

// The `attention_heads != 0` test comes before `hidden_size % attention_heads`, so the `&&` chain
// never divides by zero. A query length of 0 stands for the key length, and any other query length
// must be at least 6.
CompileResult<void> validate(const FlashAttentionConfig& config) {
  const bool accepted = config.batch_size != 0 && config.sequence_length != 0 &&
                        (config.query_sequence_length == 0 || config.query_sequence_length >= 6) &&
                        config.hidden_size != 0 && config.attention_heads != 0 && config.tile_count != 0 &&
                        config.hidden_size % config.attention_heads == 0 && config.data_base < config.data_limit &&
                        config.data_base % 8 == 0;
  if (!accepted) {
    return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  return {};
}

// Tries every requested row count and turns it into a block count. The tuples compare in order:
// fewest rows per worker in the largest block, then an even split, then fewest blocks. For
// example, with 100 rows, 4 heads, 40 tiles and 6 workers, 10 blocks of 10 rows (2 per worker,
// even) beat 9 blocks of up to 12 rows (2 per worker, uneven). The result is ceil(100 / 10) = 10.
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length, std::size_t head_count,
                                                     std::uint16_t tile_count, std::uint16_t worker_count) {
  VRK_ASSERT_MSG(worker_count != 0, "query rows are shared among at least one worker");
  // (rows per worker of the largest task, uneven split, blocks)
  using Key = std::tuple<std::uint64_t, bool, std::uint64_t>;
  std::optional<Key> best;
  for (std::uint32_t requested_rows = 1; requested_rows <= sequence_length; ++requested_rows) {
    const std::uint64_t blocks = ceil_div(sequence_length, requested_rows);
    // head_count x blocks <= tile_count, without forming a product that could wrap.
    if (head_count != 0 && blocks > tile_count / head_count) continue;
    const std::uint64_t maximum_rows = ceil_div(sequence_length, blocks);
    const Key key{ceil_div(maximum_rows, worker_count), sequence_length % blocks != 0, blocks};
    if (!best || key < *best) best = key;
  }
  // Nothing fits when the heads alone outnumber the tiles, or when the sequence is empty.
  if (!best) return std::nullopt;
  return static_cast<std::uint16_t>(ceil_div(sequence_length, std::get<2>(*best)));
}

// The cost is the padded rows worked plus 16 control rows per block and per exchange batch. For
// example, 100 rows in blocks of 30 with a padded dimension of 64 gives 4 blocks of 32 storage
// rows. If the window holds all four, that is one batch and a cost of 128 + 80 = 208.
KeyBlockCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                     std::uint16_t padded_dimension) {
  VRK_ASSERT_MSG(rows != 0, "a key block holds at least one row");
  const std::uint64_t blocks = ceil_div(sequence_length, rows);
  const std::uint64_t storage_rows = padded_rows(rows);
  const std::uint64_t pair_bytes = 2 * storage_rows * padded_dimension * 2;
  const std::uint64_t window = kExchangeWindowLimit - kExchangeWindowBase;
  VRK_ASSERT_MSG(pair_bytes != 0 && pair_bytes <= window, "a key block and its value block fit the exchange window");
  // As many key/value pairs as the window holds, but no more than there are blocks.
  const std::uint64_t blocks_per_exchange = std::min(window / pair_bytes, blocks);
  VRK_ASSERT_MSG(blocks_per_exchange <= std::numeric_limits<std::uint16_t>::max(),
                 "key blocks per exchange fit 16 bits");
  const std::uint64_t exchange_batches = ceil_div(blocks, blocks_per_exchange);
  const std::uint64_t padded_work_rows = blocks * storage_rows;
  const std::uint64_t control_rows = 16 * (blocks + exchange_batches);
  // At most 65535 blocks of at most 65536 padded rows, plus their control rows.
  return KeyBlockCost{static_cast<std::uint32_t>(padded_work_rows + control_rows),
                      static_cast<std::uint16_t>(blocks), rows};
}

// Keeps the first candidate that no later one is less than, by `KeyBlockCost`'s ordering.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                    std::uint16_t padded_dimension) {
  std::optional<KeyBlockCost> best;
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t pair_bytes = 2 * (padded_rows(rows) * padded_dimension * 2);
    // A row count whose pair overflows the window is skipped, since the cost function asserts that
    // the pair fits.
    if (pair_bytes > kExchangeWindowLimit - kExchangeWindowBase) continue;
    const KeyBlockCost cost =
        key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows), padded_dimension);
    if (!best || cost < *best) best = cost;
  }
  VRK_ASSERT_MSG(best.has_value(), "maximum key rows is non-zero");
  return best->rows;
}

// The first `total % parts` parts get one extra item. For example, 10 items in 3 parts give (start
// 0, length 4), (4, 3) and (7, 3).
PartitionRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  VRK_ASSERT_MSG(index < parts, "partition index below the part count");
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, larger);
  const std::uint32_t length = index < larger ? base + 1 : base;
  // Parts before `index` hold at most `total` items.
  return PartitionRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(length)};
}

// Two bytes per element, checked against 32 bits.
CompileResult<std::uint32_t> matrix_storage_bytes(std::uint16_t storage_rows, std::uint16_t padded_dimension) {
  return checked_bytes(std::uint64_t{storage_rows} * padded_dimension * 2);
}

CompileResult<std::uint32_t> key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) {
  return checked_bytes(padded_rows(rows) * padded_dimension * 2);
}

CompileResult<std::uint32_t> attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                                     std::uint16_t padded_head_dimension) {
  // Sized by the wider of the key block's columns and the padded head dimension.
  return checked_bytes(std::uint64_t{query_rows} * std::max(key_block_columns, padded_head_dimension) * 2);
}

}  // namespace vrk_compiler::attention
