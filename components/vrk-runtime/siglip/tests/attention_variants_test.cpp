/*
 * Tests the SigLIP attention kernel variants. A flash-attention plan is reduced to the smallest
 * and largest query and key block rows, which give a suffix text. Count-dependent kernel commands
 * in a schedule are renamed with that suffix, and several plans can be consolidated into one
 * shared domain whose row roles every command is renamed to. The blocking can also be logged. The
 * helpers build plans from per-task query rows and per-block key rows, build compute phases from
 * operation names, and read the names back so that a whole schedule compares as nested lists.
 */
#include "vrk_runtime/siglip/attention_variants.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::siglip {
namespace {

using vrk_compiler::ComputePhase;
using vrk_compiler::ExchangePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::Phase;
using vrk_compiler::Schedule;
using vrk_compiler::attention::AttentionKeyValuePlacement;
using vrk_compiler::attention::AttentionTaskPlacement;
using vrk_compiler::attention::FlashAttentionPlan;
using vrk_testing::ErrorIs;

// Each entry of query_rows becomes one task and each entry of key_rows one key-value block, so the
// variant's extremes come straight from these lists. The block dimensions are fixed and only show
// up in the logged line.
FlashAttentionPlan plan_with(std::vector<std::uint16_t> query_rows, std::vector<std::uint16_t> key_rows) {
  FlashAttentionPlan plan;
  for (auto rows : query_rows) {
    AttentionTaskPlacement task;
    task.query_rows = rows;
    plan.tasks.push_back(task);
  }
  for (auto rows : key_rows) {
    AttentionKeyValuePlacement block;
    block.key_rows = rows;
    plan.key_values.push_back(block);
  }
  plan.query_block_rows = 61;
  plan.key_block_rows = 64;
  plan.key_block_columns = 64;
  return plan;
}

// Only the operation text of each key is set; shape, workers and role stay default, so renaming is
// checked on names alone.
Phase compute(std::vector<std::string> operations) {
  ComputePhase phase;
  for (auto& operation : operations) {
    KernelCommand command;
    command.specialization = vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText(std::move(operation))};
    phase.commands.push_back(std::move(command));
  }
  return Phase(std::move(phase));
}

// A phase that is not a compute phase still adds an empty list, so exchange phases keep their
// index in the comparison.
std::vector<std::vector<std::string>> names(const Schedule& schedule) {
  std::vector<std::vector<std::string>> out;
  for (const auto& phase : schedule.phases) {
    std::vector<std::string> phase_names;
    if (const auto* c = phase.compute())
      for (const auto& command : c->commands) phase_names.push_back(command.specialization->operation.str());
    out.push_back(phase_names);
  }
  return out;
}

TEST(AttentionKernelVariantTest, ExtremesOfThePlanAndSuffix) {
  const auto map = attention_kernel_variant(plan_with({12, 12, 12}, {64, 64}));
  // The fields are the smallest and largest query rows, then the smallest and largest key rows.
  // For example, query rows {61, 60, 61} give 60 and 61, and key rows {64, 25, 64} give 25 and 64.
  EXPECT_EQ(map, (AttentionKernelVariant{12, 12, 64, 64}));
  EXPECT_EQ(map.suffix(), "q12_12_k64_64");
  EXPECT_EQ(attention_kernel_variant(plan_with({61, 60, 61}, {64, 25, 64})), (AttentionKernelVariant{60, 61, 25, 64}));
  EXPECT_EQ((AttentionKernelVariant{60, 61, 64, 64}).suffix(), "q60_61_k64_64");
  // A plan with no tasks stops the program with exit code 101 instead of returning an error.
  EXPECT_EXIT(attention_kernel_variant(plan_with({}, {64})), ::testing::ExitedWithCode(101), "at least one task");
}

TEST(AttentionKernelVariantTest, SpecializeRenamesCountDependentCommandsFromThePhaseStart) {
  Schedule s;
  s.phases = {compute({"attention_qk_init_small_rows"}), Phase(ExchangePhase{}),
              compute({"attention_pack_query_f16", "attention_qk_init_large_rows", "attention_pv_init_small_rows"}),
              compute({"attention_softmax_large_query_small_key_f16", "attention_merge_small_query_final_block_f16",
                       "attention_f32_to_f16", "attention_unpack_head_f16", "gemm_f16_init_small_rows"})};
  // Renaming starts at phase 1, so phase 0 keeps its plain name even though it is count-dependent.
  // The exchange phase has no commands.
  specialize_attention_phases(s, 1, plan_with({60, 61}, {64}));
  // Only the qk and pv init, softmax, merge and f32_to_f16 kernels get the suffix. The pack,
  // unpack and gemm kernels are left as they were, and the later phase is renamed as well.
  EXPECT_EQ(names(s), (std::vector<std::vector<std::string>>{
                          {"attention_qk_init_small_rows"},
                          {},
                          {"attention_pack_query_f16", "attention_qk_init_large_rows_q60_61_k64_64",
                           "attention_pv_init_small_rows_q60_61_k64_64"},
                          {"attention_softmax_large_query_small_key_f16_q60_61_k64_64",
                           "attention_merge_small_query_final_block_f16_q60_61_k64_64",
                           "attention_f32_to_f16_q60_61_k64_64", "attention_unpack_head_f16",
                           "gemm_f16_init_small_rows"}}));
}

TEST(AttentionKernelVariantTest, RenamingKeepsTheRestOfEachKeyInEveryLayer) {
  // Commands of one name that differ in their shape, workers or role, in
  // runs and interleaved, in two layers renamed by separate calls.
  using vrk_compiler::KeyText;
  using vrk_compiler::SpecializationKey;
  const std::vector<SpecializationKey> keys = {
      {.operation = KeyText("attention_qk_init_small_rows"), .shape = {61, 64}, .worker_count = 1},
      {.operation = KeyText("attention_qk_init_small_rows"), .shape = {60, 64}, .worker_count = 1},
      {.operation = KeyText("attention_qk_init_small_rows"), .shape = {61, 64}, .worker_count = 2,
       .role = KeyText("left")},
      {.operation = KeyText("attention_pack_query_f16"), .shape = {61, 64}, .alignment = 64},
  };
  // Repeated indices make runs of equal keys; mixing them in makes interleaved keys. Renaming must
  // touch each command on its own and not once per distinct name.
  const std::vector<std::size_t> order = {0, 0, 1, 0, 2, 2, 3, 1, 0};
  ComputePhase layer;
  for (std::size_t k : order) {
    KernelCommand command;
    command.specialization = keys[k];
    layer.commands.push_back(command);
  }
  Schedule s;
  s.phases = {Phase(layer), Phase(ExchangePhase{})};
  const FlashAttentionPlan plan = plan_with({60, 61}, {64});
  // This renames the first copy. Two fresh copies are then appended and renamed by a second call
  // starting at phase 2. Phase 0 must still carry a single suffix afterwards.
  specialize_attention_phases(s, 0, plan);
  s.phases.push_back(Phase(layer));
  s.phases.push_back(Phase(layer));
  specialize_attention_phases(s, 2, plan);

  std::vector<SpecializationKey> expected = keys;
  // Only the operation of the three qk_init keys changes. Shape, worker count, role and alignment
  // stay exactly as given, and the pack key stays whole.
  for (std::size_t k = 0; k < 3; ++k) expected[k].operation = KeyText("attention_qk_init_small_rows_q60_61_k64_64");
  for (const std::size_t p : {0, 2, 3}) {
    const auto& commands = s.phases[p].compute()->commands;
    ASSERT_EQ(commands.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(*commands[i].specialization, expected[order[i]]) << "phase " << p << " command " << i;
  }
}

TEST(AttentionKernelVariantTest, ConsolidationOfTheMapHeadAndAnEncoderLayer) {
  // The MAP head (12-row tasks) and an encoder layer (61-row tasks).
  const std::vector<FlashAttentionPlan> plans = {plan_with({12, 12}, {64}), plan_with({61}, {64})};
  Schedule s;
  s.phases = {compute({"attention_qk_init_small_rows_q12_12_k64_64", "attention_pack_key_f16",
                       "attention_softmax_large_query_large_key_f16_q12_12_k64_64"}),
              compute({"attention_qk_init_small_rows_q61_61_k64_64",
                       "attention_softmax_small_query_large_key_f16_q61_61_k64_64",
                       "attention_merge_large_query_middle_block_f16_q61_61_k64_64", "attention_f32_to_f16_q61_61_k64_64",
                       "gemm_f16_init_small_rows"})};
  // The domain spans every plan: query rows 12 to 61 and key rows 64 to 64.
  auto domain = consolidate_attention_kernel_variants(s, plans);
  ASSERT_TRUE(domain.has_value()) << domain.error().message();
  // The head's 12-row tasks equal the domain's small count, so they become "small". The layer's 61
  // rows do not, so its former small roles become "large".
  EXPECT_EQ(*domain, (AttentionKernelVariant{12, 61, 64, 64}));
  // Key rows equal the domain's small count: every key role becomes "small".
  EXPECT_EQ(names(s), (std::vector<std::vector<std::string>>{
                          {"attention_qk_init_small_rows_q12_61_k64_64", "attention_pack_key_f16",
                           "attention_softmax_small_query_small_key_f16_q12_61_k64_64"},
                          {"attention_qk_init_large_rows_q12_61_k64_64",
                           "attention_softmax_large_query_small_key_f16_q12_61_k64_64",
                           "attention_merge_large_query_middle_block_f16_q12_61_k64_64",
                           "attention_f32_to_f16_q12_61_k64_64", "gemm_f16_init_small_rows"}}));
}

TEST(AttentionKernelVariantTest, ConsolidationOverPhaseRangesRenamesThoseAlone) {
  // The two attentions of the test above with other phases around them: the
  // ranges of the two are renamed as the whole schedule would be, and a
  // phase outside them is not read.
  const std::vector<FlashAttentionPlan> plans = {plan_with({12, 12}, {64}), plan_with({61}, {64})};
  const Phase head = compute({"attention_qk_init_small_rows_q12_12_k64_64", "attention_pack_key_f16"});
  const Phase layer = compute({"attention_qk_init_small_rows_q61_61_k64_64", "attention_f32_to_f16_q61_61_k64_64"});
  const Phase other = compute({"gemm_f16_init_small_rows"});
  const Phase outside = compute({"attention_qk_init_small_rows_q61_61_k64_64"});
  Schedule whole;
  // Phases 0 and 4 hold only gemm, which is never renamed, so the ranges can skip them and still
  // match consolidating the whole schedule.
  whole.phases = {other, layer, Phase(ExchangePhase{}), layer, other, head};
  Schedule ranged = whole;
  ranged.phases.push_back(outside);
  ASSERT_TRUE(consolidate_attention_kernel_variants(whole, plans).has_value());
  // The ranges are half-open: {5, 6} covers the head at phase 5, and the appended phase 6 lies
  // outside every range.
  const std::vector<IndexRange> ranges = {{1, 3}, {3, 4}, {5, 6}};
  ASSERT_EQ(consolidate_attention_kernel_variants(ranged, plans, ranges), (AttentionKernelVariant{12, 61, 64, 64}));
  // The unread phase is appended to the whole schedule only after it was consolidated, so both
  // schedules should show that phase with its old q61_61 name.
  whole.phases.push_back(outside);
  EXPECT_EQ(names(ranged), names(whole));
}

TEST(AttentionKernelVariantTest, ConsolidationOfASinglePlan) {
  {
    Schedule s;
    s.phases = {compute({"attention_qk_init_large_rows_q60_61_k25_64", "attention_softmax_small_query_large_key_f16_q60_61_k25_64",
                         "attention_pack_value_f16"})};
    const Schedule before = s;
    const std::vector<FlashAttentionPlan> plans = {plan_with({60, 61}, {25, 64})};
    ASSERT_EQ(consolidate_attention_kernel_variants(s, plans), (AttentionKernelVariant{60, 61, 25, 64}));
    // With one plan, the domain is that plan's own variant, and names already in that form stay
    // byte for byte the same.
    EXPECT_EQ(s, before);
  }
  {
    // Equal small and large counts: every role is "small".
    Schedule s;
    s.phases = {compute({"attention_qk_init_large_rows_q61_61_k64_64",
                         "attention_softmax_large_query_large_key_f16_q61_61_k64_64"})};
    const std::vector<FlashAttentionPlan> plans = {plan_with({61}, {64})};
    ASSERT_TRUE(consolidate_attention_kernel_variants(s, plans).has_value());
    EXPECT_EQ(names(s), (std::vector<std::vector<std::string>>{
                            {"attention_qk_init_small_rows_q61_61_k64_64",
                             "attention_softmax_small_query_small_key_f16_q61_61_k64_64"}}));
  }
}

TEST(AttentionKernelVariantTest, ConsolidationRefusals) {
  Schedule s;
  // With plans {60, 61} and {12}, the domain is q12_61. Row count 60 is neither the small count 12
  // nor the large count 61, so it cannot be given a role.
  s.phases = {compute({"attention_qk_init_small_rows_q60_61_k64_64", "attention_qk_init_small_rows_q12_12_k64_64"})};
  const Schedule before = s;
  const std::vector<FlashAttentionPlan> plans = {plan_with({60, 61}, {64}), plan_with({12}, {64})};
  auto refused = consolidate_attention_kernel_variants(s, plans);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused,
              ErrorIs("attention kernel variant q60_61_k64_64 cannot be expressed by the domain q12_61_k64_64"));
  // A refused consolidation must leave the schedule as it was, with no partial renaming.
  EXPECT_EQ(s, before);

  auto empty = consolidate_attention_kernel_variants(s, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty, ErrorIs("attention kernel consolidation needs at least one plan"));
  EXPECT_EQ(s, before);
}

TEST(AttentionKernelVariantTest, RowRole) {
  // row_role returns "small" only when the rows equal the small count. Both more rows (61) and
  // fewer rows (11) give "large".
  EXPECT_EQ(row_role(61, 12), "large");
  EXPECT_EQ(row_role(12, 12), "small");
  EXPECT_EQ(row_role(11, 12), "large");
}

TEST(AttentionKernelVariantTest, LogsTheBlocking) {
  vrk_base::log::Capture capture("info");
  log_attention_blocking("map", plan_with({12, 12, 12}, {64, 64}));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("INFO"));
  // The block sizes are the fixed values from plan_with. The task and key-value counts are the
  // lengths of the two lists, three and two.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("planned SigLIP attention blocking stage=\"map\" query_block_rows=61 "
                                             "key_block_rows=64 key_block_columns=64 tasks=3 key_value_blocks=2"));
}

}  // namespace
}  // namespace vrk_runtime::siglip
