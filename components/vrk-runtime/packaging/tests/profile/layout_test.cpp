/*
 * Tests how profile steps and sample flags are derived from a schedule and one tile's lowered
 * program. profile_steps returns the profile steps and one ProfileBoundary per lowered step, which
 * says whether to sample after the step's sync and after the step. In every case shown, the sample
 * count equals the step count, and one initial word is added. Granularity is read from two
 * environment variables. Step keeps each lowered step, Phase joins a phase's computes, and Graph
 * adds nothing. Region steps cover named phase ranges, and semantic annotation tags each step with
 * the region that contains its phase.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/profile/steps.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"
#include "vrk_testing/env.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::compute;
using codegen_testing::exchange;
using codegen_testing::idle;
using codegen_testing::kIdleRow;
using codegen_testing::program;
using vrk_testing::ScopedEnv;
using vrk_compiler::ComputePhase;
using vrk_compiler::ExchangePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::OpId;
using vrk_compiler::Schedule;
using vrk_compiler::TensorId;
using vrk_compiler::Transfer;
using vrk_package::ProfileStep;
using vrk_package::ProfileStepKind;
using vrk_testing::ErrorIs;

using Flags = std::vector<ProfileBoundary>;
// kNone takes no sample, kBoth takes one after the sync and one after the step, and kStep takes
// one sample.
constexpr ProfileBoundary kNone{false, false};
constexpr ProfileBoundary kStep{false, true};
constexpr ProfileBoundary kBoth{true, true};

// The tests treat this row as active, in contrast to kIdleRow; see the metadata checked below.
const codegen_testing::Words kActiveRow = {0x41800003, 0x43A00000};

// Only the tile and the operation are set, which is enough for the step names checked here.
KernelCommand command(std::uint16_t tile, std::string operation) {
  KernelCommand out;
  out.tile = tile;
  out.specialization = vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText::owned(operation)};
  return out;
}

// Exchange, compute, exchange, compute, compute on tile 0 and 1.
Schedule five_phases() {
  // Phase 1 has two add_f16 commands on tile 0, and tile 1 computes only in phase 4.
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(ExchangePhase{{Transfer{1, 0, TensorId(3), 8}}});
  schedule.phases.push_back(ComputePhase{OpId(1), {command(0, "add_f16"), command(0, "add_f16")}});
  schedule.phases.push_back(ExchangePhase{});
  schedule.phases.push_back(ComputePhase{OpId(3), {command(0, "gelu")}});
  schedule.phases.push_back(ComputePhase{OpId(4), {command(1, "copy")}});
  return schedule;
}

std::vector<std::string> operations(const std::vector<ProfileStep>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.push_back(step.operation);
  return out;
}

std::vector<std::uint32_t> local_indices(const std::vector<ProfileStep>& steps) {
  std::vector<std::uint32_t> out;
  for (const auto& step : steps) out.push_back(step.local_index);
  return out;
}

// Each flag adds 0, 1 or 2 samples, one for each of after_sync and after_step.
std::size_t samples(const Flags& flags) {
  std::size_t count = 0;
  for (const auto& flag : flags) count += flag.after_sync + flag.after_step;
  return count;
}

TEST(ProfileGranularity, FromTheEnvironment) {
  struct Row {
    const char* name;
    std::optional<std::string> aggregate;
    std::optional<std::string> granularity;
    std::string expected;
  };
  // Traces: setting VRK_PROFILE_AGGREGATE at all, even to an empty value or raw bytes, gives Graph
  // regardless of the granularity. Granularity names match only in exact lowercase. A granularity
  // made of raw bytes counts as unset and gives the Phase default. The error message quotes the
  // value and escapes any quote inside it.
  const std::vector<Row> rows = {
      {"default", std::nullopt, std::nullopt, "Phase"},
      {"graph", std::nullopt, "graph", "Graph"},
      {"phase", std::nullopt, "phase", "Phase"},
      {"step", std::nullopt, "step", "Step"},
      {"an empty aggregate switch wins over step", "", "step", "Graph"},
      {"an aggregate switch with raw bytes", "\xff", std::nullopt, "Graph"},
      {"raw bytes read as unset", std::nullopt, "\xff", "Phase"},
      {"case matters", std::nullopt, "Phase", "VRK_PROFILE_GRANULARITY must be graph, phase, or step; got \"Phase\""},
      {"empty", std::nullopt, "", "VRK_PROFILE_GRANULARITY must be graph, phase, or step; got \"\""},
      {"escaped", std::nullopt, "a\"b", "VRK_PROFILE_GRANULARITY must be graph, phase, or step; got \"a\\\"b\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row sets or unsets both variables, so no row depends on what an earlier row left
    // behind.
    ScopedEnv env;
    row.aggregate ? env.set("VRK_PROFILE_AGGREGATE", *row.aggregate) : env.unset("VRK_PROFILE_AGGREGATE");
    row.granularity ? env.set("VRK_PROFILE_GRANULARITY", *row.granularity) : env.unset("VRK_PROFILE_GRANULARITY");
    const auto granularity = ProfileGranularity::from_environment();
    EXPECT_EQ(granularity ? std::string(granularity->text()) : granularity.error().message(), row.expected);
  }
}

TEST(ProfileSteps, StepGranularityOfExchangeComputeExchange) {
  const Schedule schedule = five_phases();
  // The lowered steps are an exchange in phase 0, an add_f16 compute in phase 1, and an idle-row
  // exchange in phase 2.
  const auto tile = program(0, exchange(0, kActiveRow), compute(1, "add_f16", 0x60000, {}), exchange(2, kIdleRow));
  const auto [steps, flags] = profile_steps(schedule, tile, ProfileGranularity::Step);
  // Each exchange becomes a sync step and an exchange step, both named after the next compute
  // phase's operation, so three lowered steps give five profile steps.
  EXPECT_EQ(operations(steps), (std::vector<std::string>{"sync before exchange for add_f16 ()", "exchange for add_f16 ()",
                                                         "add_f16", "sync before exchange for gelu ()",
                                                         "exchange for gelu ()"}));
  EXPECT_EQ(local_indices(steps), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(steps[0].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(steps[1].kind, ProfileStepKind::Exchange);
  EXPECT_EQ(steps[2].kind, ProfileStepKind::Compute);
  // The first row is active, the second the idle row.
  EXPECT_EQ(steps[1].metadata.front().value, "true");
  EXPECT_EQ(steps[4].metadata.front().value, "false");
  // Not compact: the receive entry stays.
  EXPECT_EQ(steps[1].metadata[5].name, "receive_0");
  // Both exchanges sample after their sync and after the step, and the compute samples only after
  // the step: 2 + 1 + 2 = 5 samples, one for each step.
  EXPECT_EQ(flags, (Flags{kBoth, kStep, kBoth}));
  EXPECT_EQ(samples(flags) + 1, 6u);  // six sample words
}

TEST(ProfileSteps, StepGranularityDescribesIdleSteps) {
  const Schedule schedule = five_phases();
  // Tile 1 idles in phases 1 and 3. Each idle step is compared with idle_compute_profile_step,
  // given the step's local index and phase.
  const auto tile = program(1, idle(1), idle(3));
  const auto [steps, flags] = profile_steps(schedule, tile, ProfileGranularity::Step);
  EXPECT_EQ(steps[0], idle_compute_profile_step(schedule, 0, OpId(1), 1));
  EXPECT_EQ(steps[1], idle_compute_profile_step(schedule, 1, OpId(3), 3));
  EXPECT_EQ(flags, (Flags{kStep, kStep}));
}

TEST(ProfileSteps, PhaseGranularityJoinsAPhasesComputesAndKeepsEveryExchangeEpoch) {
  const Schedule schedule = five_phases();
  // Two exchange epochs in phase 0, two add_f16 computes in phase 1, and an idle step in phase 3.
  const auto tile = program(0, exchange(0, kActiveRow, 0), exchange(0, kActiveRow, 1),
                            compute(1, "add_f16", 0x60000, {}), compute(1, "add_f16", 0x60100, {}), idle(3));
  const auto [steps, flags] = profile_steps(schedule, tile, ProfileGranularity::Phase);
  // Two epochs give a sync step and an exchange step each, which makes 4. Phase 1's computes are
  // joined into one step, and the idle phase adds one more, for 6.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(local_indices(steps), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(steps[1].epoch, 0u);
  EXPECT_EQ(steps[3].epoch, 1u);
  // Compact: no per-transfer entries.
  EXPECT_EQ(steps[1].metadata.size(), 5u + 2u);
  EXPECT_EQ(steps[4], phase_compute_profile_step(schedule, 0, 4, 1));
  // active_commands counts the two computes that were joined into this step.
  EXPECT_EQ(steps[4].metadata[3], (vrk_package::ProfileMetadata{"active_commands", "2"}));
  EXPECT_EQ(steps[5], phase_compute_profile_step(schedule, 0, 5, 3));
  // One sample for the two computes of phase 1, after the second.
  EXPECT_EQ(flags, (Flags{kBoth, kBoth, kNone, kStep, kStep}));
  EXPECT_EQ(samples(flags), steps.size());
}

TEST(ProfileSteps, GraphGranularityAppendsNothing) {
  const Schedule schedule = five_phases();
  const auto tile = program(0, exchange(0, kActiveRow), compute(1, "add_f16", 0x60000, {}));
  const auto [steps, flags] = profile_steps(schedule, tile, ProfileGranularity::Graph);
  // There is still one flag per lowered step, and every flag is kNone.
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(flags, (Flags{kNone, kNone}));
}

TEST(ProfileStepsDeathTest, APhaseLoweredToMixedKindsIsAnInternalError) {
  const Schedule schedule = five_phases();
  // The exchange claims phase 1, which is a compute phase, so under Phase granularity the process
  // is expected to exit with code 101.
  const auto tile = program(0, exchange(1, kActiveRow), compute(1, "add_f16", 0x60000, {}));
  EXPECT_EXIT(profile_steps(schedule, tile, ProfileGranularity::Phase), ::testing::ExitedWithCode(101),
              "one phase lowered to mixed step kinds");
}

TEST(AppendExchangeProfileDeathTest, OnlyForExchangeSteps) {
  const Schedule schedule = five_phases();
  const auto tile = program(0, compute(1, "add_f16", 0x60000, {}));
  std::vector<ProfileStep> steps;
  Flags flags(1);
  // Index 0 refers to a compute step, so the call is expected to exit with code 101.
  EXPECT_EXIT(append_exchange_profile(schedule, tile, steps, flags, 0, false), ::testing::ExitedWithCode(101),
              "expected a lowered exchange step");
}

TEST(AppendExchangeProfile, AnEmptyRowCountsAsActive) {
  const Schedule schedule = five_phases();
  // The exchange has an empty row and epoch 3, at lowered index 1.
  const auto tile = program(0, compute(1, "add_f16", 0x60000, {}), exchange(2, {}, 3));
  std::vector<ProfileStep> steps(1);
  Flags flags(2);
  // The new steps take local indices 1 and 2 after the existing step. The exchange step is
  // compared in compacted form, and only flags[1], the exchange's own entry, changes.
  append_exchange_profile(schedule, tile, steps, flags, 1, true);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], synchronization_profile_step(schedule, 0, 1, 2, 3, true));
  auto compacted = exchange_profile_step(schedule, 0, 2, 2, 3, true);
  compact_exchange_profile(compacted);
  EXPECT_EQ(steps[2], compacted);
  EXPECT_EQ(flags, (Flags{kNone, kBoth}));
}

TEST(RegionProfileSteps, OneStepPerRegionClosedAtItsLastLoweredStep) {
  const Schedule schedule = five_phases();
  // There is one lowered step in each of phases 0 to 4.
  const auto tile = program(0, exchange(0, kActiveRow), compute(1, "add_f16", 0x60000, {}), exchange(2, kActiveRow),
                            idle(3), idle(4));
  // Ranges are half-open: [0, 3) and [3, 5) together cover all five phases.
  const std::vector<StaticProfileRegion> regions = {{"embedding", {0, 3}}, {"output", {3, 5}}};
  const auto result = region_profile_steps(schedule, tile, regions);
  ASSERT_TRUE(result) << result.error().message();
  const auto& [steps, flags] = *result;
  ASSERT_EQ(steps.size(), 2u);
  // A region step is a compute step that starts at the region's first phase. Its operation and
  // kernel are the region's name, and its metadata records the range.
  EXPECT_EQ(steps[1], (ProfileStep{.local_index = 1,
                                   .phase = 3,
                                   .epoch = 0,
                                   .operation = "output",
                                   .kind = ProfileStepKind::Compute,
                                   .kernel = "output",
                                   .metadata = {{"phase_start", "3"}, {"phase_end", "5"}}}));
  EXPECT_EQ(steps[0].operation, "embedding");
  // Embedding closes at lowered step 2, the phase 2 exchange, and output closes at step 4, the
  // phase 4 idle. Two after_step samples plus the initial word make three words.
  EXPECT_EQ(flags, (Flags{kNone, kNone, kStep, kNone, kStep}));
  EXPECT_EQ(samples(flags) + 1, 3u);  // three sample words
}

TEST(RegionProfileSteps, RegionErrors) {
  const Schedule schedule = five_phases();
  const char* partition = "profile regions must be nonempty and exactly partition the graph phases";
  struct Row {
    const char* name;
    vrk_compiler::LoweredTileProgram tile;
    std::vector<StaticProfileRegion> regions;
    std::string expected;
  };
  std::vector<Row> rows;
  // Regions must start at phase 0, end at the phase count of 5, meet without gaps, and each be
  // nonempty.
  rows.push_back({"gap between regions", program(0, idle(3)),
                  {{"a", {0, 3}}, {"b", {4, 5}}}, partition});
  rows.push_back({"no regions", program(0, idle(3)), {}, partition});
  rows.push_back({"not from phase 0", program(0, idle(3)), {{"a", {1, 5}}}, partition});
  rows.push_back({"not to the end", program(0, idle(3)), {{"a", {0, 4}}}, partition});
  rows.push_back({"an empty region", program(0, idle(3)), {{"a", {0, 3}}, {"b", {3, 3}}, {"c", {3, 5}}}, partition});
  // The tile has no lowered step before phase 3, so region a has none; the expected message names
  // no region.
  rows.push_back({"no step before the first end", program(0, idle(3), idle(4)), {{"a", {0, 3}}, {"b", {3, 5}}},
                  "profile region has no lowered tile step"});
  rows.push_back({"a region without steps", program(0, exchange(0, kActiveRow), idle(4)),
                  {{"a", {0, 3}}, {"b", {3, 4}}, {"c", {4, 5}}}, "profile region b has no lowered tile step"});
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = region_profile_steps(schedule, row.tile, row.regions);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), row.expected);
  }
}

TEST(AnnotateSemanticRegions, NamesTheRegionOfEveryStep) {
  std::vector<ProfileStep> steps(3);
  steps[0].phase = 0;
  steps[1].phase = 2;
  steps[2].phase = 3;
  const std::vector<StaticProfileRegion> regions = {{"embedding", {0, 3}}, {"layer 0", {3, 9}}};
  ASSERT_TRUE(annotate_semantic_regions(steps, regions));
  // Phase 0 lies in [0, 3), so the step gets "embedding" appended as its only metadata.
  EXPECT_EQ(steps[0].metadata, (std::vector<vrk_package::ProfileMetadata>{{"semantic_region", "embedding"}}));
  EXPECT_EQ(steps[1].metadata.back().value, "embedding");
  // Phase 3 lies in [3, 9) because 3 is excluded from [0, 3).
  EXPECT_EQ(steps[2].metadata.back().value, "layer 0");
}

TEST(AnnotateSemanticRegions, AStepOutsideFailsAndChangesNothing) {
  const Schedule schedule = five_phases();
  const auto tile = program(0, exchange(0, kActiveRow), compute(1, "add_f16", 0x60000, {}));
  // The Step granularity steps here carry phases 0 and 1.
  auto [steps, flags] = profile_steps(schedule, tile, ProfileGranularity::Step);
  const auto before = steps;
  EXPECT_THAT(annotate_semantic_regions(steps, {}), ErrorIs("profile phase 0 is outside the semantic regions"));
  // A gap: phase 1 lies between the regions.
  const std::vector<StaticProfileRegion> regions = {{"a", {0, 1}}, {"b", {2, 5}}};
  // Step 0 fits region a, but the failure on phase 1 still leaves every step as it was, which the
  // comparison with the saved copy shows.
  EXPECT_THAT(annotate_semantic_regions(steps, regions), ErrorIs("profile phase 1 is outside the semantic regions"));
  EXPECT_EQ(steps, before);
}

}  // namespace
}  // namespace vrk_runtime
