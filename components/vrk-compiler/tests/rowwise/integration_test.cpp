// Row-sharded operations chained on the schedule of a real blocked GEMM, as
// the encoder builders use them; every schedule must pass the allocation
// check and lower to per-tile programs.

#include <gtest/gtest.h>

#include <bit>

#include "support.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_compiler::rowwise {
namespace {

using namespace testing;

// Eight tiles match the GEMM's 4 x 2 output blocks, one per tile.
constexpr std::uint16_t kTiles = 8;

// 96 x 64 times 64 x 128 on 8 tiles: 4 row shards of 24 rows by 2 column
// blocks of 64 gives 8 output blocks, one per tile.
BlockedGemmPlan plan_gemm() {
  auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 96,
                                                  .inner_dimension = 64,
                                                  .columns = 128,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 64,
                                                  .row_block_dimension = 24,
                                                  .tile_count = kTiles,
                                                  .data_base = 0x10000,
                                                  .data_limit = 0x50000});
  EXPECT_EQ(message_of(plan), "ok");
  // An empty plan is returned after the failed EXPECT so the helper still has a value to give
  // back.
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

MemoryPolicy encoder_policy() {
  // Resident allocations get only the ordinary high region; transient ones get both the low and
  // high regions, within the 0x60000 to 0xE8000 window passed alongside.
  const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh};
  const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryLow, Vrk21MemoryRegion::OrdinaryHigh};
  auto policy = MemoryPolicy::vrk21(0x60000, 0xE8000, resident, transient);
  EXPECT_EQ(message_of(policy), "ok");
  return policy ? std::move(*policy) : MemoryPolicy{};
}

// The allocation check passes and the schedule lowers to one program per tile.
void expect_packageable(const Schedule& s) {
  EXPECT_EQ(message_of(s.validate_allocations()), "ok");
  auto programs = s.lower_tile_programs(vrk_exchange::Topology::k710());
  ASSERT_EQ(message_of(programs), "ok");
  EXPECT_EQ(programs->size(), s.tile_count);
}

// Every phase pair alternates exchange and compute from `first` on, and each
// compute phase's op is its index.
void expect_phase_pairs(const Schedule& s, std::size_t first) {
  for (std::size_t p = first; p < s.phases.size(); ++p) {
    SCOPED_TRACE(p);
    // Offsets 0, 2, 4 from first must be exchange phases and offsets 1, 3, 5 compute phases.
    EXPECT_EQ(s.phases[p].is_exchange(), (p - first) % 2 == 0);
    if (const ComputePhase* compute = s.phases[p].compute()) {
      // Ops are numbered by phase index, so an op ID also locates its compute phase.
      EXPECT_EQ(compute->op, OpId(p));
    }
  }
}

TEST(RowwiseIntegration, GemmOutputThroughGatherLayerNormsResidualAddAndEndedLifetimes) {
  BlockedGemmPlan plan = plan_gemm();
  Schedule& s = plan.schedule;
  // Only phases appended after the GEMM are checked for alternation.
  const std::size_t gemm_phases = s.phases.size();
  const MemoryPolicy policy = encoder_policy();
  const AppendAffineLayerNormConfig norm_config{.data_base = 0x60000,
                                                .data_limit = 0xE8000,
                                                .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};

  // Gathers the GEMM's 128-column C16 output blocks into A16 row shards in the 0x88000 to 0xE8000
  // window: 96 rows become 4 shards, one on each of tiles 0 to 3.
  auto shards = append_c16_to_a16_row_shards(s, plan.output, {.columns = 128, .data_base = 0x88000, .data_limit = 0xE8000});
  ASSERT_EQ(message_of(shards), "ok");
  ASSERT_EQ(shards->size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) EXPECT_EQ((*shards)[i].tile, i);
  // Nothing reads the GEMM output after the gather, so its homes end here.
  ASSERT_EQ(message_of(end_tensor_lifetimes(s, tensors_of(plan.output))), "ok");

  // Records where the norm's allocations begin, so its affine parameter allocations appended from
  // this index can be made resident.
  const std::size_t norm_start = s.allocations.size();
  auto norm = append_affine_layer_norm_f16_with_memory_policy(s, *shards, norm_config, policy);
  ASSERT_EQ(message_of(norm), "ok");
  ASSERT_EQ(message_of(make_tensors_resident_since(s, norm_start, tensors_of(norm->affine))), "ok");
  const ComputePhase& norm_phase = compute_at(s, s.phases.size() - 1);
  for (const KernelCommand& command : norm_phase.commands) {
    // Each plain norm command reads only its shard and the scale row.
    EXPECT_EQ(command.specialization->operation, "layer_norm_affine_f16");
    EXPECT_EQ(command.inputs.size(), 2u);
  }

  // The residual stream: the normalised shards plus the gathered ones, in place.
  auto sum = append_add_f16_row_shards_in_place(s, norm->output, *shards);
  ASSERT_EQ(message_of(sum), "ok");
  const std::size_t fused_start = s.allocations.size();
  // The fused step adds the gathered shards to the sum and normalises it, and its parameters are
  // made resident the same way.
  auto fused = append_add_affine_layer_norm_f16_with_memory_policy(s, *sum, *shards, norm_config, policy);
  ASSERT_EQ(message_of(fused), "ok");
  ASSERT_EQ(message_of(make_tensors_resident_since(s, fused_start, tensors_of(fused->affine))), "ok");
  // The fused step is the last reader of the shards, the sum and its own output, so all of them
  // end here.
  ASSERT_EQ(message_of(end_tensor_lifetimes(s, tensors_of(*shards, *sum, fused->output))), "ok");

  // Every rowwise step here starts with an exchange phase, so alternation begins at the first
  // appended phase.
  expect_phase_pairs(s, gemm_phases);
  expect_packageable(s);
  // The gathered shards' homes were closed where they were last read.
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home() && a.tensor == (*shards)[0].tensor) {
      // The shards' last reader is the final compute phase. Lifetimes end exclusively, so closing
      // there leaves live_until at the phase count.
      EXPECT_EQ(a.live_until, s.phases.size());
    }
  }
}

TEST(RowwiseIntegration, GemmThroughGeluIntoABlockFormGemmReblockedIntoBalancedShards) {
  BlockedGemmPlan plan = plan_gemm();
  Schedule& s = plan.schedule;
  const std::size_t gemm_phases = s.phases.size();
  const MemoryPolicy policy = encoder_policy();

  // GeLU of the 8 output blocks (24 x 64 each) as A16 blocks in place of
  // the MLP's hidden activation.
  auto gelu = append_c16_to_a16_blocks_gelu_f16_in_arenas(s, plan.output, policy.transient);
  ASSERT_EQ(message_of(gelu), "ok");
  ASSERT_EQ(gelu->size(), plan.output.size());
  // The GeLU has read the GEMM output, so the GEMM output's homes end here.
  ASSERT_EQ(message_of(end_tensor_lifetimes(s, tensors_of(plan.output))), "ok");

  // The down projection, 96 x 128 times 128 x 64, reads the A16 blocks.
  auto down = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, *gelu,
                                                                         BlockedGemmConfig{.rows = 96,
                                                                                           .inner_dimension = 128,
                                                                                           .columns = 64,
                                                                                           .block_dimension = 64,
                                                                                           .inner_block_dimension = 64,
                                                                                           .row_block_dimension = 24,
                                                                                           .tile_count = kTiles,
                                                                                           .data_base = 0x10000,
                                                                                           .data_limit = 0x50000},
                                                                         policy);
  ASSERT_EQ(message_of(down), "ok");
  // The down projection's weights stay resident, while the GeLU blocks end once it has read them.
  ASSERT_EQ(message_of(make_tensors_resident(s, tensors_of(down->right))), "ok");
  ASSERT_EQ(message_of(end_tensor_lifetimes(s, tensors_of(*gelu))), "ok");

  // Its C16 output in 6 balanced shards of 16 rows on tiles 0 to 5.
  const std::size_t reblock_phase = s.phases.size();
  // The 64-column C16 output is reblocked into 16-row shards: 96 / 16 = 6 shards, on tiles 0 to 5
  // of the 8.
  auto shards = append_c16_to_a16_row_shards_reblocked_in_arenas(s, down->output, 64, 16, policy.transient);
  ASSERT_EQ(message_of(shards), "ok");
  ASSERT_EQ(shards->size(), 6u);
  for (std::uint16_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*shards)[i].tile, i);
    EXPECT_EQ((*shards)[i].row_start, 16 * i);
    EXPECT_EQ((*shards)[i].rows, 16);
  }
  for (std::size_t p = reblock_phase + 1; p < s.phases.size(); p += 2) {
    for (const KernelCommand& command : compute_at(s, p).commands) {
      EXPECT_EQ(command.specialization->operation, "reblock_f16_c16_to_a16");
      // Each reblock command runs on a single worker.
      EXPECT_EQ(command.specialization->worker_count, 1);
    }
  }
  ASSERT_EQ(message_of(end_tensor_lifetimes(s, tensors_of(down->output))), "ok");

  // The GeLU appended a lone compute phase right after the GEMM, so alternation starts one phase
  // later.
  expect_phase_pairs(s, gemm_phases + 1);
  expect_packageable(s);
}

}  // namespace
}  // namespace vrk_compiler::rowwise
