/*
 * Tests the flash-attention configuration helpers against an encoder-sized configuration of 729
 * rows, 16 heads, hidden size 1152 and 1472 tiles. `validate` must accept or reject single-field
 * mutations with one shared graph error, and `block_flash_attention` must derive block sizes or
 * fail in a fixed order of checks. The smaller helpers are pinned with worked numbers: query-row
 * selection, key-block cost and selection, balanced partitioning, and buffer-size formulas with
 * 32-bit overflow errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "blocking.hpp"
#include "encoder_config.hpp"
#include "printers.hpp"
#include "vrk_compiler/attention/config.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler::attention {
namespace {

using testing::encoder_config;
using vrk_testing::ErrorIs;

// The full message text that `ErrorIs` compares in FailuresInOrder; the validate test builds the
// same error from the bare sentence through `CompileError::graph`.
constexpr const char* kInvalid =
    "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory";

// Each row applies one mutation to the baseline. Query lengths 1 and 5 are rejected but 6 and a
// key length of 1 pass. Heads of 17 do not divide 1152. Only a misaligned base fails: lowering the
// limit by one byte still passes.
TEST(FlashAttentionValidate, MutationsOfAValidConfiguration) {
  struct Row {
    const char* name;
    void (*mutate)(FlashAttentionConfig&);
    bool accepted;
  };
  const Row rows[] = {
      {"baseline", [](FlashAttentionConfig&) {}, true},
      {"batch 0", [](FlashAttentionConfig& c) { c.batch_size = 0; }, false},
      {"sequence 0", [](FlashAttentionConfig& c) { c.sequence_length = 0; }, false},
      {"query length 5", [](FlashAttentionConfig& c) { c.query_sequence_length = 5; }, false},
      {"query length 1", [](FlashAttentionConfig& c) { c.query_sequence_length = 1; }, false},
      {"query length 6", [](FlashAttentionConfig& c) { c.query_sequence_length = 6; }, true},
      {"key length 1", [](FlashAttentionConfig& c) { c.sequence_length = 1; }, true},
      {"hidden 0", [](FlashAttentionConfig& c) { c.hidden_size = 0; }, false},
      {"heads 0", [](FlashAttentionConfig& c) { c.attention_heads = 0; }, false},
      {"tiles 0", [](FlashAttentionConfig& c) { c.tile_count = 0; }, false},
      {"heads do not divide", [](FlashAttentionConfig& c) { c.attention_heads = 17; }, false},
      {"base = limit", [](FlashAttentionConfig& c) { c.data_limit = c.data_base; }, false},
      {"base above limit", [](FlashAttentionConfig& c) { c.data_limit = c.data_base - 8; }, false},
      {"base unaligned", [](FlashAttentionConfig& c) { c.data_base += 4; }, false},
      {"limit unaligned", [](FlashAttentionConfig& c) { c.data_limit -= 1; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh baseline per row keeps mutations from earlier rows from leaking into later ones.
    FlashAttentionConfig config = encoder_config();
    row.mutate(config);
    auto result = validate(config);
    if (row.accepted) {
      EXPECT_TRUE(result.has_value());
    } else {
      // ASSERT, not EXPECT, so `error()` is never read from a result that holds a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph(
                                    "flash attention requires non-zero dimensions, integral heads, and aligned memory"));
    }
  }
}

// A query length of 0 in the config yields 729, the key length. Head dimension 1152 / 16 = 72,
// padded to 80 as a multiple of 16. 81 blocks of 9 rows cover 729, and 16 heads x 81 = 1296 tasks
// fit in 1472 tiles.
TEST(FlashAttentionBlocking, EncoderShape) {
  auto b = block_flash_attention(encoder_config());
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->query_sequence_length, 729);
  EXPECT_EQ(b->head_dimension, 72);
  EXPECT_EQ(b->head_count, 16u);
  EXPECT_EQ(b->query_block_rows, 9);
  EXPECT_EQ(b->query_blocks, 81);
  EXPECT_EQ(b->task_count, 1296u);
  EXPECT_EQ(b->padded_head_dimension, 80);
  // 96 padded rows x 80 columns x 2 = 15360 <= 16592; 97 rows pad to 112 (17920).
  EXPECT_EQ(b->maximum_key_rows, 96);
  // 92 rows rather than the maximum of 96: 8 blocks cover 729 (8 x 92 = 736), and ties in cost
  // favour fewer rows. Each block pads to 96 key columns.
  EXPECT_EQ(b->key_block_rows, 92);
  EXPECT_EQ(b->key_blocks, 8);
  EXPECT_EQ(b->key_block_columns, 96);
}

// Configured rows of 1000 are lowered to the 729-row length. Configured key rows of 50 give 15
// blocks, since 15 x 50 = 750 >= 729. With 16 tiles and 16 heads, each head keeps a single block
// of all 729 rows.
TEST(FlashAttentionBlocking, ChosenRowCounts) {
  struct Row {
    const char* name;
    FlashAttentionConfig config;
    std::uint16_t query_block_rows, query_blocks, key_block_rows, key_blocks;
  };
  FlashAttentionConfig batch2 = encoder_config();
  batch2.batch_size = 2;
  FlashAttentionConfig batch4 = encoder_config();
  batch4.batch_size = 4;
  FlashAttentionConfig map_head = encoder_config();
  map_head.query_sequence_length = 12;
  FlashAttentionConfig sixteen_tiles = encoder_config();
  sixteen_tiles.tile_count = 16;
  FlashAttentionConfig configured = encoder_config();
  configured.query_block_rows = 1000;  // lowered to the query length
  configured.key_block_rows = 50;
  const Row rows[] = {
      // 41 blocks: 18 rows, 3 per worker; no divisor of 729 lies in 41..46.
      {"batch 2", batch2, 18, 41, 92, 8},
      // 21 blocks of at most 35 rows; 22 and 23 blocks also need 6 rows per worker.
      {"batch 4", batch4, 35, 21, 92, 8},
      {"12 queries", map_head, 6, 2, 92, 8},
      {"16 tiles", sixteen_tiles, 729, 1, 92, 8},
      {"configured", configured, 729, 1, 50, 15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto b = block_flash_attention(row.config);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->query_block_rows, row.query_block_rows);
    EXPECT_EQ(b->query_blocks, row.query_blocks);
    EXPECT_EQ(b->key_block_rows, row.key_block_rows);
    EXPECT_EQ(b->key_blocks, row.key_blocks);
  }
}

// Hidden size equals the head dimension because there is a single head. Worked: P 64 gives 16592 /
// 128 = 129, rounded down to 128. P 2 pads to 16, and 16592 / 32 = 518 rounds down to 512.
TEST(FlashAttentionBlocking, MaximumKeyRowsFollowThePaddedHeadDimension) {
  struct Row {
    const char* name;
    std::uint16_t head_dimension, padded, maximum_key_rows;
  };
  // 16592 / (P x 2) rows, rounded down to a multiple of 16.
  const Row rows[] = {{"64", 64, 64, 128}, {"72", 72, 80, 96}, {"512", 512, 512, 16}, {"2", 2, 16, 512}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlashAttentionConfig config = encoder_config();
    config.hidden_size = row.head_dimension;
    config.attention_heads = 1;
    auto b = block_flash_attention(config);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->padded_head_dimension, row.padded);
    EXPECT_EQ(b->maximum_key_rows, row.maximum_key_rows);
  }
}

// Each row breaks one check while the earlier checks still pass, so the message shows which check
// comes first.
TEST(FlashAttentionBlocking, FailuresInOrder) {
  struct Row {
    const char* name;
    void (*mutate)(FlashAttentionConfig&);
    std::string message;
  };
  const Row rows[] = {
      {"invalid", [](FlashAttentionConfig& c) { c.tile_count = 0; }, kInvalid},
      {"odd head dimension",
       [](FlashAttentionConfig& c) {
         // 1150 / 2 heads = 575 columns per head, which is odd.
         c.hidden_size = 1150;
         c.attention_heads = 2;
       },
       "invalid graph: FP16 attention finalization requires an even head dimension"},
      {"15 tiles", [](FlashAttentionConfig& c) { c.tile_count = 15; },
       "invalid graph: attention needs at least 16 tiles, one for each batch/head"},
      {"configured rows never lowered", [](FlashAttentionConfig& c) { c.query_block_rows = 1; },
       "invalid graph: attention needs 11664 query tasks but only 1472 tiles are available; increase "
       "query_block_rows"},
      {"padded 528",
       [](FlashAttentionConfig& c) {
         c.hidden_size = 528;
         c.attention_heads = 1;
       },
       "invalid graph: one attention key row exceeds the exchange limit"},
      // 65522 columns have no padded width in 16 bits.
      {"head dimension beyond 65520",
       [](FlashAttentionConfig& c) {
         c.hidden_size = 65522;
         c.attention_heads = 1;
       },
       "invalid graph: one attention key row exceeds the exchange limit"},
      {"200 key rows", [](FlashAttentionConfig& c) { c.key_block_rows = 200; },
       "invalid graph: attention key blocks may contain at most 96 rows for head dimension 72"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlashAttentionConfig config = encoder_config();
    row.mutate(config);
    auto b = block_flash_attention(config);
    ASSERT_FALSE(b.has_value());
    EXPECT_THAT(b, ErrorIs(row.message));
  }
}

// Arguments are length, heads, tiles, then 6. With 16 tiles and 16 heads each head keeps all 729
// rows; 15 tiles cannot host 16 heads. With 1472 tiles, 81 blocks of 9 rows give 16 x 81 = 1296
// tasks.
TEST(SelectQueryBlockRows, EmptyExactlyWhenHeadsOutnumberTiles) {
  EXPECT_EQ(select_query_block_rows(729, 16, 16, 6), std::optional<std::uint16_t>(729));
  EXPECT_EQ(select_query_block_rows(729, 16, 15, 6), std::nullopt);
  EXPECT_EQ(select_query_block_rows(729, 16, 1472, 6), std::optional<std::uint16_t>(9));
  // 92 blocks would need 8 rows; the even split of 81 blocks of 9 wins.
  EXPECT_EQ(select_query_block_rows(729, 1, 92, 6), std::optional<std::uint16_t>(9));
  // A product of head count and blocks beyond the machine word never passes.
  EXPECT_EQ(select_query_block_rows(729, SIZE_MAX, 1472, 6), std::nullopt);
}

// A cost compares as {cost, blocks, rows}, and at equal cost and blocks the smaller row count
// sorts first. The 92-row cost of 1024 is 8 blocks x 96 padded rows (768) plus 16 x (8 + 8) = 256.
TEST(KeyBlockScheduleCost, EncoderCandidates) {
  // 92 rows: 8 blocks of 96 padded rows (768), one block per round: 16 x (8 + 8) = 256.
  EXPECT_EQ(key_block_schedule_cost(729, 92, 80), (KeyBlockCost{1024, 8, 92}));
  // 93 to 96 rows cost the same with the same block count and lose on rows.
  for (std::uint16_t rows = 93; rows <= 96; ++rows) {
    SCOPED_TRACE(rows);
    // Rows 93 to 96 all need 8 blocks padded to 96 rows, so only the row field differs.
    EXPECT_EQ(key_block_schedule_cost(729, rows, 80), (KeyBlockCost{1024, 8, rows}));
  }
  // 91 rows: 9 blocks x 96 = 864, 16 x (9 + 9) = 288.
  EXPECT_EQ(key_block_schedule_cost(729, 91, 80), (KeyBlockCost{1152, 9, 91}));
  // 32 rows at P 80: pairs of 10240 bytes, three per round; 23 blocks in 8 rounds.
  EXPECT_EQ(key_block_schedule_cost(729, 32, 80), (KeyBlockCost{23 * 32 + 16 * (23 + 8), 23, 32}));
  EXPECT_LT((KeyBlockCost{1024, 8, 92}), (KeyBlockCost{1024, 8, 93}));
  // The cheapest cost of 1024 is shared by rows 92 through 96, and the fewest rows wins.
  EXPECT_EQ(select_key_block_rows(729, 96, 80), 92);
}

// Returns {start, length} for a given part. The remainder goes to the earliest parts: 10 over 3
// gives lengths 4, 3 and 3, starting at 0, 4 and 7.
TEST(BalancedPartition, LongerPartsFirst) {
  EXPECT_EQ(balanced_partition(10, 3, 0), (PartitionRange{0, 4}));
  EXPECT_EQ(balanced_partition(10, 3, 1), (PartitionRange{4, 3}));
  EXPECT_EQ(balanced_partition(10, 3, 2), (PartitionRange{7, 3}));
  // The encoder's key blocks: 92, then seven of 91.
  EXPECT_EQ(balanced_partition(729, 8, 0), (PartitionRange{0, 92}));
  EXPECT_EQ(balanced_partition(729, 8, 1), (PartitionRange{92, 91}));
  // Part 7 of 729 starts at 92 + 6 x 91 = 638.
  EXPECT_EQ(balanced_partition(729, 8, 7), (PartitionRange{638, 91}));
  // Extreme 16-bit inputs still give a length of 1 for the last part, with no wraparound.
  EXPECT_EQ(balanced_partition(65535, 65535, 65534), (PartitionRange{65534, 1}));
}

// Sizes are rows x columns x 2 bytes, and key/value blocks pad rows to 16. 92 rows pad to 96 (96 x
// 80 x 2 = 15360); 97 rows pad to 112 (17920).
TEST(AttentionSizes, FormulasAndOverflow) {
  EXPECT_EQ(matrix_storage_bytes(96, 80), 15360u);
  EXPECT_EQ(key_value_block_bytes(92, 80), 15360u);
  EXPECT_EQ(key_value_block_bytes(97, 80), 17920u);
  EXPECT_EQ(key_value_block_bytes(16, 512), 16384u);
  EXPECT_EQ(attention_scratch_bytes(9, 96, 80), 1728u);
  EXPECT_EQ(attention_scratch_bytes(9, 16, 80), 1440u);
  const CompileError overflow = CompileError::graph("attention buffer size overflow");
  // 65535 x 65535 x 2 exceeds 32 bits, so it returns the graph overflow error instead of a wrapped
  // size.
  EXPECT_EQ(matrix_storage_bytes(65535, 65535).error(), overflow);
  // 65535 rows pad to 65536, beyond 16 bits but not beyond the byte count.
  EXPECT_EQ(key_value_block_bytes(65535, 16), 65536u * 16 * 2);
  EXPECT_EQ(key_value_block_bytes(65535, 65535).error(), overflow);
  EXPECT_EQ(attention_scratch_bytes(65535, 1, 65535).error(), overflow);
}

}  // namespace
}  // namespace vrk_compiler::attention
