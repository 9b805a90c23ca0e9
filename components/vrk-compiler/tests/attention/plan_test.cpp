/*
 * Tests plan_flash_attention, which splits attention into query tasks and key/value blocks placed
 * on tiles, assigns SRAM addresses and tensor numbers, and builds a schedule. The schedule
 * alternates an exchange and a compute phase for each round of key blocks, then ends with a phase
 * that converts each task's accumulator to FP16. The large encoder configuration is planned once
 * per suite and checked for shape, addresses, staging and commands. Smaller configurations check
 * merge roles, local rounds, large and small variants and failures. Further tests compare
 * plan_flash_attention with detail::plan_flash_attention_afresh, including after an earlier plan
 * was changed and freed, and check allocate and fresh_tensor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <ranges>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "encoder_config.hpp"
#include "plan_stages.hpp"
#include "printers.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/attention/plan.hpp"

namespace vrk_compiler::attention {
namespace {

using testing::encoder_config;

// Start of the data window in encoder_config's plans: tile 0's first buffer lies here, and the
// busiest tiles end at kD + 37920.
constexpr std::uint32_t kD = 0x88000;

// Reports a failed plan as a test failure but still returns an empty plan, so the calling test
// keeps running instead of reading a missing value.
FlashAttentionPlan must_plan(const FlashAttentionConfig& config) {
  auto plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  return plan ? std::move(*plan) : FlashAttentionPlan{};
}

// Also matches tile and staging flag, since one tensor can have a home allocation on its own tile
// and staging allocations on others.
const Allocation* find_planned_allocation(const Schedule& s, TensorId tensor, std::uint16_t tile, bool staging) {
  for (const Allocation& a : s.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.kind.is_exchange_staging() == staging) return &a;
  }
  return nullptr;
}

// Keeps the phase's order, so indices into the result follow the order of that tile's commands.
std::vector<const KernelCommand*> commands_of_tile(const ComputePhase& phase, std::uint16_t tile) {
  std::vector<const KernelCommand*> out;
  for (const KernelCommand& c : phase.commands) {
    if (c.tile == tile) out.push_back(&c);
  }
  return out;
}

// The encoder's plan is large; it is built once for the suite.
class EncoderPlan : public ::testing::Test {
 protected:
  // Built with new here and deleted in TearDownTestSuite; tests read it only through plan().
  static void SetUpTestSuite() { plan_ = new FlashAttentionPlan(must_plan(encoder_config())); }
  static void TearDownTestSuite() {
    delete plan_;
    plan_ = nullptr;
  }
  static const FlashAttentionPlan& plan() { return *plan_; }

 private:
  static inline FlashAttentionPlan* plan_ = nullptr;
};

TEST_F(EncoderPlan, ShapeOfThePlan) {
  const FlashAttentionPlan& p = plan();
  EXPECT_EQ(p.head_dimension, 72);
  EXPECT_EQ(p.padded_head_dimension, 80);
  EXPECT_EQ(p.query_block_rows, 9);
  // 729 keys fall into 8 blocks: 92 rows for block 0 and 91 for each of the other seven, as 92 + 7
  // x 91 = 729.
  EXPECT_EQ(p.key_block_rows, 92);
  EXPECT_EQ(p.key_block_columns, 96);
  EXPECT_EQ(p.schedule.tile_count, 1472);
  // 16 heads x 81 tasks, since 729 query rows / 9 rows per task = 81.
  ASSERT_EQ(p.tasks.size(), 1296u);
  ASSERT_EQ(p.key_values.size(), 16u * 8);
  // One key block per round (a pair is 30720 bytes), 8 rounds and the final phase.
  ASSERT_EQ(p.schedule.phases.size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) {
    SCOPED_TRACE(i);
    // Even phases are exchanges, odd ones are the rounds' compute, and phase 16 is the final
    // compute; a compute phase's op id equals its index.
    const bool compute = i % 2 == 1 || i == 16;
    ASSERT_EQ(p.schedule.phases[i].is_compute(), compute);
    if (compute) {
      EXPECT_EQ(p.schedule.phases[i].compute()->op, OpId(i));
    }
  }
  // Task i sits on tile i. Task 100 belongs to head 1 (100 / 81) and covers rows 171..180, since
  // 100 mod 81 = 19 and 19 x 9 = 171.
  for (std::size_t i = 0; i < p.tasks.size(); ++i) {
    const AttentionTaskPlacement& t = p.tasks[i];
    ASSERT_EQ(t.tile, i);
    ASSERT_EQ(t.head, i / 81);
    ASSERT_EQ(t.query_row_start, (i % 81) * 9);
    ASSERT_EQ(t.query_rows, 9);
    // Five tensors per task from 0, in creation order.
    ASSERT_EQ(t.query, TensorId(5 * i));
    ASSERT_EQ(t.output, TensorId(5 * i + 4));
  }
  // Block k of head h on the head's k-th task tile; tensors after the tasks'.
  for (std::size_t i = 0; i < p.key_values.size(); ++i) {
    const AttentionKeyValuePlacement& kv = p.key_values[i];
    const std::size_t head = i / 8, block = i % 8;
    ASSERT_EQ(kv.head, head);
    // Block k of head h sits on tile 81h + k, so every block lives on a tile that also runs a
    // task.
    ASSERT_EQ(kv.tile, 81 * head + block);
    // For example, block 3 starts at row 92 + 2 x 91 = 274.
    ASSERT_EQ(kv.key_row_start, block == 0 ? 0 : 92 + (block - 1) * 91);
    ASSERT_EQ(kv.key_rows, block == 0 ? 92 : 91);
    ASSERT_EQ(kv.matrix_size, 15360u);  // 96 x 80 x 2
    // Key/value tensors come after the 5 x 1296 task tensors, key then value for each block.
    ASSERT_EQ(kv.key_tensor, TensorId(5 * 1296 + 2 * i));
    ASSERT_EQ(kv.value_tensor, TensorId(5 * 1296 + 2 * i + 1));
  }
  EXPECT_TRUE(p.schedule.validate_allocations().has_value());
}

TEST_F(EncoderPlan, TileZeroAddressesAndPeak) {
  const FlashAttentionPlan& p = plan();
  // Tile 0's buffers lie back to back from kD, and each trailing size is the gap to the next
  // address: 1440 + 2664 = 4104, + 1800 = 5904, + 1296 = 7200.
  const AttentionTaskPlacement& t = p.tasks[0];
  EXPECT_EQ(t.query_address, kD);                    // 9 x 80 x 2 = 1440 bytes
  EXPECT_EQ(t.accumulator_address, kD + 1440);       // 9 x 72 x 4 + 9 x 8 = 2664
  EXPECT_EQ(t.weights_address, kD + 4104);           // 9 x 96 x 2 + 72 = 1800
  EXPECT_EQ(t.output_address, kD + 5904);            // 9 x 72 x 2 = 1296
  EXPECT_EQ(t.scores_address, 0x80000u);             // 9 x 96 x 2 = 1728
  const AttentionKeyValuePlacement& kv = p.key_values[0];
  EXPECT_EQ(kv.tile, 0);
  EXPECT_EQ(kv.key_address, kD + 7200);
  EXPECT_EQ(kv.value_address, kD + 22560);  // + 15360
  // 37920 = 22560 + 15360, where tile 0's value buffer ends past kD.
  EXPECT_EQ(p.schedule.peak_sram.at(0), 37920u);
  // A tile with buffers of a task only, and one with a task and a block.
  EXPECT_EQ(p.schedule.peak_sram.at(8), 7200u);
  EXPECT_EQ(p.schedule.peak_sram.at(81 + 7), 37920u);
  // Only the 1296 task tiles get an entry; tiles 1296 to 1471 hold nothing.
  EXPECT_EQ(p.schedule.peak_sram.count(1296), 0u);
  EXPECT_EQ(p.schedule.peak_sram.size(), 1296u);

  struct Row {
    const char* name;
    TensorId tensor;
    std::uint32_t address, size;
    std::size_t from, until;
  };
  // from and until are phase indices: every buffer lives through all 17 phases except the output,
  // which only the final phase 16 writes.
  const Row rows[] = {
      {"query", t.query, kD, 1440, 0, 17},
      {"accumulator", t.accumulator, kD + 1440, 2664, 0, 17},
      {"scores", t.scores, 0x80000, 1728, 0, 17},
      {"weights", t.weights, kD + 4104, 1800, 0, 17},
      {"output", t.output, kD + 5904, 1296, 16, 17},
      {"key", kv.key_tensor, kD + 7200, 15360, 0, 17},
      {"value", kv.value_tensor, kD + 22560, 15360, 0, 17},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Allocation* a = find_planned_allocation(p.schedule, row.tensor, 0, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, (Allocation{row.tensor, 0, row.address, row.size, row.from, row.until, AllocationKind::home()}));
  }
}

TEST_F(EncoderPlan, RoundsStageRemoteBlocks) {
  const FlashAttentionPlan& p = plan();
  // Round 0: every head's block 0 is on the head's first task tile, so 16
  // tasks read it at home and 1280 receive a key and a value.
  const ExchangePhase& exchange = *p.schedule.phases[0].exchange();
  // Two transfers for each receiving task: 1296 tasks less the 16 that hold their head's block 0.
  ASSERT_EQ(exchange.transfers.size(), 2u * 1280);
  EXPECT_EQ(exchange.transfers[0], (Transfer{0, 1, p.key_values[0].key_tensor, 15360}));
  EXPECT_EQ(exchange.transfers[1], (Transfer{0, 1, p.key_values[0].value_tensor, 15360}));
  // Tile 0 reads block 0 in place, so it gets no staging allocation for it.
  EXPECT_EQ(find_planned_allocation(p.schedule, p.key_values[0].key_tensor, 0, true), nullptr);
  const Allocation* key = find_planned_allocation(p.schedule, p.key_values[0].key_tensor, 1, true);
  ASSERT_NE(key, nullptr);
  // Each round's staging starts at 0x50000 and lasts only from the exchange phase to its compute
  // phase.
  EXPECT_EQ(*key, (Allocation{p.key_values[0].key_tensor, 1, 0x50000, 15360, 0, 1,
                              AllocationKind::exchange_staging(0)}));
  const Allocation* value = find_planned_allocation(p.schedule, p.key_values[0].value_tensor, 1, true);
  ASSERT_NE(value, nullptr);
  // The value follows its key in the window.
  EXPECT_EQ(value->address, 0x50000u + 15360);
  // Round 3 (phases 6 and 7): head 2's block 3 lives on tile 162 + 3.
  const AttentionKeyValuePlacement& b23 = p.key_values[2 * 8 + 3];
  const Allocation* staged = find_planned_allocation(p.schedule, b23.key_tensor, 162, true);
  ASSERT_NE(staged, nullptr);
  // Tile 162 is head 2's first task tile; it stages the block for phases 6..7 only.
  EXPECT_EQ(*staged, (Allocation{b23.key_tensor, 162, 0x50000, 15360, 6, 7, AllocationKind::exchange_staging(6)}));
  // The tile that holds block 3 reads it at home and stages nothing.
  EXPECT_EQ(find_planned_allocation(p.schedule, b23.key_tensor, 165, true), nullptr);
}

TEST_F(EncoderPlan, CommandsOfTaskZero) {
  const FlashAttentionPlan& p = plan();
  const AttentionTaskPlacement& t = p.tasks[0];
  const AttentionKeyValuePlacement& b0 = p.key_values[0];
  // Round 0 runs four commands on tile 0: QK into scores, softmax into weights, PV back into the
  // scores buffer, and a merge into the FP32 accumulator.
  auto round0 = commands_of_tile(*p.schedule.phases[1].compute(), 0);
  ASSERT_EQ(round0.size(), 4u);
  // The PV and merge commands reuse this softmax metadata and change only the label.
  const std::map<std::string, std::string> softmax_metadata{
      {"label", "FlashAttention block softmax"},
      {"batch", "0"},
      {"head", "0"},
      {"sequence_length", "729"},
      {"head_dimension", "72"},
      {"query_row_start", "0"},
      {"query_rows", "9"},
      {"key_row_start", "0"},
      {"key_rows", "92"},
      {"causal", "false"}};
  auto with_label = [&](const char* label) {
    auto m = softmax_metadata;
    m["label"] = label;
    return m;
  };
  // QK and PV shapes use the padded 80 columns and the 96-column key block, while softmax and
  // merge use the real 92 key rows and 72 columns.
  const KernelCommand expected[] = {
      {0, t.scores, {t.query, b0.key_tensor}, {},
       SpecializationKey{"attention_qk_init_large_rows", {9, 80, 96}, 6,
                         "attention-qk-batch-0-head-0-queries-0-9-keys-0-92", 8},
       {{"label", "FlashAttention QK AMP"}, {"batch", "0"}, {"head", "0"}, {"query_rows", "9"}, {"key_rows", "92"}}},
      {0, t.weights, {t.scores, t.scores}, {},
       SpecializationKey{"attention_softmax_large_query_large_key_f16", {9, 92}, 6,
                         "attention-softmax-batch-0-head-0-queries-0-9-keys-0-92", 8},
       softmax_metadata},
      {0, t.scores, {t.weights, b0.value_tensor}, {},
       SpecializationKey{"attention_pv_init_large_rows", {9, 96, 80}, 6, "attention-pv-batch-0-head-0", 8},
       with_label("FlashAttention PV AMP")},
      {0, t.accumulator, {t.scores, t.weights}, {},
       SpecializationKey{"attention_merge_large_query_initial_block_f16", {9, 72}, 6,
                         "attention-merge-batch-0-head-0", 8},
       with_label("FlashAttention FP32 block merge")},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*round0[i], expected[i]);
  }

  // Blocks 1 to 7 hold 91 rows: "small" keys; the merge role runs to "final".
  const char* roles[] = {"initial", "middle", "middle", "middle", "middle", "middle", "middle", "final"};
  // Round r reads head 0's block r in compute phase 2r + 1; only block 0, with 92 rows, takes the
  // large-key softmax.
  for (std::size_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto commands = commands_of_tile(*p.schedule.phases[2 * round + 1].compute(), 0);
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[1]->specialization->operation.str(),
              fmt::format("attention_softmax_large_query_{}_key_f16", round == 0 ? "large" : "small"));
    EXPECT_EQ(commands[3]->specialization->operation.str(),
              fmt::format("attention_merge_large_query_{}_block_f16", roles[round]));
    EXPECT_EQ(commands[0]->inputs[1], p.key_values[round].key_tensor);
  }
  auto final_commands = commands_of_tile(*p.schedule.phases[16].compute(), 0);
  ASSERT_EQ(final_commands.size(), 1u);
  // 9 x 72 / 2 = 324 value pairs.
  EXPECT_EQ(*final_commands[0],
            (KernelCommand{0, t.output, {t.accumulator, t.query}, {324},
                           SpecializationKey{"attention_f32_to_f16", {9, 72}, 6, "batch-0-head-0-queries-0-9", 8},
                           {{"label", "Attention FP16 output"},
                            {"batch", "0"},
                            {"head", "0"},
                            {"query_row_start", "0"},
                            {"query_rows", "9"}}}));
  // Phase 16 holds one conversion command for each of the 1296 tasks.
  EXPECT_EQ(p.schedule.phases[16].compute()->commands.size(), 1296u);
}

// With one 12-row task per head only 16 tiles run tasks, so the 128 blocks go to tiles 0..127 in
// order instead of onto task tiles.
TEST(PlanFlashAttention, OneTaskPerHeadSpreadsBlocksOverAllTiles) {
  FlashAttentionConfig config = encoder_config();
  config.query_sequence_length = 12;
  config.query_block_rows = 12;
  FlashAttentionPlan p = must_plan(config);
  ASSERT_EQ(p.tasks.size(), 16u);
  for (std::size_t i = 0; i < p.key_values.size(); ++i) ASSERT_EQ(p.key_values[i].tile, i) << i;
  // Head 0's task reads block 0 at home and receives blocks 1 to 7.
  EXPECT_EQ(find_planned_allocation(p.schedule, p.key_values[0].key_tensor, 0, true), nullptr);
  for (std::size_t k = 1; k < 8; ++k) {
    EXPECT_NE(find_planned_allocation(p.schedule, p.key_values[k].key_tensor, 0, true), nullptr) << k;
  }

  // With 16 tiles the blocks wrap, and block i goes to tile i mod 16.
  config.tile_count = 16;
  p = must_plan(config);
  for (std::size_t i = 0; i < p.key_values.size(); ++i) ASSERT_EQ(p.key_values[i].tile, i % 16) << i;
  // Heads 0 and 2 share tiles 0 to 7.
  EXPECT_EQ(p.key_values[2 * 8].tile, 0);
  EXPECT_TRUE(p.schedule.validate_allocations().has_value());
}

// Two heads of 72 columns and 64 keys on 8 tiles, first with one key block and then with two.
TEST(PlanFlashAttention, MergeRolesAndRounds) {
  FlashAttentionConfig config = encoder_config();
  config.sequence_length = 64;
  config.attention_heads = 2;
  config.hidden_size = 144;
  config.tile_count = 8;
  // One block of 64 rows: a single round, "single" merge.
  FlashAttentionPlan single = must_plan(config);
  EXPECT_EQ(single.key_block_rows, 64);
  // Exchange, one round of compute, and the final phase.
  ASSERT_EQ(single.schedule.phases.size(), 3u);
  EXPECT_EQ(single.schedule.phases[1].compute()->commands[3].specialization->operation,
            "attention_merge_large_query_single_block_f16");

  // Two blocks of 32 rows: pairs of 10240 bytes share one round.
  config.key_block_rows = 32;
  FlashAttentionPlan two = must_plan(config);
  // Still three phases, because both blocks arrive in the same round.
  ASSERT_EQ(two.schedule.phases.size(), 3u);
  std::vector<std::string> merges;
  for (const KernelCommand& c : two.schedule.phases[1].compute()->commands) {
    // Tile 2 runs a head-0 task that holds neither block, so it merges both: initial and then
    // final, with no middle.
    if (c.tile == 2 && c.specialization->operation.view().starts_with("attention_merge_")) {
      merges.push_back(c.specialization->operation.str());
    }
  }
  EXPECT_EQ(merges, (std::vector<std::string>{"attention_merge_large_query_initial_block_f16",
                                              "attention_merge_large_query_final_block_f16"}));
  // Head 0's blocks go to its first two task tiles; the second block of a
  // round is staged after the first pair.
  const AttentionKeyValuePlacement& second = two.key_values[1];
  ASSERT_EQ(second.tile, 1);
  const Allocation* staged = find_planned_allocation(two.schedule, second.value_tensor, 2, true);
  ASSERT_NE(staged, nullptr);
  // Block 0's pair fills 10240 bytes from 0x50000, then block 1's 5120-byte key follows, so block
  // 1's value starts 15360 bytes in.
  EXPECT_EQ(staged->address, 0x50000u + 10240 + 5120);
  EXPECT_TRUE(two.schedule.validate_allocations().has_value());
}

TEST(PlanFlashAttention, LocalRoundsStillExchangeAndSizesNameLargeAndSmall) {
  // One tile holds the only task and all of its blocks.
  FlashAttentionConfig config = encoder_config();
  config.sequence_length = 100;
  config.hidden_size = 72;
  config.attention_heads = 1;
  config.tile_count = 1;
  config.query_block_rows = 100;
  config.key_block_rows = 48;  // 34, 33, 33 rows; pairs of 2 x 48 x 80 x 2 bytes: two per round
  FlashAttentionPlan p = must_plan(config);
  // Three blocks at two per round give two rounds: exchange, compute, exchange, compute and final.
  ASSERT_EQ(p.schedule.phases.size(), 5u);
  // Both exchanges stay empty because the one tile holds every block, yet the phases are still
  // emitted.
  EXPECT_TRUE(p.schedule.phases[0].exchange()->transfers.empty());
  EXPECT_TRUE(p.schedule.phases[2].exchange()->transfers.empty());
  const auto& round0 = p.schedule.phases[1].compute()->commands;
  // Two blocks of four commands each. Index 1 is block 0's softmax (34 rows, large), index 5 is
  // block 1's (33 rows, small), and index 7 is block 1's merge, the middle of three.
  ASSERT_EQ(round0.size(), 8u);
  EXPECT_EQ(round0[1].specialization->operation, "attention_softmax_large_query_large_key_f16");
  EXPECT_EQ(round0[5].specialization->operation, "attention_softmax_large_query_small_key_f16");
  EXPECT_EQ(round0[7].specialization->operation, "attention_merge_large_query_middle_block_f16");

  // 12 query rows in two tasks of 6 rows; 729 keys in 8 blocks of 92 and 91.
  FlashAttentionConfig map_head = encoder_config();
  map_head.query_sequence_length = 12;
  map_head.query_block_rows = 12;
  FlashAttentionPlan one_task = must_plan(map_head);
  ASSERT_EQ(one_task.tasks.size(), 16u);
  EXPECT_EQ(one_task.schedule.phases[1].compute()->commands[0].specialization->operation,
            "attention_qk_init_large_rows");
  // Uneven query blocks: the shorter task is "small".
  map_head.query_sequence_length = 13;
  map_head.query_block_rows = 7;
  FlashAttentionPlan uneven = must_plan(map_head);
  // 13 rows in blocks of 7 give tasks of 7 and 6 rows; the 6-row task on tile 1 takes the small
  // variants.
  ASSERT_EQ(uneven.tasks[1].query_rows, 6);
  auto commands = commands_of_tile(*uneven.schedule.phases[1].compute(), 1);
  EXPECT_EQ(commands[0]->specialization->operation, "attention_qk_init_small_rows");
  EXPECT_EQ(commands[3]->specialization->operation, "attention_merge_small_query_initial_block_f16");
}

TEST(PlanFlashAttention, Failures) {
  struct Row {
    const char* name;
    void (*mutate)(FlashAttentionConfig&);
    CompileError error;
  };
  // Each row changes one field of encoder_config and names the first check that rejects it.
  const Row rows[] = {
      {"blocking", [](FlashAttentionConfig& c) { c.tile_count = 15; },
       CompileError::graph("attention needs at least 16 tiles, one for each batch/head")},
      // 729 rows x 96 columns x 2 = 139968 bytes of scores.
      {"score block", [](FlashAttentionConfig& c) { c.query_block_rows = 729; },
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      // The busiest tiles end at D + 37920; tile 0 is the first of them.
      {"window one byte short", [](FlashAttentionConfig& c) { c.data_limit = kD + 37919; },
       CompileError::memory("attention data exhausts tile 0: 0x91420 exceeds 0x9141f")},
      {"cursor past 32 bits",
       [](FlashAttentionConfig& c) {
         // Only 0xFFF bytes remain below 2^32, fewer than a tile's buffers need, so the address
         // cursor itself overflows.
         c.data_base = 0xFFFFF000;
         c.data_limit = 0xFFFFFFFF;
       },
       CompileError::memory("attention allocation overflow")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlashAttentionConfig config = encoder_config();
    row.mutate(config);
    auto plan = plan_flash_attention(config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), row.error);
  }
}

// Two heads of 72 columns, 64 rows, 8 tiles: small enough to plan often.
FlashAttentionConfig small_config() {
  FlashAttentionConfig config = encoder_config();
  config.sequence_length = 64;
  config.attention_heads = 2;
  config.hidden_size = 144;
  config.tile_count = 8;
  return config;
}

// A configuration planned before is copied: every field of the configuration
// must tell it apart, a failure is never replaced by an earlier success, and
// the copy equals a plan made afresh.
TEST(PlanFlashAttention, RepeatedConfigurationsPlanAsAfresh) {
  struct Row {
    const char* name;
    void (*mutate)(FlashAttentionConfig&);
  };
  const Row rows[] = {
      {"base", [](FlashAttentionConfig&) {}},
      {"batch", [](FlashAttentionConfig& c) { c.batch_size = 2; }},
      {"query length", [](FlashAttentionConfig& c) { c.query_sequence_length = 12; }},
      {"key length", [](FlashAttentionConfig& c) { c.sequence_length = 100; }},
      {"hidden", [](FlashAttentionConfig& c) { c.hidden_size = 288; }},
      {"heads", [](FlashAttentionConfig& c) { c.attention_heads = 4; }},
      {"query block", [](FlashAttentionConfig& c) { c.query_block_rows = 16; }},
      {"key block", [](FlashAttentionConfig& c) { c.key_block_rows = 32; }},
      {"tiles", [](FlashAttentionConfig& c) { c.tile_count = 16; }},
      {"base address", [](FlashAttentionConfig& c) { c.data_base += 0x1000; }},
      // The base plan's busiest tile needs more than 0x100 bytes.
      {"limit too low", [](FlashAttentionConfig& c) { c.data_limit = c.data_base + 0x100; }},
      {"too few tiles", [](FlashAttentionConfig& c) { c.tile_count = 1; }},
  };
  // Pass 1 repeats every configuration that pass 0 already planned, failing ones included, with
  // the other rows interleaved between the repeats.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{} (pass {})", row.name, pass));
      FlashAttentionConfig config = small_config();
      row.mutate(config);
      const auto planned = plan_flash_attention(config);
      // The afresh planner is the reference: each result must match it, down to the error.
      const auto afresh = detail::plan_flash_attention_afresh(config);
      ASSERT_EQ(planned.has_value(), afresh.has_value());
      if (afresh) {
        EXPECT_EQ(*planned, *afresh);
      } else {
        EXPECT_EQ(planned.error(), afresh.error());
      }
    }
  }
}

// Composition renumbers a plan's tensors and moves its buffers, the
// executable empties its commands' texts and the fused add relabels them:
// none of it may reach a later plan of the same configuration, nor may a
// later plan depend on an earlier one staying alive.
TEST(PlanFlashAttention, ChangesToAPlanLeaveLaterPlansAlone) {
  const FlashAttentionConfig config = small_config();
  auto first = std::make_unique<FlashAttentionPlan>(must_plan(config));
  ASSERT_TRUE(remap_attention_tensors(*first, 1000).has_value());
  // Moves allocation 0 of the first plan to 0x90000.
  first->schedule.allocations.set_address(0, 0x90000);
  // Alternates from command to command between emptying the role and metadata and writing new
  // owned text, so both kinds of change are made.
  bool clear = false;
  for (Phase& phase : first->schedule.phases) {
    ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      // The key is copied, changed and stored back, replacing the command's specialization as a
      // whole.
      SpecializationKey key = command.specialization;
      if (clear) {
        key.role = KeyText();
        command.metadata.clear();
      } else {
        key.role = KeyText::owned("changed");
        command.metadata["label"] = "changed";
      }
      command.specialization = key;
      clear = !clear;
    }
  }
  // The first plan is freed before the second is made, and the second must still equal a fresh
  // plan.
  first.reset();

  const FlashAttentionPlan second = must_plan(config);
  const auto afresh = detail::plan_flash_attention_afresh(config);
  ASSERT_TRUE(afresh.has_value());
  EXPECT_EQ(second, *afresh);
}

TEST(AttentionAllocate, AlignsAndRefusesOverflow) {
  // Aligning 0x1001 up to 8 gives 0x1008, and the 16 bytes move the cursor to 0x1018.
  std::uint32_t cursor = 0x1001;
  EXPECT_EQ(allocate(cursor, 16, 8), 0x1008u);
  EXPECT_EQ(cursor, 0x1018u);
  // 0xFFFFFFE0 + 16 ends at 0xFFFFFFF0, still inside 32 bits.
  cursor = 0xFFFFFFE0;
  EXPECT_EQ(allocate(cursor, 16, 8), 0xFFFFFFE0u);
  EXPECT_EQ(cursor, 0xFFFFFFF0u);
  // Aligning 0xFFFFFFF9 up to 8 would pass 2^32, so the call fails and leaves the cursor as it
  // was.
  std::uint32_t full = 0xFFFFFFF9;
  EXPECT_EQ(allocate(full, 1, 8).error(), CompileError::memory("attention allocation overflow"));
  EXPECT_EQ(full, 0xFFFFFFF9u);
  // fresh_tensor returns the counter's current value and then increments the counter.
  std::size_t next = 7;
  EXPECT_EQ(fresh_tensor(next), TensorId(7));
  EXPECT_EQ(next, 8u);
}

}  // namespace
}  // namespace vrk_compiler::attention
