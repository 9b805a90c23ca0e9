#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "child_splice.hpp"
#include "gemm_plan.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using vrk_testing::ErrorIs;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(tensor), tile, address, size, from, until, AllocationKind::home()};
}

BlockedGemmConfig small_config(std::uint16_t tiles) {
  return BlockedGemmConfig{.rows = 64,
                           .inner_dimension = 128,
                           .columns = 128,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = tiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::F16(),
                           .retain_profile_metadata = false};
}

MemoryPolicy vrk21_default() {
  const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                        Vrk21MemoryRegion::Interleaved};
  const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::Interleaved,
                                         Vrk21MemoryRegion::OrdinaryHigh};
  auto policy = MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient);
  EXPECT_TRUE(policy.has_value());
  return std::move(*policy);
}

BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t rows,
                     std::uint16_t columns) {
  return BlockPlacement{TensorId(tensor), tile, address, 0, 0, 0, rows, 0, columns};
}

TEST(ChooseResidentTileRotation, PeakThenSpreadThenLowest) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x20000);
  Schedule parent{.tile_count = 4};
  // 1000 resident bytes on tile 0; the child's 800 weight bytes on its tile 0.
  parent.allocations.push_back(home(1, 0, 0x10000, 1000));
  const std::vector<BlockPlacement> child{block(5, 0, 0, 20, 40)};
  // Rotation 0 peaks at 1800; 1, 2 and 3 peak at 1000 with equal spreads.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 1, policy), 1);

  // An empty parent gives every rotation the same key.
  const Schedule empty{.tile_count = 4};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(empty, child, 1, policy), 0);
  // No tiles: 0 without looking at memory.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(Schedule{}, child, 1, policy), 0);

  // Equal peaks, different spread: tile loads (1000, 600, 0, 0) and child
  // blocks of 500 on tiles 0 and 1; rotation 2 spreads (1500, 1100, 0, 0)
  // into (1000, 600, 500, 500).
  Schedule two{.tile_count = 4};
  two.allocations.push_back(home(1, 0, 0x10000, 1000));
  two.allocations.push_back(home(2, 1, 0x10000, 600));
  const std::vector<BlockPlacement> pair{block(5, 0, 0, 10, 50), block(6, 1, 0, 10, 50)};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(two, pair, 1, policy), 2);

  // Only resident arenas count: a transient arena's bytes are not load.
  MemoryPolicy resident_only = MemoryPolicy::contiguous(0x30000, 0x40000);
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 1, resident_only), 0);
}

TEST(RotateGemmPlanTiles, MovesEveryTileIndex) {
  auto plan = plan_blocked_gemm(small_config(4));
  ASSERT_TRUE(plan.has_value());
  BlockedGemmPlan rotated = *plan;
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 3).has_value());
  for (std::size_t i = 0; i < plan->output.size(); ++i) {
    EXPECT_EQ(rotated.output[i].tile, (plan->output[i].tile + 3) % 4);
  }
  for (std::size_t i = 0; i < plan->schedule.allocations.size(); ++i) {
    EXPECT_EQ(rotated.schedule.allocations[i].tile, (plan->schedule.allocations[i].tile + 3) % 4);
  }
  const ExchangePhase& before = *plan->schedule.phases[0].exchange();
  const ExchangePhase& after = *rotated.schedule.phases[0].exchange();
  ASSERT_FALSE(before.transfers.empty());
  EXPECT_EQ(after.transfers[0].source_tile, (before.transfers[0].source_tile + 3) % 4);
  EXPECT_EQ(after.transfers[0].destination_tile, (before.transfers[0].destination_tile + 3) % 4);
  EXPECT_EQ(rotated.schedule.phases[1].compute()->commands[0].tile,
            (plan->schedule.phases[1].compute()->commands[0].tile + 3) % 4);

  // Peak entries are re-keyed; two landing on one tile fail and change nothing.
  BlockedGemmPlan peaks = *plan;
  peaks.schedule.peak_sram = {{0, 10}, {3, 20}};
  ASSERT_TRUE(rotate_gemm_plan_tiles(peaks, 1).has_value());
  EXPECT_EQ(peaks.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 20}, {1, 10}}));
  BlockedGemmPlan clash = *plan;
  clash.schedule.peak_sram = {{1, 10}, {5, 20}};  // 5 is outside the plan; both land on tile 2
  auto failed = rotate_gemm_plan_tiles(clash, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed, ErrorIs("invalid graph: GEMM tile rotation produced duplicate peak SRAM entries"));
  EXPECT_EQ(clash.output, plan->output);
  // Rotation 0 touches nothing, not even an unkeyable peak map.
  ASSERT_TRUE(rotate_gemm_plan_tiles(clash, 0).has_value());
  EXPECT_EQ(clash.schedule.peak_sram.size(), 2u);
}

TEST(RemapGemmTensors, ShiftsEveryTensorNumber) {
  BlockedGemmConfig config = small_config(4);
  config.data_type = GemmDataType::F16F8Weights(1);
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value());
  BlockedGemmPlan same = *plan;
  ASSERT_TRUE(remap_gemm_tensors(same, 0).has_value());
  EXPECT_EQ(same.schedule, plan->schedule);

  BlockedGemmPlan shifted = *plan;
  ASSERT_TRUE(remap_gemm_tensors(shifted, 100).has_value());
  EXPECT_EQ(shifted.left[1].tensor, TensorId(101));
  EXPECT_EQ(shifted.output[0].tensor, TensorId(plan->output[0].tensor.value + 100));
  for (std::size_t i = 0; i < plan->schedule.allocations.size(); ++i) {
    const Allocation& a = plan->schedule.allocations[i];
    const Allocation& b = shifted.schedule.allocations[i];
    EXPECT_EQ(b.tensor.value, a.tensor.value + 100);
    if (a.kind.is_home_alias()) {
      EXPECT_EQ(b.kind.source().value, a.kind.source().value + 100);
    } else {
      EXPECT_EQ(b.kind, a.kind);
    }
  }
  const KernelCommand& before = plan->schedule.phases[1].compute()->commands[1];
  const KernelCommand& after = shifted.schedule.phases[1].compute()->commands[1];
  EXPECT_EQ(after.output.value, before.output.value + 100);
  EXPECT_EQ(after.inputs[1].value, before.inputs[1].value + 100);
  EXPECT_EQ(shifted.schedule.phases[0].exchange()->transfers[0].tensor.value,
            plan->schedule.phases[0].exchange()->transfers[0].tensor.value + 100);
  EXPECT_EQ(shifted.schedule.phases[1].compute()->op, plan->schedule.phases[1].compute()->op);

  // Numbers up to the largest a TensorId holds, and not one more.
  const std::size_t largest = plan->schedule.allocations.largest_tensor()->value;
  BlockedGemmPlan at_top = *plan;
  ASSERT_TRUE(remap_gemm_tensors(at_top, kLargestTensorNumber - largest).has_value());
  EXPECT_EQ(at_top.schedule.allocations.largest_tensor(), TensorId(kLargestTensorNumber));
  for (const std::size_t base : {kLargestTensorNumber - largest + 1, kLargestTensorNumber, kOpenLifetime - 3}) {
    SCOPED_TRACE(base);
    BlockedGemmPlan overflow = *plan;
    auto failed = remap_gemm_tensors(overflow, base);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed, ErrorIs("invalid graph: GEMM tensor ID overflow"));
    EXPECT_EQ(overflow.schedule, plan->schedule);
  }
}

void expect_same_plans(const BlockedGemmPlan& a, const BlockedGemmPlan& b) {
  EXPECT_EQ(a.schedule, b.schedule);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_EQ(a.output, b.output);
}

// A plan numbered from a first tensor is the plan from 0 renumbered, block
// storage included (it follows the numbers from 0: on four tiles, numbers
// from 5 would store blocks elsewhere), with an expanding weight type so that
// every tensor range is used, stand-alone and appended beside a schedule.
TEST(NumberedGemmPlan, IsThePlanFromZeroRenumbered) {
  BlockedGemmConfig config = small_config(4);
  config.data_type = GemmDataType::F16F8Weights(1);
  for (const std::size_t first : {std::size_t{1}, std::size_t{5}, std::size_t{1000003}}) {
    SCOPED_TRACE(first);
    auto renumbered = plan_blocked_gemm(config);
    ASSERT_TRUE(renumbered.has_value());
    ASSERT_TRUE(remap_gemm_tensors(*renumbered, first).has_value());
    auto numbered = plan_blocked_gemm_numbered_from(config, first);
    ASSERT_TRUE(numbered.has_value());
    expect_same_plans(*numbered, *renumbered);

    Schedule parent{.tile_count = 4};
    parent.allocations.push_back(home(0, 1, 0xD0000, 0x100));
    auto appended_renumbered = plan_appended_blocked_gemm_with_memory_policy(parent, config, vrk21_default());
    ASSERT_TRUE(appended_renumbered.has_value());
    ASSERT_TRUE(remap_gemm_tensors(*appended_renumbered, first).has_value());
    auto appended_numbered = plan_appended_blocked_gemm_with_memory_policy(parent, config, vrk21_default(), first);
    ASSERT_TRUE(appended_numbered.has_value());
    expect_same_plans(*appended_numbered, *appended_renumbered);
  }
  for (const std::size_t first : {kLargestTensorNumber - 3, kOpenLifetime - 3}) {
    auto overflow = plan_blocked_gemm_numbered_from(config, first);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_THAT(overflow, ErrorIs("invalid graph: GEMM tensor ID overflow"));
  }
}

// A record's copy of a kept plan is the plan numbered and rotated afresh,
// for every tensor range (an expanding weight type uses them all), for
// profile texts and for uneven row shards (rows 52 on row blocks of 24),
// also when it fills the buffer of another plan's allocations, which it
// drops: a larger list with larger tensor numbers.
TEST(KeptGemmPlan, CopyIsThePlanNumberedAndRotated) {
  std::vector<BlockedGemmConfig> configs(3, small_config(4));
  configs[1].data_type = GemmDataType::F16F8Weights(1);
  configs[1].retain_profile_metadata = true;
  configs[2].rows = 52;
  configs[2].row_block_dimension = 24;
  configs[2].data_type = GemmDataType::F8F143(-3, 1);
  for (const BlockedGemmConfig& config : configs) {
    const auto kept = plan_blocked_gemm(config);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    for (const std::size_t first : {std::size_t{0}, std::size_t{5}, std::size_t{1000003}}) {
      for (const std::uint16_t rotation : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << config.data_type.input_element_bytes() << " from " << first << " by "
                                        << rotation);
        auto fresh = plan_blocked_gemm_numbered_from(config, first);
        ASSERT_TRUE(fresh.has_value());
        ASSERT_TRUE(rotate_gemm_plan_tiles(*fresh, rotation).has_value());
        expect_same_plans(detail::copy_gemm_plan(*kept, first, rotation), *fresh);

        AllocationList used = detail::copy_gemm_plan(*kept, first + 5000, 0).schedule.allocations;
        used.push_back(home(first + 9000, 0, 0x88000, 64));
        ASSERT_GT(used.size(), fresh->schedule.allocations.size());
        const BlockedGemmPlan refilled = detail::copy_gemm_plan(*kept, first, rotation, std::move(used));
        expect_same_plans(refilled, *fresh);
        EXPECT_EQ(refilled.schedule.allocations.largest_tensor(), fresh->schedule.allocations.largest_tensor());
      }
    }
  }
}

// Composed with a record, a GEMM takes the record's plan of its
// configuration and comes out as composed without one, from any first
// tensor, with another configuration kept beside it; the checks fail as
// they do without a record.
TEST(KeptGemmPlan, ComposedWithARecordAsWithout) {
  const MemoryPolicy policy = vrk21_default();
  BlockedGemmConfig config = small_config(4);
  config.data_type = GemmDataType::F16F8Weights(1);
  // Equal in shape, other in type and texts.
  BlockedGemmConfig other = config;
  other.data_type = GemmDataType::F16();
  other.retain_profile_metadata = true;
  Schedule parent{.tile_count = 4};
  parent.allocations.push_back(home(0, 1, 0xD0000, 0x100));
  ResidentRotationRecord record;
  for (const std::size_t first : {std::size_t{1}, std::size_t{1000003}, std::size_t{7}}) {
    for (const BlockedGemmConfig& c : {config, other}) {
      SCOPED_TRACE(testing::Message() << c.retain_profile_metadata << " from " << first);
      auto without = plan_appended_blocked_gemm_with_memory_policy(parent, c, policy, first);
      ASSERT_TRUE(without.has_value());
      auto with = plan_appended_blocked_gemm_with_memory_policy(parent, c, policy, first, &record);
      ASSERT_TRUE(with.has_value());
      expect_same_plans(*with, *without);
    }
  }
  EXPECT_EQ(record.state().plans.size(), 2u);

  BlockedGemmConfig unplaceable = config;
  unplaceable.data_limit = unplaceable.data_base + 0x100;
  for (const auto& [c, first] : {std::pair{config, kOpenLifetime - 3}, std::pair{unplaceable, std::size_t{1}}}) {
    auto without = plan_appended_blocked_gemm_with_memory_policy(parent, c, policy, first);
    auto with = plan_appended_blocked_gemm_with_memory_policy(parent, c, policy, first, &record);
    ASSERT_FALSE(without.has_value());
    ASSERT_FALSE(with.has_value());
    EXPECT_EQ(with.error().message(), without.error().message());
  }
  EXPECT_EQ(record.state().plans.size(), 2u);
}

TEST(AppendedGemmLifetimes, PrepareAndLeftStart) {
  BlockedGemmPlan plan;
  plan.schedule.tile_count = 2;
  plan.schedule.phases.resize(6, Phase(ExchangePhase{}));
  plan.left = {block(0, 0, 0x88000, 12, 64)};
  plan.output = {block(1, 1, 0x88000, 12, 64), block(2, 0, 0x90000, 12, 64)};
  plan.schedule.allocations = {home(0, 0, 0x88000, 64), home(1, 1, 0x88000, 64), home(2, 0, 0x90000, 64, 3),
                               Allocation{TensorId(0), 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)}};
  prepare_appended_gemm_lifetimes(plan);
  const AllocationList& a = plan.schedule.allocations;
  EXPECT_EQ(a[0].live_from, 0u);
  EXPECT_EQ(a[0].live_until, 6u);
  EXPECT_EQ(a[1].live_from, 1u);  // 0 becomes the first compute phase
  EXPECT_EQ(a[1].live_until, kOpenLifetime);
  EXPECT_EQ(a[2].live_from, 3u);  // a later start stays
  EXPECT_EQ(a[3].live_until, 1u);  // staging is not a home

  AllocationList spliced{home(0, 0, 0x88000, 64, 0, 9), home(0, 0, 0x88000, 64, 5, 9), home(7, 0, 0, 8, 5, 9)};
  set_appended_gemm_left_start(spliced, 1, {TensorId(0)}, 4);
  EXPECT_EQ(spliced[0].live_from, 0u);  // before the spliced range
  EXPECT_EQ(spliced[1].live_from, 4u);
  EXPECT_EQ(spliced[1].live_until, 9u);
  EXPECT_EQ(spliced[2].live_from, 5u);
}

// The splice of the A16 compositions passes each allocation of the child
// through `before` ahead of its shift and through `after` behind it: the
// parent comes out as if `before` had changed the child's list, the child
// been appended and `after` changed the spliced allocations. A failure, one
// that `before` causes too, leaves both schedules as they were and is
// reported before an operation that cannot shift.
TEST(ChildSplice, ChangesBeforeAndAfterTheShift) {
  Schedule parent{.tile_count = 4};
  parent.phases.resize(4, Phase(ExchangePhase{}));
  parent.allocations.push_back(home(1, 0, 0x88000, 64));
  Schedule child{.tile_count = 4};
  child.phases = {ExchangePhase{}, ComputePhase{OpId(1), {}}};
  child.allocations = {home(10, 0, 0x90000, 64), home(11, 1, 0x90000, 64, 1, 2),
                       Allocation{TensorId(12), 2, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)}};
  // Ending the whole-program allocation 10 makes its start shift too.
  const auto before = [](Allocation& a) {
    if (a.tensor == TensorId(10)) a.live_until = 2;
  };
  const auto after = [](Allocation& a) {
    if (a.tensor == TensorId(11)) a.live_from = 2;
  };

  Schedule stepwise = parent;
  Schedule stepwise_child = child;
  stepwise_child.allocations.update_each(before);
  ASSERT_TRUE(append_child_schedule(stepwise, stepwise_child).has_value());
  for (std::size_t i = parent.allocations.size(); i < stepwise.allocations.size(); ++i) {
    stepwise.allocations.update(i, after);
  }
  Schedule spliced = parent;
  Schedule spliced_child = child;
  ASSERT_TRUE(detail::splice_child_schedule(spliced, spliced_child, before, after).has_value());
  EXPECT_EQ(spliced, stepwise);
  ASSERT_EQ(spliced.allocations.size(), 4u);
  EXPECT_EQ(spliced.allocations[1], home(10, 0, 0x90000, 64, 4, 6));
  EXPECT_EQ(spliced.allocations[2], home(11, 1, 0x90000, 64, 2, 6));
  EXPECT_EQ(spliced.allocations[3].kind, AllocationKind::exchange_staging(4));
  EXPECT_EQ(spliced.allocations.largest_tensor(), TensorId(12));
  EXPECT_TRUE(spliced_child.allocations.empty());
  EXPECT_TRUE(spliced_child.phases.empty());

  const auto overflowing = [](Allocation& a) {
    if (a.tensor == TensorId(11)) a.live_until = kOpenLifetime - 1;
  };
  Schedule op_overflow = child;
  op_overflow.phases.push_back(ComputePhase{OpId(kOpenLifetime - 1), {}});
  for (Schedule* failing : {&child, &op_overflow}) {
    const Schedule parent_before = parent;
    const Schedule child_before = *failing;
    auto result = detail::splice_child_schedule(parent, *failing, overflowing, after);
    EXPECT_THAT(result, ErrorIs("invalid graph: allocation phase overflow"));
    EXPECT_EQ(parent, parent_before);
    EXPECT_EQ(parent.allocations.largest_tensor(), TensorId(1));
    EXPECT_EQ(*failing, child_before);
  }
}

TEST(PlanAppendedBlockedGemm, DifferentTileCountIsRefusedFirst) {
  const Schedule parent{.tile_count = 8};
  BlockedGemmConfig config = small_config(4);
  config.rows = 5;  // would fail planning too
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, vrk21_default());
  ASSERT_FALSE(plan.has_value());
  EXPECT_THAT(plan, ErrorIs("invalid graph: composed schedules have different tile counts"));
}

TEST(PlanAppendedBlockedGemm, FixedAssignmentKeepsTilesAndAvoidsTheParent) {
  MemoryPolicy policy = vrk21_default();
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  Schedule parent{.tile_count = 4};
  parent.phases.resize(2, Phase(ExchangePhase{}));
  // A live tensor at the bottom of the low region of every tile, and resident
  // data at the top of the high region.
  for (std::uint16_t t = 0; t < 4; ++t) {
    parent.allocations.push_back(home(1 + t, t, 0x6C000, 0x1000));
    parent.allocations.push_back(home(10 + t, t, 0xE7000, 0x1000));
  }
  auto alone = plan_blocked_gemm(small_config(4));
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(4), policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_TRUE(alone.has_value());
  for (std::size_t i = 0; i < plan->output.size(); ++i) EXPECT_EQ(plan->output[i].tile, alone->output[i].tile);
  // Transient blocks go Low in the low region above the parent's tensor,
  // weights High in the high region below the parent's resident data.
  for (const BlockPlacement& b : plan->left) EXPECT_GE(b.address, 0x6D000u);
  for (const BlockPlacement& b : plan->right) {
    EXPECT_GE(b.address, 0x88000u);
    EXPECT_LE(b.address + 8192u, 0xE7000u);
  }
  // Tensor and phase numbers are the stand-alone plan's.
  EXPECT_EQ(plan->schedule.phases.size(), alone->schedule.phases.size());
  EXPECT_EQ(plan->output[0].tensor, alone->output[0].tensor);
  // Parent plus plan validate once spliced.
  Schedule combined = parent;
  BlockedGemmPlan child = std::move(*plan);
  ASSERT_TRUE(remap_gemm_tensors(child, 100).has_value());
  ASSERT_TRUE(append_child_schedule(combined, child.schedule).has_value());
  EXPECT_TRUE(combined.validate_allocations().has_value()) << combined.validate_allocations().error().message();
}

TEST(PlanAppendedBlockedGemm, EndedParentMemoryServesTransientBlocksOnly) {
  // One region [0x10000, 0x20000) for both kinds; a parent tensor that ended at
  // phase 1 covers [0x10000, 0x18000) of every tile.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x20000);
  Schedule parent{.tile_count = 4};
  parent.phases.resize(2, Phase(ExchangePhase{}));
  for (std::uint16_t t = 0; t < 4; ++t) parent.allocations.push_back(home(1 + t, t, 0x10000, 0x8000, 0, 1));
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(4), policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  for (const BlockPlacement& b : plan->left) EXPECT_LT(b.address, 0x18000u);
  for (const BlockPlacement& b : plan->output) EXPECT_LT(b.address, 0x18000u);
  for (const BlockPlacement& b : plan->right) EXPECT_GE(b.address, 0x18000u);
}

TEST(PlanAppendedBlockedGemm, AccumulatorsStayAndBlocksAvoidThem) {
  // One arena over the whole interleaved region: the accumulators at 0x80000
  // (8192 bytes) are pinned, blocks go around them.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x80000, 0x88000);
  BlockedGemmConfig config = small_config(4);
  const Schedule parent{.tile_count = 4};
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  std::size_t accumulators = 0;
  for (const Allocation& a : plan->schedule.allocations) {
    // Accumulators are the homes of tensors 8 and 9 (after 2 left, 4 right, 2 output blocks).
    if (a.kind.is_home() && (a.tensor == TensorId(8) || a.tensor == TensorId(9))) {
      ++accumulators;
      EXPECT_EQ(a.address, 0x80000u);
    }
  }
  EXPECT_EQ(accumulators, 2u);
  for (const auto* list : {&plan->left, &plan->right, &plan->output}) {
    for (const BlockPlacement& b : *list) {
      if (b.tile <= 1) {
        EXPECT_GE(b.address, 0x82000u) << b.tensor.value;
      }
    }
  }
}

// Spliced behind `parent`, the plan overlaps nothing.
void expect_splices_without_overlap(const Schedule& parent, BlockedGemmPlan plan) {
  Schedule combined = parent;
  ASSERT_TRUE(remap_gemm_tensors(plan, 100).has_value());
  ASSERT_TRUE(append_child_schedule(combined, plan.schedule).has_value());
  EXPECT_TRUE(combined.validate_allocations().has_value()) << combined.validate_allocations().error().message();
}

// Decision: where parent memory that is still live lies over a tile's
// accumulators, they move with the expansion scratch and the piece sources
// inside them, as one group, to the lowest free 32-byte-aligned place of the
// interleaved region (a transient order that tries that region first puts
// the GEMM's own input there); a tile whose group is clear keeps it at
// 0x80000. Live data ending at 0x80104 moves the group to 0x80120.
TEST(PlanAppendedBlockedGemm, InterleavedScratchMovesAroundLiveParentMemory) {
  MemoryPolicy policy = vrk21_default();
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  BlockedGemmConfig config = small_config(4);
  config.data_type = GemmDataType::F16F8Weights(0);
  const auto alone = plan_blocked_gemm(config);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  const struct {
    std::uint32_t live_bytes, shift;
  } cases[] = {{0x100, 0x100}, {0x104, 0x120}, {0x120, 0x120}, {0x4, 0x20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live_bytes);
    Schedule parent{.tile_count = 4};
    parent.phases.resize(2, Phase(ExchangePhase{}));
    // Tiles 0 and 1 compute: on tile 0 live data at the region's start, on
    // tile 1 data that has ended.
    parent.allocations.push_back(home(1, 0, 0x80000, c.live_bytes, 1, kOpenLifetime));
    parent.allocations.push_back(home(2, 1, 0x80000, c.live_bytes, 0, 2));
    auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_EQ(plan->schedule.allocations.size(), alone->schedule.allocations.size());
    std::size_t moved = 0, kept = 0;
    for (std::size_t i = 0; i < alone->schedule.allocations.size(); ++i) {
      const Allocation& before = alone->schedule.allocations[i];
      const Allocation& after = plan->schedule.allocations[i];
      if (!before.kind.is_home() || before.address < kInterleavedBase || before.address >= kInterleavedLimit) continue;
      SCOPED_TRACE(before.tensor.value);
      ASSERT_LE(before.tile, 1);
      if (before.tile == 0) {
        EXPECT_EQ(after.address, before.address + c.shift);
        ++moved;
      } else {
        EXPECT_EQ(after.address, before.address);
        ++kept;
      }
    }
    // The accumulator, the expansion scratch and at least one piece source.
    EXPECT_GE(moved, 3u);
    EXPECT_EQ(moved, kept);
    expect_splices_without_overlap(parent, std::move(*plan));
  }
}

// Decision: fixed child memory over parent memory that is still live, where
// the interleaved region leaves its group no room, is an error naming the
// tensor, tile and range, not a silent overwrite.
TEST(PlanAppendedBlockedGemm, FixedChildMemoryOverLiveParentMemoryFails) {
  const MemoryPolicy policy = vrk21_default();
  Schedule parent{.tile_count = 4};
  parent.phases.resize(2, Phase(ExchangePhase{}));
  // Live from phase 1 on, over the accumulator of whichever tile computes,
  // leaving 4 KiB at either end of the region for an 8 KiB accumulator.
  for (std::uint16_t t = 0; t < 4; ++t) parent.allocations.push_back(home(1 + t, t, 0x81000, 0x6000, 1, kOpenLifetime));
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(4), policy);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), CompileError::Kind::Memory);
  // Tensor 8 is the first accumulator (2 left, 4 right, 2 output blocks before it).
  EXPECT_THAT(plan, ErrorIs("SRAM allocation failed: appended GEMM tensor 8 at 0x80000..0x82000 on tile " +
                            std::to_string(0) + " overlaps memory that the schedule still uses"))
      << "rotation 0 keeps tile 0";

  // The same memory ended before the parent's current phase count is free.
  Schedule ended{.tile_count = 4};
  ended.phases.resize(2, Phase(ExchangePhase{}));
  for (std::uint16_t t = 0; t < 4; ++t) ended.allocations.push_back(home(1 + t, t, 0x81000, 0x6000, 0, 2));
  EXPECT_TRUE(plan_appended_blocked_gemm_with_memory_policy(ended, small_config(4), policy).has_value());
}

TEST(PlanAppendedBlockedGemm, NoArenasAndNoResidentArena) {
  const Schedule parent{.tile_count = 4};
  MemoryPolicy none;
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(4), none);
  ASSERT_FALSE(plan.has_value());
  EXPECT_THAT(plan, ErrorIs("SRAM allocation failed: appended GEMM requires at least one SRAM arena"));

  MemoryPolicy transient_only;
  transient_only.transient = {{0x6C000, 0x80000}};
  plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(4), transient_only);
  ASSERT_FALSE(plan.has_value());
  // The first resident region (all regions are 8192 bytes; the rights come last).
  const std::string prefix = "SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 2 on tile ";
  EXPECT_THAT(
      plan, ErrorIs(::testing::AllOf(::testing::StartsWith(prefix),
                                     ::testing::HasSubstr(": SRAM allocation failed: invalid SRAM arena allocation"))));
}

TEST(PlanAppendedBlockedGemm, CannotPlaceNamesTheRegion) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x88000, 0x89000);
  const Schedule parent{.tile_count = 4};
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, small_config(4), policy);
  ASSERT_FALSE(plan.has_value());
  // Regions of 8192 bytes: left 0 (transient) comes first; with Balanced
  // assignment on an empty parent the rotation is 0 and left 0 sits on tile 2.
  EXPECT_THAT(
      plan,
      ErrorIs(
          "SRAM allocation failed: cannot place 8192-byte transient GEMM tensor 0 on tile 2: SRAM allocation failed: "
          "no arena can hold a 8192-byte SRAM allocation"));
}

// A hand-made plan on one tile drives the re-placement stage directly.
struct OneTile {
  Schedule parent{.tile_count = 1};
  BlockedGemmPlan plan;
  BlockedGemmConfig config = small_config(1);
};

// Decision: a transient region over an ended parent tensor is merged into the
// whole-program list; unmerged, the High walk would put a weight block inside
// the ended tensor (live at phase 0, like the weight).
TEST(ReplaceAppendedGemmBlocks, TransientRegionsMergeIntoTheWholeProgramList) {
  OneTile t;
  t.parent.phases.resize(1, Phase(ExchangePhase{}));
  t.parent.allocations = {home(1, 0, 0x1000, 0x2000, 0, 1), home(2, 0, 0x1000, 0x1000, 1, kOpenLifetime)};
  MemoryPolicy policy;
  policy.resident = {{0x1000, 0x3400}, {0x8000, 0x9000}};
  policy.transient = {{0x1000, 0x3400}};
  // Left and right blocks of 0x800 bytes; the left one is placed first.
  t.plan.schedule.tile_count = 1;
  t.plan.left = {block(0, 0, 0x88000, 32, 32)};
  t.plan.right = {block(1, 0, 0x88800, 32, 32)};
  t.plan.schedule.allocations = {home(0, 0, 0x88000, 0x800), home(1, 0, 0x88800, 0x800)};
  ASSERT_TRUE(detail::replace_appended_gemm_blocks(t.parent, t.config, policy, t.plan).has_value());
  EXPECT_EQ(t.plan.left[0].address, 0x2000u);   // above the live tensor, inside the ended one
  EXPECT_EQ(t.plan.right[0].address, 0x8800u);  // not 0x2C00, inside the ended tensor
  EXPECT_EQ(t.plan.schedule.allocations[1].address, 0x8800u);
}

// Decision: equal sizes keep their region order (left, output, right).
TEST(ReplaceAppendedGemmBlocks, EqualSizesKeepTheirOrder) {
  OneTile t;
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x20000);
  t.plan.schedule.tile_count = 1;
  t.plan.left = {block(0, 0, 0x88000, 16, 32), block(1, 0, 0x88400, 16, 32)};
  t.plan.output = {block(2, 0, 0x88800, 16, 32)};
  t.plan.right = {block(3, 0, 0x88C00, 32, 32)};  // 2048 bytes: placed first
  t.plan.schedule.allocations = {home(0, 0, 0x88000, 0x400), home(1, 0, 0x88400, 0x400), home(2, 0, 0x88800, 0x400),
                                 home(3, 0, 0x88C00, 0x800)};
  ASSERT_TRUE(detail::replace_appended_gemm_blocks(t.parent, t.config, policy, t.plan).has_value());
  EXPECT_EQ(t.plan.right[0].address, 0x1F800u);
  EXPECT_EQ(t.plan.left[0].address, 0x10000u);
  EXPECT_EQ(t.plan.left[1].address, 0x10400u);
  EXPECT_EQ(t.plan.output[0].address, 0x10800u);
}

TEST(ReplaceAppendedGemmBlocks, WhatHangsOffABlockMovesWithIt) {
  OneTile t;
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x20000);
  t.plan.schedule.tile_count = 1;
  t.plan.output = {block(2, 0, 0x90000, 128, 64)};  // 16384 bytes
  t.plan.schedule.allocations = {
      home(2, 0, 0x90000, 0x4000),
      // A piece in place 4096 bytes into the block.
      Allocation{TensorId(7), 0, 0x91000, 0x1000, 3, 4, AllocationKind::home_alias(TensorId(2))},
      // An address-only home inside the block's old extent moves with it.
      home(8, 0, 0x92000, 0x100, 3, 3),
      // One below the data base keeps its address; so does staging.
      home(9, 0, 0x80000, 0x100, 3, 3),
      Allocation{TensorId(2), 0, 0x50000, 0x100, 2, 3, AllocationKind::exchange_staging(2)},
      // At or above the data base but inside no block: stays.
      home(10, 0, 0xA0000, 0x100, 3, 3)};
  ASSERT_TRUE(detail::replace_appended_gemm_blocks(t.parent, t.config, policy, t.plan).has_value());
  const AllocationList& a = t.plan.schedule.allocations;
  EXPECT_EQ(t.plan.output[0].address, 0x10000u);
  EXPECT_EQ(a[0].address, 0x10000u);
  EXPECT_EQ(a[1].address, 0x11000u);
  EXPECT_EQ(a[2].address, 0x12000u);
  EXPECT_EQ(a[3].address, 0x80000u);
  EXPECT_EQ(a[4].address, 0x50000u);
  EXPECT_EQ(a[5].address, 0xA0000u);
}

TEST(ReplaceAppendedGemmBlocks, AliasFailures) {
  struct Row {
    const char* name;
    Allocation alias;
    std::string message;
  };
  const Row rows[] = {
      {"source is no block", Allocation{TensorId(7), 0, 0x90000, 0x10, 0, 1, AllocationKind::home_alias(TensorId(5))},
       "SRAM allocation failed: GEMM alias tensor 7 has no movable source tensor 5 on tile 0"},
      {"source block on another tile",
       Allocation{TensorId(7), 1, 0x90000, 0x10, 0, 1, AllocationKind::home_alias(TensorId(2))},
       "SRAM allocation failed: GEMM alias tensor 7 has no movable source tensor 2 on tile 1"},
      {"below the source", Allocation{TensorId(7), 0, 0x8FFF0, 0x10, 0, 1, AllocationKind::home_alias(TensorId(2))},
       "SRAM allocation failed: GEMM alias precedes its source allocation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule parent{.tile_count = 2};
    BlockedGemmPlan plan;
    plan.schedule.tile_count = 2;
    plan.output = {block(2, 0, 0x90000, 16, 64)};
    plan.schedule.allocations = {home(2, 0, 0x90000, 0x800), row.alias};
    auto replaced =
        detail::replace_appended_gemm_blocks(parent, small_config(2), MemoryPolicy::contiguous(0x10000, 0x20000), plan);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_THAT(replaced, ErrorIs(row.message));
  }
}

TEST(ReplaceAppendedGemmBlocks, Fp8LeftBlocksReserveTwoBytesPerElement) {
  OneTile t;
  t.config.data_type = GemmDataType::F8F143(0, 0);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x20000);
  t.plan.schedule.tile_count = 1;
  t.plan.left = {block(0, 0, 0x88000, 64, 64), block(1, 0, 0x89000, 64, 64)};  // 4096 bytes stored
  t.plan.schedule.allocations = {home(0, 0, 0x88000, 0x1000), home(1, 0, 0x89000, 0x1000)};
  ASSERT_TRUE(detail::replace_appended_gemm_blocks(t.parent, t.config, policy, t.plan).has_value());
  EXPECT_EQ(t.plan.left[1].address - t.plan.left[0].address, 8192u);
}

// ---------------------------------------------------------------- rotation record

// A parent whose tile `tile` holds 64 KiB of resident data.
Schedule record_loaded_parent(std::uint16_t tile) {
  Schedule parent{.tile_count = 4};
  parent.phases.resize(2, Phase(ExchangePhase{}));
  parent.allocations.push_back(home(1, tile, 0xD8000, 0x10000));
  return parent;
}

// The rotation a composed plan took: where its first output block went.
std::uint16_t record_rotation_of(const CompileResult<BlockedGemmPlan>& plan, const BlockedGemmConfig& config) {
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  const auto alone = plan_blocked_gemm(config);
  EXPECT_TRUE(alone.has_value());
  if (!plan || !alone) return 0xFFFF;
  return static_cast<std::uint16_t>((plan->output[0].tile + config.tile_count - alone->output[0].tile) %
                                    config.tile_count);
}

std::uint16_t record_chosen_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                     const MemoryPolicy& policy) {
  const auto alone = plan_blocked_gemm(config);
  EXPECT_TRUE(alone.has_value());
  return alone ? choose_resident_tile_rotation_in_arenas(parent, alone->right, 2, policy) : 0xFFFF;
}

// The rotation of `config` composed beside `parent` with `record`.
std::uint16_t composed_rotation(const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& policy,
                                ResidentRotationRecord* record) {
  return record_rotation_of(plan_appended_blocked_gemm_with_memory_policy(parent, config, policy, 0, record), config);
}

TEST(ResidentRotationRecord, ReplaysTheRecordedRotationsOfEqualConfigurations) {
  const MemoryPolicy policy = vrk21_default();
  const BlockedGemmConfig config = small_config(4);
  BlockedGemmConfig wider = config;
  wider.columns = 192;
  const Schedule first = record_loaded_parent(0), second = record_loaded_parent(1);
  const std::uint16_t first_rotation = record_chosen_rotation(first, config, policy);
  const std::uint16_t wider_rotation = record_chosen_rotation(first, wider, policy);
  const std::uint16_t second_rotation = record_chosen_rotation(second, config, policy);
  const std::uint16_t second_wider_rotation = record_chosen_rotation(second, wider, policy);
  ASSERT_NE(first_rotation, second_rotation);
  ASSERT_NE(wider_rotation, second_wider_rotation);

  // A new record replays nothing: every rotation is chosen.
  ResidentRotationRecord rotations;
  rotations.replay();
  EXPECT_EQ(composed_rotation(second, config, policy, &rotations), second_rotation);

  rotations.record();
  EXPECT_EQ(composed_rotation(first, config, policy, &rotations), first_rotation);
  EXPECT_EQ(composed_rotation(first, wider, policy, &rotations), wider_rotation);

  // Replayed in order on a parent that would choose others.
  rotations.replay();
  // A copy is a record of its own: replaying it leaves the original's place.
  ResidentRotationRecord copy = rotations;
  EXPECT_EQ(composed_rotation(second, config, policy, &copy), first_rotation);
  EXPECT_EQ(composed_rotation(second, wider, policy, &copy), wider_rotation);
  EXPECT_EQ(composed_rotation(second, config, policy, &rotations), first_rotation);
  // A composition given no record chooses, and the record keeps its place.
  EXPECT_EQ(composed_rotation(second, wider, policy, nullptr), second_wider_rotation);
  EXPECT_EQ(composed_rotation(second, wider, policy, &rotations), wider_rotation);
  // Past the kept ones, and for another configuration in a kept one's place,
  // the rotation is chosen.
  EXPECT_EQ(composed_rotation(second, config, policy, &rotations), second_rotation);
  rotations.replay();
  EXPECT_EQ(composed_rotation(second, wider, policy, &rotations), second_wider_rotation);
  // The mismatch still moved the position on: the next GEMM meets the wider one's.
  EXPECT_EQ(composed_rotation(second, wider, policy, &rotations), wider_rotation);

  // After choose(), the kept rotations are not used.
  rotations.choose();
  EXPECT_EQ(composed_rotation(second, config, policy, &rotations), second_rotation);
}


TEST(ResidentRotationRecord, ReplaysOnlyWhereTheKeptTilesHaveRoom) {
  // Eight tiles, of which the GEMM's four weight blocks use four; one arena
  // of 128 KiB per tile, half of it 64 KiB.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x30000);
  const BlockedGemmConfig config = small_config(8);
  const auto alone = plan_blocked_gemm(config);
  ASSERT_TRUE(alone.has_value());
  auto parent_with = [](std::vector<Allocation> allocations) {
    Schedule parent{.tile_count = 8};
    parent.phases.resize(2, Phase(ExchangePhase{}));
    for (const Allocation& a : allocations) parent.allocations.push_back(a);
    return parent;
  };
  // Recorded where the tile of the first unrotated weight block holds 64 KiB
  // of resident data, so that the kept rotation moves the blocks.
  const Schedule recorded = parent_with({home(1, alone->right.front().tile, 0x20000, 0x10000)});
  const std::uint16_t kept = record_chosen_rotation(recorded, config, policy);
  ASSERT_NE(kept, 0);
  ResidentRotationRecord record;
  record.record();
  ASSERT_EQ(composed_rotation(recorded, config, policy, &record), kept);

  // Tiles a kept-rotation block lands on, and one no block of it uses.
  std::vector<std::uint16_t> used;
  for (const auto* list : {&alone->left, &alone->right, &alone->output})
    for (const BlockPlacement& b : *list) used.push_back(static_cast<std::uint16_t>((b.tile + kept) % 8));
  const std::uint16_t weight_tile = static_cast<std::uint16_t>((alone->right.back().tile + kept) % 8);
  std::uint16_t free_tile = 0;
  while (std::ranges::find(used, free_tile) != used.end()) ++free_tile;
  ASSERT_LT(free_tile, 8);

  struct Row {
    const char* name;
    Schedule parent;
    bool replayed;
  };
  // 64 KiB on `tile` in 4 KiB pieces with 4 KiB gaps: no 8 KiB block fits.
  std::vector<Allocation> fragmented;
  for (std::uint32_t i = 0; i < 16; ++i) fragmented.push_back(home(10 + i, weight_tile, 0x10000 + 0x2000 * i, 0x1000));
  fragmented.push_back(home(1, free_tile, 0x10000, 0x19000));
  const Row rows[] = {
      // 120 KiB on a tile no block uses: the kept rotation fits and raises
      // no peak, although choosing would move the blocks elsewhere.
      {"kept tiles have room", parent_with({home(1, free_tile, 0x12000, 0x1E000)}), true},
      // 40 KiB on the tile of a kept weight block: the peak rises to 48 KiB,
      // within half the arena.
      {"kept rotation raises a low peak", parent_with({home(1, weight_tile, 0x26000, 0xA000)}), true},
      // 96 KiB there: the block would fit, but the peak would pass half the
      // arena where other rotations keep it at 96 KiB.
      {"kept rotation raises a high peak", parent_with({home(1, weight_tile, 0x18000, 0x18000)}), false},
      // The peak (100 KiB on an unused tile) stays, but a kept weight block
      // finds no gap on its tile.
      {"kept weight tile is fragmented", parent_with(fragmented), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint16_t chosen = record_chosen_rotation(row.parent, config, policy);
    ASSERT_NE(chosen, kept);
    record.replay();
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(row.parent, config, policy, 0, &record);
    EXPECT_EQ(record_rotation_of(plan, config), row.replayed ? kept : chosen);
    if (!row.replayed && plan) {
      // Refused, the kept rotation leaves no trace: the GEMM is composed as
      // without a record.
      const auto alone = plan_appended_blocked_gemm_with_memory_policy(row.parent, config, policy);
      ASSERT_TRUE(alone.has_value());
      expect_same_plans(*plan, *alone);
    }
    // Whatever happened, the record still holds the recorded rotation.
    record.replay();
    EXPECT_EQ(composed_rotation(rows[0].parent, config, policy, &record), kept);
  }
}

// Eight tiles; tile 3's interleaved region is full of live data, where no
// accumulator group finds room. With `loaded`, tiles 4 to 6 also hold
// 32 KiB each higher up, so that of the unrotated GEMM (computing on tiles
// 0 and 1, its four 8 KiB weight blocks on tiles 4 to 7) rotation 3 alone
// puts no weight block on a loaded tile (a peak of 32 KiB, every other one
// 40 KiB), but computes on tile 3. Rotations 2 and 4 come next, equal but
// for the rotation; 2 computes on tile 3 as well.
Schedule fallback_parent(bool loaded) {
  Schedule parent{.tile_count = 8};
  parent.phases.resize(2, Phase(ExchangePhase{}));
  parent.allocations.push_back(home(1, 3, kInterleavedBase, kInterleavedLimit - kInterleavedBase));
  if (loaded) {
    for (std::uint16_t t = 4; t <= 6; ++t) parent.allocations.push_back(home(1 + t, t, 0x88000, 0x8000));
  }
  return parent;
}

TEST(PlanAppendedBlockedGemm, FallsBackToTheNextBestRotationWhoseTilesHaveRoom) {
  const MemoryPolicy policy = vrk21_default();
  const BlockedGemmConfig config = small_config(8);
  const auto alone = plan_blocked_gemm(config);
  ASSERT_TRUE(alone.has_value());
  std::set<std::uint16_t> computing, weights;
  for (const Allocation& a : alone->schedule.allocations)
    if (a.kind.is_home() && a.address >= kInterleavedBase && a.address < kInterleavedLimit) computing.insert(a.tile);
  for (const BlockPlacement& b : alone->right) weights.insert(b.tile);
  ASSERT_EQ(computing, (std::set<std::uint16_t>{0, 1}));
  ASSERT_EQ(weights, (std::set<std::uint16_t>{4, 5, 6, 7}));

  const Schedule parent = fallback_parent(true);
  ASSERT_EQ(record_chosen_rotation(parent, config, policy), 3);
  // Among the rest by their keys, 2 has no room either: 4, not the lowest
  // with room (0), and 4 tiles on from the unrotated plan, not from 3.
  EXPECT_EQ(composed_rotation(parent, config, policy, nullptr), 4);
  const auto allowed = [](std::set<std::uint16_t> refused) {
    return [refused](std::uint16_t r) { return !refused.contains(r); };
  };
  EXPECT_EQ(detail::choose_resident_tile_rotation_where(parent, alone->right, 2, policy, allowed({3})), 2);
  EXPECT_EQ(detail::choose_resident_tile_rotation_where(parent, alone->right, 2, policy, allowed({3, 2, 4})), 1);
  EXPECT_EQ(
      detail::choose_resident_tile_rotation_where(parent, alone->right, 2, policy, allowed({0, 1, 2, 3, 4, 5, 6, 7})),
      std::nullopt);

  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  expect_splices_without_overlap(parent, std::move(*plan));
}

// A recording layer keeps the rotation its GEMM was placed at, so that the
// layers replaying it take that one where it has room, not each its own
// fallback from the refused one. Replayed where only tile 3 is full, the
// refused rotation would fall back to 0.
TEST(ResidentRotationRecord, KeepsTheFallbackRotationItWasPlacedAt) {
  const MemoryPolicy policy = vrk21_default();
  const BlockedGemmConfig config = small_config(8);
  ResidentRotationRecord record;
  record.record();
  EXPECT_EQ(composed_rotation(fallback_parent(true), config, policy, &record), 4);
  // Its foreseen peak is rotation 4's: a weight block on tile 3, beside the
  // full interleaved region.
  EXPECT_EQ(record.state().planned_peak, 0xA000u);
  record.replay();
  EXPECT_EQ(composed_rotation(fallback_parent(false), config, policy, &record), 4);
}

TEST(ResidentRotationRecord, RecordingLeavesRoomForTheLayersThatReplayIt) {
  // Eight tiles with a 128 KiB arena each (half of it 64 KiB); tile 0 holds
  // 40 KiB, and every instance of the GEMM puts four 8 KiB weight blocks on
  // four tiles, in fresh memory there, and may put a parameter block (a
  // bias) beside each of them.
  const BlockedGemmConfig config = small_config(8);
  struct Row {
    const char* name;
    std::size_t instances;
    std::size_t recorded_for;
    std::uint32_t parameter_bytes;
    bool every_replay_kept;
  };
  const Row rows[] = {
      {"recorded for all ten", 10, 10, 0, true},
      {"recorded for more than replay", 6, 10, 0, true},
      // The pile passes half the arena at the ninth instance, above anything
      // one instance foresaw, where other tiles are still empty.
      {"recorded for one of ten", 10, 1, 0, false},
      {"recorded for one of eight", 8, 1, 0, true},
      // The weights alone foresee 80 KiB on their tiles; the parameters
      // take the tenth instance to 84.5 KiB. The recording layer's whole
      // growth foresees that pile.
      {"recorded for all ten, with parameters", 10, 10, 0x200, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x30000);
    Schedule parent{.tile_count = 8};
    parent.phases.resize(2, Phase(ExchangePhase{}));
    parent.allocations.push_back(home(1, 0, 0x10000, 0xA000));
    ResidentRotationRecord record;
    std::size_t tensor = 100;
    std::vector<std::uint16_t> rotations;
    for (std::size_t instance = 0; instance < row.instances; ++instance) {
      if (instance == 0) {
        record.record(row.recorded_for);
      } else {
        record.replay();
      }
      const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy, 0, &record);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      rotations.push_back(record_rotation_of(plan, config));
      for (const BlockPlacement& b : plan->right) {
        if (instance == 0) {
          EXPECT_NE(b.tile, 0);  // away from the loaded tile
        }
        parent.allocations.push_back(home(tensor++, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2));
        // Above the loaded tile's data, below the weights placed high.
        if (row.parameter_bytes > 0)
          parent.allocations.push_back(home(tensor++, b.tile,
                                            0x1A000 + static_cast<std::uint32_t>(instance) * row.parameter_bytes,
                                            row.parameter_bytes));
      }
    }
    const bool kept = std::ranges::count(rotations, rotations.front()) == std::ptrdiff_t(rotations.size());
    EXPECT_EQ(kept, row.every_replay_kept);
  }
}


TEST(ResidentRotationRecord, RecordingLeavesRoomForTheGemmsThatFollowInTheLayer) {
  // Eight tiles, tile 0 holding 32 KiB; each of the layer's two GEMMs puts
  // three 8 KiB weight blocks on tiles 1, 2 and 4 (unrotated), and four
  // layers share the recorded tiles. Recorded alone, the first GEMM takes
  // tiles 1, 2 and 4, and no rotation of the second then misses them; after
  // a layer that composed both, the first leaves the second three tiles.
  BlockedGemmConfig config = small_config(8);
  config.columns = 192;
  config.inner_dimension = 64;
  struct Row {
    const char* name;
    bool layer_before;
    std::uint64_t peak;
  };
  const Row rows[] = {
      {"after a layer that composed both", true, 0x8000},
      {"with no layer before", false, 0x10000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0x30000);
    Schedule parent{.tile_count = 8};
    parent.phases.resize(2, Phase(ExchangePhase{}));
    parent.allocations.push_back(home(1, 0, 0x10000, 0x8000));
    ResidentRotationRecord record;
    if (row.layer_before) {
      record.choose();
      for (int gemm = 0; gemm < 2; ++gemm)
        ASSERT_TRUE(plan_appended_blocked_gemm_with_memory_policy(parent, config, policy, 0, &record).has_value());
    }
    std::size_t tensor = 100;
    std::vector<std::uint16_t> rotations;
    for (std::size_t layer = 0; layer < 4; ++layer) {
      if (layer == 0) {
        record.record(4);
      } else {
        record.replay();
      }
      for (int gemm = 0; gemm < 2; ++gemm) {
        const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy, 0, &record);
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        rotations.push_back(record_rotation_of(plan, config));
        for (const BlockPlacement& b : plan->right)
          parent.allocations.push_back(home(tensor++, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2));
      }
    }
    for (std::size_t i = 2; i < rotations.size(); ++i) EXPECT_EQ(rotations[i], rotations[i % 2]) << i;
    std::vector<std::uint64_t> load(8, 0);
    for (const Allocation& a : parent.allocations) load[a.tile] += a.size;
    EXPECT_EQ(std::ranges::max(load), row.peak);
  }
}

}  // namespace
}  // namespace vrk_compiler
