// GEMM kernel names, GEMM variant keys and the build list of a run, checked
// without running any tool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_objects_support.hpp"
#include "support.hpp"
#include "ulmar/device_objects.hpp"
#include "vrk_kit/testing/device_builds.hpp"
#include "vrk_testing/matchers.hpp"

namespace {

using ulmar::ObjectBuild;
using ulmar::testing::attention_plan;
using ulmar::testing::command;
using ulmar::testing::error_report;
using ulmar::testing::schedule_of;
using ulmar::testing::variant_16_32_16_64;
using vrk_compiler::ComputePhase;
using vrk_compiler::ExchangePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::KeyText;
using vrk_compiler::Schedule;
using vrk_compiler::attention::FlashAttentionPlan;
using vrk_runtime::siglip::AttentionKernelVariant;
using vrk_testing::ErrorIs;

// Collects the build names in the order of the vector, so comparing them against an expected list
// also checks the order of the builds.
std::vector<std::string> names(const std::vector<ObjectBuild>& builds) {
  std::vector<std::string> out;
  for (const auto& b : builds) out.push_back(b.name);
  return out;
}

// ------------------------------------------------------------ GEMM renaming

TEST(SpecializeGemmRowOperations, RenamesGemmRowRolesToTheirBlockShape) {
  // One case of the renaming table: the command's operation, its block shape, and the operation
  // name expected after the pass.
  struct Row {
    const char* name;
    std::string operation;
    std::vector<std::size_t> shape;
    std::string renamed;
  };
  // Worked case: "gemm_f16_accumulate_large_rows" with shape {32, 64, 64} loses its row-role
  // ending and becomes "gemm_f16_accumulate_rows_32_inner_64_output_64". Only the first three
  // shape entries are read, as the {32, 128, 64, 5} case shows. Names without a row-role ending,
  // non-GEMM names and attention row roles stay as they are, even with an empty shape. So the
  // shape is only needed once a name is picked for renaming.
  const std::vector<Row> rows = {
      {"small rows", "gemm_f16_init_small_rows", {16, 64, 64}, "gemm_f16_init_rows_16_inner_64_output_64"},
      {"large rows", "gemm_f16_accumulate_large_rows", {32, 64, 64}, "gemm_f16_accumulate_rows_32_inner_64_output_64"},
      {"interleaved family", "gemm_f16_f8w_init_small_rows", {4, 64, 128}, "gemm_f16_f8w_init_rows_4_inner_64_output_128"},
      {"entries past the third ignored", "gemm_f8_accumulate_large_rows", {32, 128, 64, 5},
       "gemm_f8_accumulate_rows_32_inner_128_output_64"},
      {"no rows ending", "gemm_f16_init", {16, 64, 64}, "gemm_f16_init"},
      {"not a GEMM", "add_f16", {16, 64, 64}, "add_f16"},
      {"attention row role", "attention_qk_init_small_rows", {16, 80, 64}, "attention_qk_init_small_rows"},
      {"not a GEMM, short shape", "attention_pv_accumulate_large_rows", {}, "attention_pv_accumulate_large_rows"},
  };
  // Each case builds its own one-phase schedule, so a rename from one case cannot show up in the
  // next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule schedule;
    // One compute phase holds a single command; the range {0, 1} passed below covers exactly that
    // phase.
    schedule.phases.emplace_back(ComputePhase{vrk_compiler::OpId{4}, {command(row.operation, row.shape)}});
    ASSERT_TRUE(ulmar::try_specialize_gemm_row_operations(schedule, {0, 1}).has_value());
    // The expected command comes from the same helper and differs only in its operation. Any
    // change to tile, arguments, shape, worker count, role or metadata therefore fails the
    // whole-command equality.
    KernelCommand expected = command(row.operation, row.shape);
    vrk_compiler::SpecializationKey key = expected.specialization;
    key.operation = KeyText(row.renamed);
    expected.specialization = key;
    EXPECT_EQ(schedule.phases[0].compute()->commands.at(0), expected) << "only the name changes";
  }
}

// Mixes an exchange phase in among the compute phases. This shows that the range is half-open,
// that phases in the range which are not compute phases are skipped without error, and that
// running the pass again changes nothing.
TEST(SpecializeGemmRowOperations, TouchesOnlyComputePhasesOfTheRangeAndASecondPassNothing) {
  Schedule schedule;
  schedule.phases.emplace_back(ComputePhase{{}, {command("gemm_f16_init_small_rows")}});
  // An exchange phase sits at index 1, inside the range {1, 3} used below. The pass must step over
  // it rather than treat it as compute.
  schedule.phases.emplace_back(ExchangePhase{{{1, 2, vrk_compiler::TensorId{3}, 64}}});
  schedule.phases.emplace_back(
      ComputePhase{{}, {command("gemm_f16_accumulate_large_rows", {32, 64, 64}), command("add_f16")}});
  schedule.phases.emplace_back(ComputePhase{{}, {command("gemm_f16_init_small_rows")}});

  // With {1, 3}, phases 1 and 2 are visited and phase 3 is not. The checks below show that the end
  // index is exclusive: phase 3 keeps its original name.
  ASSERT_TRUE(ulmar::try_specialize_gemm_row_operations(schedule, {1, 3}).has_value());
  // Reads the operation of a command through compute(), so it is only ever called on compute
  // phases. Index 1, the exchange phase, is never asked for.
  auto operation = [&](std::size_t phase, std::size_t index) {
    return schedule.phases[phase].compute()->commands.at(index).specialization->operation.str();
  };
  EXPECT_EQ(operation(0, 0), "gemm_f16_init_small_rows");
  EXPECT_EQ(operation(2, 0), "gemm_f16_accumulate_rows_32_inner_64_output_64");
  // A non-GEMM command in the same phase as a renamed GEMM is left untouched.
  EXPECT_EQ(operation(2, 1), "add_f16");
  EXPECT_EQ(operation(3, 0), "gemm_f16_init_small_rows");

  // Widening to {0, 4} now renames phases 0 and 3. Phase 2 is already specialised and no longer
  // ends in a row role, so it keeps its name.
  ASSERT_TRUE(ulmar::try_specialize_gemm_row_operations(schedule, {0, 4}).has_value());
  const Schedule once = schedule;
  // The second full pass must leave the whole schedule equal to the copy taken after the first.
  // Renamed names are never renamed again.
  ASSERT_TRUE(ulmar::try_specialize_gemm_row_operations(schedule, {0, 4}).has_value());
  EXPECT_EQ(schedule, once);
  EXPECT_EQ(operation(0, 0), "gemm_f16_init_rows_16_inner_64_output_64");
}

// Errors come from both entry points: the try_ form returns an error, while the plain form ends
// the process with the same message.
TEST(SpecializeGemmRowOperations, FailsOnShortShapesAndRangesPastTheSchedule) {
  struct Row {
    const char* name;
    std::vector<std::size_t> shape;
    ulmar::PhaseRange range;
    std::string error;
  };
  // The shape checks fail in order: an empty shape reports the block shape, one entry reports the
  // inner size and two entries report the output size. The range checks reject an end past the
  // single phase (2 > 1) and a start after the end.
  const std::vector<Row> rows = {
      {"no entries", {}, {0, 1}, "GEMM row specialization requires its block shape"},
      {"one entry", {16}, {0, 1}, "GEMM specialization requires its inner block shape"},
      {"two entries", {16, 64}, {0, 1}, "GEMM specialization requires its output block shape"},
      {"range past the phases", {16, 64, 64}, {0, 2}, "assertion failed: phases.end <= schedule.phases.len()"},
      {"range reversed", {16, 64, 64}, {1, 0}, "assertion failed: phases.start <= phases.end"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule schedule;
    // A harmless add_f16 comes first, so the failure has to come from the second command and not
    // simply from the first one seen.
    schedule.phases.emplace_back(ComputePhase{{}, {command("add_f16"), command("gemm_f16_init_small_rows", row.shape)}});
    EXPECT_THAT(ulmar::try_specialize_gemm_row_operations(schedule, row.range), ErrorIs(row.error));
    // The plain form is expected to exit with code 101, and its output must match what
    // error_report builds from the same message that the try_ form returned.
    EXPECT_EXIT(ulmar::specialize_gemm_row_operations(schedule, row.range), ::testing::ExitedWithCode(101),
                error_report(row.error));
  }
}

// ------------------------------------------------------------ GEMM variants

TEST(GemmVariants, KeysBuildInKeyOrderWithTheirFamilyFlags) {
  // Four specialised names across three families. Two of them are f16, and those differ in row
  // count and inner size.
  const Schedule schedule = schedule_of({"gemm_f8_init_rows_16_inner_64_output_64",
                                         "gemm_f16_init_rows_16_inner_64_output_64",
                                         "gemm_f16_f8w_init_rows_4_inner_64_output_64",
                                         "gemm_f16_accumulate_rows_8_inner_128_output_64"});
  // Keys are gathered from the schedule first; each key then maps alone to one build, with no
  // further access to the schedule.
  auto keys = ulmar::gemm_variant_keys(schedule);
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<ObjectBuild> builds;
  for (const auto& key : *keys) builds.push_back(ulmar::gemm_variant_build(key));

  // The expected order sorts by family text first ("gemm_f16" < "gemm_f16_f8w" < "gemm_f8"), then
  // compares numbers as numbers: rows 8 comes before rows 16, though "16" would sort first as
  // text. Every key names both the init and the accumulate symbol, even though the schedule holds
  // only one of them per shape. Plain f16 adds no family flag; f16_f8w adds
  // GEMM_INTERLEAVED_WEIGHTS and f8 adds GEMM_NATIVE_FP8.
  const std::vector<ObjectBuild> expected = {
      {"gemm_f16_64_amp.S",
       "gemm_f16-rows-8-inner-128-output-64",
       {"-DGEMM_INNER_BLOCK_DIMENSION=128", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=8", "-DGEMM_SINGLE_ROWS=1",
        "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_gemm_f16_init_rows_8_inner_128_output_64",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_gemm_f16_accumulate_rows_8_inner_128_output_64"}},
      {"gemm_f16_64_amp.S",
       "gemm_f16-rows-16-inner-64-output-64",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=16", "-DGEMM_SINGLE_ROWS=1",
        "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_gemm_f16_init_rows_16_inner_64_output_64",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_gemm_f16_accumulate_rows_16_inner_64_output_64"}},
      {"gemm_f16_64_amp.S",
       "gemm_f16_f8w-rows-4-inner-64-output-64",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=4", "-DGEMM_SINGLE_ROWS=1",
        "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_gemm_f16_f8w_init_rows_4_inner_64_output_64",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_gemm_f16_f8w_accumulate_rows_4_inner_64_output_64",
        "-DGEMM_INTERLEAVED_WEIGHTS=1"}},
      {"gemm_f16_64_amp.S",
       "gemm_f8-rows-16-inner-64-output-64",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=16", "-DGEMM_SINGLE_ROWS=1",
        "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_gemm_f8_init_rows_16_inner_64_output_64",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_gemm_f8_accumulate_rows_16_inner_64_output_64",
        "-DGEMM_NATIVE_FP8=1"}},
  };
  // Equality over the whole vector checks the order of the builds as well as their contents.
  EXPECT_EQ(builds, expected);
}

// Table of schedules against the object names they yield. Duplicate commands and init/accumulate
// pairs of one shape must fold into a single key, and names that do not match must be skipped
// quietly.
TEST(GemmVariants, CommandsOfOneShapeShareOneObjectAndOtherNamesGiveNone) {
  struct Row {
    const char* name;
    std::vector<std::string> operations;
    std::vector<std::string> objects;
  };
  // In the last case the base "gemm_f16_rows_1" itself holds a "rows" marker. Reading from the
  // right still finds rows 16, inner 64 and output 32, and keeps the full base as the family.
  const std::vector<Row> rows = {
      {"init and accumulate",
       {"gemm_f16_init_rows_16_inner_64_output_64", "gemm_f16_accumulate_rows_16_inner_64_output_64",
        "gemm_f16_init_rows_16_inner_64_output_64"},
       {"gemm_f16-rows-16-inner-64-output-64"}},
      {"unknown family", {"gemm_f32_init_rows_16_inner_64_output_64"}, {}},
      {"unspecialised names", {"gemm_f16_init_small_rows", "gemm_f16_init_rows_16_inner_64", "add_f16"}, {}},
      // Split from the right: the last markers hold the numbers.
      {"markers inside the base", {"gemm_f16_rows_1_init_rows_16_inner_64_output_32"},
       {"gemm_f16-rows-16-inner-64-output-32"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Even the cases that yield no objects must succeed here. An unknown family such as f32 and
    // names that are only partly specialised are not errors.
    auto keys = ulmar::gemm_variant_keys(schedule_of(row.operations));
    ASSERT_TRUE(keys) << keys.error().message();
    std::vector<ObjectBuild> builds;
    for (const auto& key : *keys) builds.push_back(ulmar::gemm_variant_build(key));
    EXPECT_EQ(names(builds), row.objects);
  }
}

// A number that is not a valid u16 fails the whole key list. The message quotes the full operation
// name and names which field broke.
TEST(GemmVariants, NumbersThatAreNotU16FailWithTheWholeName) {
  struct Row {
    const char* operation;
    const char* message;
  };
  // 70000 and 65536 are both above 65535, the largest u16. An empty number after "output_" and
  // letters such as "x" fail the same way. The last two cases show that rows is checked first,
  // then inner, then output: with every field bad, rows is reported; once rows parses, inner is
  // reported.
  const Row rows[] = {
      {"gemm_f16_init_rows_x_inner_64_output_64",
       "invalid GEMM row operation gemm_f16_init_rows_x_inner_64_output_64"},
      {"gemm_f16_init_rows_16_inner_70000_output_64",
       "invalid GEMM inner operation gemm_f16_init_rows_16_inner_70000_output_64"},
      {"gemm_f8_init_rows_16_inner_64_output_", "invalid GEMM output operation gemm_f8_init_rows_16_inner_64_output_"},
      {"gemm_f16_f8w_init_rows_65536_inner_64_output_64",
       "invalid GEMM row operation gemm_f16_f8w_init_rows_65536_inner_64_output_64"},
      // Rows, then inner, then output.
      {"gemm_f16_init_rows_a_inner_b_output_c", "invalid GEMM row operation gemm_f16_init_rows_a_inner_b_output_c"},
      {"gemm_f16_init_rows_1_inner_b_output_c", "invalid GEMM inner operation gemm_f16_init_rows_1_inner_b_output_c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    // A valid name comes first, so a single bad command is enough to fail the list even after good
    // keys have been read.
    auto keys = ulmar::gemm_variant_keys(schedule_of({"gemm_f16_init_rows_16_inner_64_output_64", row.operation}));
    ASSERT_FALSE(keys);
    EXPECT_THAT(keys, ErrorIs(row.message));
  }
}

// ------------------------------------------------------------ attention variant

TEST(AttentionVariant, FourObjectsWithTheVariantsNamesAndFlags) {
  // The variant suffix is lower case with an underscore before k. class_suffix changes it to upper
  // case and drops that underscore: "q16_32_k16_64" becomes "Q16_32K16_64".
  EXPECT_EQ(variant_16_32_16_64.suffix(), "q16_32_k16_64");
  EXPECT_EQ(ulmar::class_suffix(variant_16_32_16_64), "Q16_32K16_64");
  // Uneven numbers (60, 61, 64, 1) show that the four variant fields keep their order and are not
  // sorted or checked for size.
  EXPECT_EQ(ulmar::class_suffix(AttentionKernelVariant{60, 61, 64, 1}), "Q60_61K64_1");

  // The plan gives head 72, padded head 80 and key columns 64; the variant gives query rows 16 and
  // 32 and key rows 16 and 64.
  const auto builds = ulmar::attention_variant_builds(attention_plan(72, 80, 64), variant_16_32_16_64);
  // Four builds in a fixed order: codelet, wrapper, qk and pv. The codelet takes the three plan
  // sizes and the four variant row counts, then maps each of twelve class names and its
  // __runCodelet_ entry to the suffixed class name. The wrapper maps the same twelve kernels plus
  // the f32_to_f16 symbol to their lower-case suffixed names. Both GEMM objects take the small and
  // large query rows as GEMM_SMALL_ROWS and GEMM_LARGE_ROWS; the key rows appear only in the
  // codelet.
  const std::vector<ObjectBuild> expected = {
      {"flash_attention_f16.qc",
       "flash-attention-codelet-q16_32_k16_64",
       {"-DATTENTION_HEAD_DIMENSION=72",
        "-DATTENTION_PADDED_HEAD_DIMENSION=80",
        "-DATTENTION_KEY_BLOCK_COLUMNS=64",
        "-DATTENTION_SMALL_QUERY_ROWS=16",
        "-DATTENTION_LARGE_QUERY_ROWS=32",
        "-DATTENTION_SMALL_KEY_ROWS=16",
        "-DATTENTION_LARGE_KEY_ROWS=64",
        "-DAttentionSoftmaxSmallQuerySmallKeyF16=AttentionSoftmaxSmallQuerySmallKeyF16Q16_32K16_64",
        "-D__runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16=__runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16Q16_32K16_64",
        "-DAttentionSoftmaxSmallQueryLargeKeyF16=AttentionSoftmaxSmallQueryLargeKeyF16Q16_32K16_64",
        "-D__runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16=__runCodelet_AttentionSoftmaxSmallQueryLargeKeyF16Q16_32K16_64",
        "-DAttentionSoftmaxLargeQuerySmallKeyF16=AttentionSoftmaxLargeQuerySmallKeyF16Q16_32K16_64",
        "-D__runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16=__runCodelet_AttentionSoftmaxLargeQuerySmallKeyF16Q16_32K16_64",
        "-DAttentionSoftmaxLargeQueryLargeKeyF16=AttentionSoftmaxLargeQueryLargeKeyF16Q16_32K16_64",
        "-D__runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16=__runCodelet_AttentionSoftmaxLargeQueryLargeKeyF16Q16_32K16_64",
        "-DAttentionMergeSmallQuerySingleBlockF16=AttentionMergeSmallQuerySingleBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeSmallQuerySingleBlockF16=__runCodelet_AttentionMergeSmallQuerySingleBlockF16Q16_32K16_64",
        "-DAttentionMergeSmallQueryInitialBlockF16=AttentionMergeSmallQueryInitialBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeSmallQueryInitialBlockF16=__runCodelet_AttentionMergeSmallQueryInitialBlockF16Q16_32K16_64",
        "-DAttentionMergeSmallQueryMiddleBlockF16=AttentionMergeSmallQueryMiddleBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeSmallQueryMiddleBlockF16=__runCodelet_AttentionMergeSmallQueryMiddleBlockF16Q16_32K16_64",
        "-DAttentionMergeSmallQueryFinalBlockF16=AttentionMergeSmallQueryFinalBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeSmallQueryFinalBlockF16=__runCodelet_AttentionMergeSmallQueryFinalBlockF16Q16_32K16_64",
        "-DAttentionMergeLargeQuerySingleBlockF16=AttentionMergeLargeQuerySingleBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeLargeQuerySingleBlockF16=__runCodelet_AttentionMergeLargeQuerySingleBlockF16Q16_32K16_64",
        "-DAttentionMergeLargeQueryInitialBlockF16=AttentionMergeLargeQueryInitialBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeLargeQueryInitialBlockF16=__runCodelet_AttentionMergeLargeQueryInitialBlockF16Q16_32K16_64",
        "-DAttentionMergeLargeQueryMiddleBlockF16=AttentionMergeLargeQueryMiddleBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeLargeQueryMiddleBlockF16=__runCodelet_AttentionMergeLargeQueryMiddleBlockF16Q16_32K16_64",
        "-DAttentionMergeLargeQueryFinalBlockF16=AttentionMergeLargeQueryFinalBlockF16Q16_32K16_64",
        "-D__runCodelet_AttentionMergeLargeQueryFinalBlockF16=__runCodelet_AttentionMergeLargeQueryFinalBlockF16Q16_32K16_64"}},
      {"flash_attention_f16.S",
       "flash-attention-wrapper-q16_32_k16_64",
       {"-Dvrk_stack_attention_softmax_small_query_small_key_f16=vrk_stack_attention_softmax_small_query_small_key_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_softmax_small_query_large_key_f16=vrk_stack_attention_softmax_small_query_large_key_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_softmax_large_query_small_key_f16=vrk_stack_attention_softmax_large_query_small_key_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_softmax_large_query_large_key_f16=vrk_stack_attention_softmax_large_query_large_key_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_small_query_single_block_f16=vrk_stack_attention_merge_small_query_single_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_small_query_initial_block_f16=vrk_stack_attention_merge_small_query_initial_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_small_query_middle_block_f16=vrk_stack_attention_merge_small_query_middle_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_small_query_final_block_f16=vrk_stack_attention_merge_small_query_final_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_large_query_single_block_f16=vrk_stack_attention_merge_large_query_single_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_large_query_initial_block_f16=vrk_stack_attention_merge_large_query_initial_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_large_query_middle_block_f16=vrk_stack_attention_merge_large_query_middle_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_merge_large_query_final_block_f16=vrk_stack_attention_merge_large_query_final_block_f16_q16_32_k16_64",
        "-Dvrk_stack_attention_f32_to_f16=vrk_stack_attention_f32_to_f16_q16_32_k16_64"}},
      // qk: inner = padded head dimension 80, output = key block columns 64.
      {"gemm_f16_64_amp.S",
       "attention-qk-q16_32_k16_64",
       {"-DGEMM_INNER_BLOCK_DIMENSION=80", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=32",
        "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_attention_qk_init_small_rows_q16_32_k16_64",
        "-DGEMM_INIT_LARGE_SYMBOL=vrk_stack_attention_qk_init_large_rows_q16_32_k16_64",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_attention_qk_accumulate_small_rows_q16_32_k16_64",
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=vrk_stack_attention_qk_accumulate_large_rows_q16_32_k16_64"}},
      // pv: inner = key block columns 64, output = padded head dimension 80.
      {"gemm_f16_64_amp.S",
       "attention-pv-q16_32_k16_64",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=80", "-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=32",
        "-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_attention_pv_init_small_rows_q16_32_k16_64",
        "-DGEMM_INIT_LARGE_SYMBOL=vrk_stack_attention_pv_init_large_rows_q16_32_k16_64",
        "-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_attention_pv_accumulate_small_rows_q16_32_k16_64",
        "-DGEMM_ACCUMULATE_LARGE_SYMBOL=vrk_stack_attention_pv_accumulate_large_rows_q16_32_k16_64"}},
  };
  // Counts come before the full comparison: 3 plan flags + 4 row flags + 12 × 2 renames = 31
  // codelet flags, and 12 + 1 = 13 wrapper flags. A count mismatch is therefore reported before
  // any long diff.
  ASSERT_EQ(builds.size(), 4u);
  EXPECT_EQ(builds[0].flags.size(), 31u);
  EXPECT_EQ(builds[1].flags.size(), 13u);
  // Compares the builds one at a time, with the build name traced, so a failure points at a single
  // object.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(builds[i], expected[i]);
  }
}

// ------------------------------------------------------------ the build list

std::vector<std::string> in_read_order(const ulmar::DeviceObjectBuilds& list) {
  // read_order holds indices into builds, not copies. at() throws if any index is past the end of
  // the build list.
  std::vector<std::string> out;
  for (std::size_t index : list.read_order) out.push_back(list.builds.at(index).name);
  return out;
}

// A run with no eight-bit commands: runtime and the GEMM objects come first in compile order,
// while the fixed kernels and worker-support are read first.
TEST(DeviceObjectBuilds, CompileAndReadOrderWithoutEightBitKernels) {
  const Schedule schedule = schedule_of({"gemm_f16_init_rows_16_inner_64_output_64", "add_f16",
                                         "gemm_f16_accumulate_rows_8_inner_64_output_64", "layer_norm_affine_f16"});
  // Two identical plans are accepted; the attention objects are still produced only once.
  const std::vector<FlashAttentionPlan> plans = {attention_plan(72, 80, 64), attention_plan(72, 80, 64)};
  auto list = ulmar::device_object_builds(schedule, plans, variant_16_32_16_64);
  ASSERT_TRUE(list) << list.error().message();

  // Compile order: runtime, then GEMMs by key order (rows 8 before 16), then the fixed kernels,
  // then the four attention objects, with worker-support last.
  const std::vector<std::string> compile_order = {
      "runtime", "gemm_f16-rows-8-inner-64-output-64", "gemm_f16-rows-16-inner-64-output-64", "add-f16",
      "add-bias-f16", "relayout-f16", "reblock-f16", "gelu-relayout-f16", "layer-norm-codelet",
      "layer-norm-wrapper", "attention-pack-codelet", "attention-pack-wrapper", "attention-unpack-codelet",
      "attention-unpack-wrapper", "flash-attention-codelet-q16_32_k16_64", "flash-attention-wrapper-q16_32_k16_64",
      "attention-qk-q16_32_k16_64", "attention-pv-q16_32_k16_64", "worker-support"};
  EXPECT_EQ(names(list->builds), compile_order);
  // Read order: the 13 fixed builds (runtime through worker-support), then the GEMM objects, then
  // the attention objects.
  const std::vector<std::string> read_order = {
      "runtime", "add-f16", "add-bias-f16", "relayout-f16", "reblock-f16", "gelu-relayout-f16",
      "layer-norm-codelet", "layer-norm-wrapper", "attention-pack-codelet", "attention-pack-wrapper",
      "attention-unpack-codelet", "attention-unpack-wrapper", "worker-support",
      "gemm_f16-rows-8-inner-64-output-64", "gemm_f16-rows-16-inner-64-output-64",
      "flash-attention-codelet-q16_32_k16_64", "flash-attention-wrapper-q16_32_k16_64",
      "attention-qk-q16_32_k16_64", "attention-pv-q16_32_k16_64"};
  EXPECT_EQ(in_read_order(*list), read_order);
  // 13 fixed + 2 GEMM + 4 attention = 19 entries, equal to the number of builds, so each build is
  // read exactly once.
  EXPECT_EQ(list->read_order.size(), 13u + 2u + 4u);
}

// Eight-bit commands add two codelet/wrapper pairs. These are compiled right after the GEMM
// objects and are read after everything else.
TEST(DeviceObjectBuilds, EightBitKernelsComeAfterTheGemmsAndAreReadLast) {
  const Schedule schedule = schedule_of({"expand_f8_f143_to_f16", "gemm_f8_init_rows_16_inner_64_output_64"});
  const std::vector<FlashAttentionPlan> plans = {attention_plan(72, 80, 64)};
  auto list = ulmar::device_object_builds(schedule, plans, variant_16_32_16_64);
  ASSERT_TRUE(list) << list.error().message();
  // 13 fixed builds still appear, though the schedule has no add or layer-norm command. To these
  // come 1 GEMM, the 4 eight-bit builds and the 4 attention builds, making 22.
  ASSERT_EQ(list->builds.size(), 13u + 1u + 4u + 4u);
  const std::vector<std::string> after_gemm = {"expand-f8-codelet", "expand-f8-wrapper",
                                               "quantize-a16-to-a32-f143-codelet", "quantize-a16-to-a32-f143-wrapper",
                                               "add-f16"};
  const auto compiled = names(list->builds);
  // Index 0 is runtime and index 1 is the single GEMM, so positions 2 to 6 hold the four eight-bit
  // builds followed by add-f16.
  EXPECT_EQ(std::vector(compiled.begin() + 2, compiled.begin() + 7), after_gemm);
  const auto read = in_read_order(*list);
  EXPECT_EQ(std::vector(read.end() - 4, read.end()),
            (std::vector<std::string>{"expand-f8-codelet", "expand-f8-wrapper", "quantize-a16-to-a32-f143-codelet",
                                      "quantize-a16-to-a32-f143-wrapper"}));

  // Each pair comes with its own kind of command only.
  for (const auto& [operation, first] : {std::pair{"expand_f8_f143_to_f16", "expand-f8-codelet"},
                                         std::pair{"gemm_f8_accumulate_rows_16_inner_64_output_64",
                                                   "quantize-a16-to-a32-f143-codelet"}}) {
    // With a single command, only that command's pair is added. An expand command alone gives 13 +
    // 0 + 4 + 2 = 19 reads; an f8 GEMM accumulate gives 13 + 1 + 4 + 2 = 20, since it also brings
    // its own GEMM object. Either way the pair's codelet is second to last.
    SCOPED_TRACE(operation);
    auto one = ulmar::device_object_builds(schedule_of({operation}), plans, variant_16_32_16_64);
    ASSERT_TRUE(one);
    const auto read_one = in_read_order(*one);
    EXPECT_EQ(read_one.at(read_one.size() - 2), first);
    EXPECT_EQ(read_one.size(), 13u + (std::string(operation).starts_with("gemm_f8_") ? 1u : 0u) + 4u + 2u);
  }
}

// The kit's table of device builds (its own tests build and link it) is the
// application's list for the same schedule, plan and variant.
TEST(DeviceObjectBuilds, AgreeWithTheKitsTableOfDeviceBuilds) {
  // Covers every GEMM family (f16, f16_f8w and f8) together with an expand command, so both
  // eight-bit pairs are included.
  const Schedule schedule = schedule_of({"gemm_f16_init_rows_16_inner_64_output_64",
                                         "gemm_f16_f8w_accumulate_rows_4_inner_64_output_64",
                                         "gemm_f8_init_rows_16_inner_64_output_64", "expand_f8_f143_to_f16"});
  const std::vector<FlashAttentionPlan> plans = {attention_plan(72, 80, 64)};
  auto list = ulmar::device_object_builds(schedule, plans, variant_16_32_16_64);
  ASSERT_TRUE(list) << list.error().message();
  const auto kit = kit_test::device_builds();
  // Count and per-index equality together require the kit table and this list to agree on order as
  // well as on contents. The fields are mapped as source, name and flags.
  ASSERT_EQ(list->builds.size(), kit.size());
  for (std::size_t i = 0; i < kit.size(); ++i) {
    SCOPED_TRACE(kit[i].name);
    EXPECT_EQ(list->builds[i], (ObjectBuild{kit[i].source, kit[i].name, kit[i].flags}));
  }
}

// A naming error from the GEMM keys reaches the caller of device_object_builds unchanged, with no
// build list returned.
TEST(DeviceObjectBuilds, GemmNameErrorsPassUp) {
  const std::vector<FlashAttentionPlan> plans = {attention_plan(72, 80, 64)};
  auto list =
      ulmar::device_object_builds(schedule_of({"gemm_f16_init_rows_x_inner_64_output_64"}), plans, variant_16_32_16_64);
  ASSERT_FALSE(list);
  EXPECT_THAT(list, ErrorIs("invalid GEMM row operation gemm_f16_init_rows_x_inner_64_output_64"));
}

// An empty plan list fails. A third plan that differs from two matching ones in head size, padded
// head size or key columns fails with one shared message.
TEST(DeviceObjectBuilds, AttentionPlansMustExistAndAgree) {
  const Schedule schedule = schedule_of({"add_f16"});
  EXPECT_THAT(ulmar::device_object_builds(schedule, {}, variant_16_32_16_64),
              ErrorIs("assertion failed: !attentions.is_empty()"));
  // Each candidate differs from the first two plans in exactly one of the three sizes, so each
  // size is checked on its own.
  for (const auto& other : {attention_plan(64, 80, 64), attention_plan(72, 96, 64), attention_plan(72, 80, 32)}) {
    const std::vector<FlashAttentionPlan> plans = {attention_plan(72, 80, 64), attention_plan(72, 80, 64), other};
    EXPECT_THAT(ulmar::device_object_builds(schedule, plans, variant_16_32_16_64),
                ErrorIs("assertion failed: attention plans share head_dimension, padded_head_dimension and "
                        "key_block_columns"));
  }
}

}  // namespace
