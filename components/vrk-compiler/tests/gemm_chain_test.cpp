/*
 * Composes a chain on a 1472-tile schedule through the memory-policy entry points. Row shards are
 * first placed as A16 homes, and a blocked GEMM with expanding FP8 weights reads them. Per-block
 * weight scales are then set on that GEMM's phases and a bias is added. Second GEMM reads A16
 * blocks shaped like the first one's output, and allocations are validated after each stage.
 */
#include <gtest/gtest.h>

#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"

namespace vrk_compiler {
namespace {

MemoryPolicy chain_policy() {
  using R = Vrk21MemoryRegion;
  const R resident[] = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  const R transient[] = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  // The resident and transient arrays give each kind's region order over 0x6C000..0xE8000.
  auto policy = MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient);
  EXPECT_TRUE(policy.has_value());
  return std::move(*policy);
}

// A16 data that a previous operation left in the schedule: a home on `tile`
// found among what is live from now on, in the transient arenas.
std::uint32_t place_home(Schedule& s, const MemoryPolicy& policy, TensorId tensor, std::uint16_t tile,
                         std::uint32_t size) {
  // Starting at the current phase count puts the home after every phase already in the schedule.
  const std::size_t now = s.phases.size();
  auto address =
      find_free_region_in_arenas(s, tile, size, now, kOpenLifetime, policy.transient, 8, MemoryPlacement::Low);
  EXPECT_TRUE(address.has_value()) << address.error().message();
  // Pushing the home into the schedule makes later searches, including the next place_home, avoid
  // it.
  s.allocations.push_back(Allocation{tensor, tile, *address, size, now, kOpenLifetime, AllocationKind::home()});
  return *address;
}

std::size_t next_tensor(const Schedule& s) {
  // Starts at 1, so tensor 0 is never handed out; with tensors 3 and 7 in the schedule the result
  // is 8.
  std::size_t next = 1;
  for (const Allocation& a : s.allocations) next = std::max<std::size_t>(next, std::size_t{a.tensor.value} + 1);
  return next;
}

// Row shards in, an expanded-FP8 GEMM with bias and per-block scales, then a
// GEMM on A16 blocks, all on the card's 1472 tiles: the finished schedule
// passes the allocation check.
TEST(GemmChain, ShardsThenFp8WeightsWithBiasThenBlocksValidate) {
  const MemoryPolicy policy = chain_policy();
  Schedule s{.tile_count = 1472};
  // Two phases make the shards live from phase 2 on.
  s.phases.resize(2, Phase(ExchangePhase{}));

  std::vector<rowwise::RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < 5; ++i) {
    const TensorId tensor(next_tensor(s));
    // Four shards of 24 rows and one of 8 make the GEMM's 104 rows, starting at rows 0, 24, 48, 72
    // and 96, against its row blocks of 26.
    const std::uint16_t rows = i == 4 ? 8 : 24;  // 104 rows in shards that do not match the GEMM's
    const std::uint16_t tile = static_cast<std::uint16_t>(i * 7);
    // 2 bytes per element: a 24-row shard is 2 * 24 * 192 = 9216 bytes.
    const std::uint32_t address = place_home(s, policy, tensor, tile, 2u * rows * 192);
    shards.push_back(rowwise::RowShardPlacement{tile, static_cast<std::uint16_t>(24 * i), rows, 192, tensor, address});
  }

  const BlockedGemmConfig first{.rows = 104,
                                .inner_dimension = 192,
                                .columns = 256,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = 26,
                                .tile_count = 1472,
                                .data_base = 0x88000,
                                .data_limit = 0xE8000,
                                .data_type = GemmDataType::F16F8Weights(0),
                                .retain_profile_metadata = true};
  // Remembering the phase count lets the scales apply only to the phases this GEMM appends.
  const std::size_t before_first = s.phases.size();
  auto up = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, first, policy);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  std::vector<std::int8_t> scales;
  // One scale per right block, cycling through -3..3.
  for (std::size_t i = 0; i < up->right.size(); ++i) scales.push_back(static_cast<std::int8_t>(i % 7) - 3);
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(s, before_first, s.phases.size(), up->right, scales).has_value());
  auto bias = append_bias_f16_c16_in_arenas(s, up->output, policy.resident);
  ASSERT_TRUE(bias.has_value()) << bias.error().message();
  ASSERT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();

  // A16 blocks of the first GEMM's output shape (as a GeLU would leave them),
  // on the output blocks' tiles.
  std::vector<BlockPlacement> blocks;
  // Each new block copies an output block's tile and shape but gets a fresh tensor and an A16 home
  // of 2 bytes per element.
  for (const BlockPlacement& o : up->output) {
    const TensorId tensor(next_tensor(s));
    const std::uint32_t address = place_home(s, policy, tensor, o.tile, 2u * o.rows * o.columns);
    blocks.push_back(BlockPlacement{tensor, o.tile, address, o.block_row, o.block_column, o.row_start, o.rows,
                                    o.column_start, o.columns});
  }
  const BlockedGemmConfig second{.rows = 104,
                                 .inner_dimension = 256,
                                 .columns = 192,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 52,
                                 .tile_count = 1472,
                                 .data_base = 0x88000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::F16(),
                                 .retain_profile_metadata = false};
  auto down = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, blocks, second, policy);
  ASSERT_TRUE(down.has_value()) << down.error().message();
  // 104 rows in row blocks of 52 give 2, and 192 columns in blocks of 64 give 3; 256 inner in
  // blocks of 64 gives 4 right blocks per column.
  EXPECT_EQ(down->output.size(), 2u * 3);
  EXPECT_EQ(down->right.size(), 4u * 3);
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

}  // namespace
}  // namespace vrk_compiler
