/*
 * Checks plan_blocked_gemm on a worked 256 x 768 x 768 FP16 example and on smaller configs,
 * reading the block placements, tensor identifiers, alternating exchange and compute phases,
 * kernel commands and SRAM allocation records it produces. Identifiers run in fixed ranges (left
 * blocks, right blocks, output blocks, accumulators, a reserved range, then output pieces), so
 * tests index allocations by number. Table-driven cases edit the example config and expect either
 * a given error kind and message, checked in rule order, or a plan whose allocations validate. The
 * plan_of, compute_at and exchange_at helpers record a failure and hand back an empty value so
 * that later checks keep running.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "gemm_example.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using Metadata = std::map<std::string, std::string>;
using vrk_testing::ErrorIs;

// The worked example: 256 x 768 x 768 FP16 with 64 x 64 blocks on 1472 tiles.
BlockedGemmConfig example() { return gemm_testing::example_gemm(); }

// Records a failure and returns a default plan when planning fails; gtest evaluates the streamed
// error() only when the expectation fails, so it is never read from a successful plan.
BlockedGemmPlan plan_of(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

// phases.at throws on an index past the end; a phase of the other kind gives a static empty
// ComputePhase, so loops over its commands run zero times after the failure is recorded.
const ComputePhase& compute_at(const Schedule& s, std::size_t phase) {
  const ComputePhase* compute = s.phases.at(phase).compute();
  EXPECT_NE(compute, nullptr) << "phase " << phase;
  static const ComputePhase empty;
  return compute != nullptr ? *compute : empty;
}

// Same fallback as compute_at for exchange phases: an empty transfer list instead of a null
// dereference.
const ExchangePhase& exchange_at(const Schedule& s, std::size_t phase) {
  const ExchangePhase* exchange = s.phases.at(phase).exchange();
  EXPECT_NE(exchange, nullptr) << "phase " << phase;
  static const ExchangePhase empty;
  return exchange != nullptr ? *exchange : empty;
}

TEST(PlanBlockedGemm, ExampleBlocksAndIdentifiers) {
  const BlockedGemmPlan plan = plan_of(example());
  // 256 / 64 = 4 row blocks times 768 / 64 = 12 inner blocks give 48 left blocks, 12 inner blocks
  // times 12 column blocks give 144 right blocks, and 4 times 12 give 48 output blocks.
  ASSERT_EQ(plan.left.size(), 48u);
  ASSERT_EQ(plan.right.size(), 144u);
  ASSERT_EQ(plan.output.size(), 48u);
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  EXPECT_TRUE(plan.schedule.peak_sram.empty());

  // Left (0, 0) is consumed by tiles 0..11 and lands on tile 12; left (0, 1)
  // starts at tile 1, skips 1..11 and takes tile 13 (tile 12 carries 8192 bytes).
  EXPECT_EQ(plan.left[0], (BlockPlacement{TensorId(0), 12, 0x10000, 0, 0, 0, 64, 0, 64}));
  // Left blocks are numbered row by row over 12 inner blocks, so index 13 is block row 1, inner
  // block 1, starting at row 64.
  EXPECT_EQ(plan.left[1], (BlockPlacement{TensorId(1), 13, 0x10000, 0, 1, 0, 64, 64, 64}));
  EXPECT_EQ(plan.left[13].block_row, 1);
  EXPECT_EQ(plan.left[13].row_start, 64);
  // Right identifiers follow the 48 left ones; right index 13 is inner row 1, column block 1,
  // hence both of its starting offsets of 64.
  EXPECT_EQ(plan.right.front().tensor, TensorId(48));
  EXPECT_EQ(plan.right[13], (BlockPlacement{plan.right[13].tensor, plan.right[13].tile, plan.right[13].address, 1, 1,
                                            64, 64, 64, 64}));
  // Output block (0, 0): identifier 192, computed on tile 0 and kept on tile 1.
  EXPECT_EQ(plan.output[0].tensor, TensorId(192));
  // Output block i is computed on tile i and kept on tile i + 1, so block 47 lands on tile 48.
  EXPECT_EQ(plan.output[0].tile, 1);
  EXPECT_EQ(plan.output[47].tensor, TensorId(239));
  EXPECT_EQ(plan.output[47].tile, 48);

  // Homes first: left, right, output blocks, one each, resident.
  const AllocationList& a = plan.schedule.allocations;
  // 240 homes = 48 left + 144 right + 48 output, in identifier order from 0.
  ASSERT_GE(a.size(), 240u);
  for (std::size_t i = 0; i < 240; ++i) {
    EXPECT_EQ(a[i].tensor, TensorId(i));
    EXPECT_EQ(a[i].kind, AllocationKind::home());
    EXPECT_EQ(a[i].live_from, 0u);
    EXPECT_EQ(a[i].live_until, kOpenLifetime);
  }
  // Accumulators from 240, pieces from 336 (expanded right blocks reserve 288..335).
  EXPECT_EQ(a[240], (Allocation{TensorId(240), 0, 0x80000, 8192, 0, 13, AllocationKind::home()}));
  EXPECT_EQ(a[287].tensor, TensorId(287));
  EXPECT_TRUE(plan.schedule.validate_allocations().has_value()) << plan.schedule.validate_allocations().error().message();
}

TEST(PlanBlockedGemm, ExamplePhasesAndCommands) {
  const BlockedGemmPlan plan = plan_of(example());
  const Schedule& s = plan.schedule;
  ASSERT_EQ(s.phases.size(), 14u);  // 6 batches of 2 inner blocks, evacuation, copy
  for (std::size_t p = 0; p < 14; ++p) {
    // Exchange and compute phases alternate starting with an exchange, and each compute phase's op
    // id equals its phase index.
    EXPECT_EQ(s.phases[p].is_exchange(), p % 2 == 0) << p;
    if (const ComputePhase* c = s.phases[p].compute()) {
      EXPECT_EQ(c->op, OpId(p));
    }
  }

  const ComputePhase& first = compute_at(s, 1);
  // 96 = 48 output blocks times the 2 inner blocks of this batch: the first 48 start each
  // accumulator (init), the next 48 add inner block 1 on the same tiles.
  ASSERT_EQ(first.commands.size(), 96u);
  for (std::size_t i = 0; i < 96; ++i) {
    const KernelCommand& c = first.commands[i];
    EXPECT_EQ(c.tile, i % 48);
    EXPECT_EQ(c.specialization->operation, i < 48 ? "gemm_f16_init_small_rows" : "gemm_f16_accumulate_small_rows");
    EXPECT_EQ(c.output, TensorId(240 + i % 48));
  }
  const KernelCommand& m = first.commands[49];  // output block (0, 1), inner block 1, on tile 1
  // Block (0, 1) with inner block 1 reads left block 1 (row 0, inner 1) and right block 48 + 12 +
  // 1, the right block at inner row 1, column 1.
  EXPECT_EQ(m.inputs, (std::vector<TensorId>{TensorId(1), TensorId(48 + 12 + 1)}));
  EXPECT_TRUE(m.arguments.empty());
  EXPECT_EQ(m.specialization->shape, (std::vector<std::size_t>{64, 64, 64}));
  EXPECT_EQ(m.specialization->role, "blocked-gemm");
  EXPECT_EQ(m.specialization->alignment, 32u);
  EXPECT_EQ(m.specialization->worker_count, 6);
  EXPECT_EQ(m.metadata, (Metadata{{"label", "GEMM block (0, 1) inner block 1"},
                                  {"wave", "0"},
                                  {"output_block_row", "0"},
                                  {"output_block_column", "1"},
                                  {"inner_block", "1"},
                                  {"row_start", "0"},
                                  {"rows", "64"},
                                  {"output_bytes", "8192"},
                                  {"block_dimension", "64"},
                                  {"inner_block_dimension", "64"}}));
  // Later batches only accumulate; the init variant appears in the first compute phase alone.
  for (std::size_t p : {3u, 5u, 7u, 9u, 11u}) {
    for (const KernelCommand& c : compute_at(s, p).commands) {
      EXPECT_EQ(c.specialization->operation, "gemm_f16_accumulate_small_rows");
    }
  }

  // The first batch brings both operands of inner blocks 0 and 1 to every
  // computing tile (no operand is stored on its consumer): slot 1 starts at 16384.
  const ExchangePhase& x0 = exchange_at(s, 0);
  // 4 x 48: each computing tile receives the left and right blocks of inner blocks 0 and 1, with
  // the 96 transfers of inner block 0 first, so transfer 96 is left block 1 from tile 13.
  ASSERT_EQ(x0.transfers.size(), 4u * 48);
  EXPECT_EQ(x0.transfers[0], (Transfer{12, 0, TensorId(0), 8192}));
  EXPECT_EQ(x0.transfers[1].tensor, TensorId(48));
  EXPECT_EQ(x0.transfers[1].bytes, 8192u);
  EXPECT_EQ(x0.transfers[96], (Transfer{13, 0, TensorId(1), 8192}));
  const AllocationList& a = s.allocations;
  // Staging on the receiver starts at 0x50000: left 0 at 0x50000, right 48 at 0x50000 + 8192 =
  // 0x52000, and inner block 1's slot 16384 in, at 0x54000; each lives from phase 0 to 1.
  EXPECT_EQ(a[288], (Allocation{TensorId(0), 0, 0x50000, 8192, 0, 1, AllocationKind::exchange_staging(0)}));
  EXPECT_EQ(a[289], (Allocation{TensorId(48), 0, 0x52000, 8192, 0, 1, AllocationKind::exchange_staging(0)}));
  EXPECT_EQ(a[288 + 96], (Allocation{TensorId(1), 0, 0x54000, 8192, 0, 1, AllocationKind::exchange_staging(0)}));

  // Evacuation at 12: one 8192-byte piece per block (129 rows fit one
  // transfer), from the computing tile to the block's tile.
  const ExchangePhase& v = exchange_at(s, 12);
  // One transfer per output block, from its computing tile i to its keeping tile i + 1; piece
  // identifiers step by two per block here, so block 5 sends 336 + 10.
  ASSERT_EQ(v.transfers.size(), 48u);
  EXPECT_EQ(v.transfers[0], (Transfer{0, 1, TensorId(336), 8192}));
  EXPECT_EQ(v.transfers[5], (Transfer{5, 6, TensorId(336 + 10), 8192}));
  // The last 3 x 48 records are the pieces, three each: at the accumulator address for phase 12
  // only, in staging on the receiving tile for 12..13, and as an alias of output tensor 192's home
  // for 13..14.
  const std::size_t pieces = a.size() - 3 * 48;
  EXPECT_EQ(a[pieces], (Allocation{TensorId(336), 0, 0x80000, 8192, 12, 12, AllocationKind::home()}));
  EXPECT_EQ(a[pieces + 1], (Allocation{TensorId(336), 1, 0x50000, 8192, 12, 13, AllocationKind::exchange_staging(12)}));
  EXPECT_EQ(a[pieces + 2], (Allocation{TensorId(336), 1, plan.output[0].address, 8192, 13, 14,
                                       AllocationKind::home_alias(TensorId(192))}));

  const ComputePhase& copy = compute_at(s, 13);
  ASSERT_EQ(copy.commands.size(), 48u);
  // Input and output are both the piece identifier, whose staging and home-alias records differ in
  // address and lifetime; the store runs on the keeping tile.
  const KernelCommand& store = copy.commands[0];
  EXPECT_EQ(store.tile, 1);
  EXPECT_EQ(store.output, TensorId(336));
  EXPECT_EQ(store.inputs, (std::vector<TensorId>{TensorId(336), TensorId(336)}));
  EXPECT_EQ(store.arguments, (std::vector<std::uint32_t>{1024, 170, 4}));  // 8192 / 8 = 1024 = 6 * 170 + 4
  EXPECT_EQ(store.specialization->operation, "copy_u64");
  EXPECT_EQ(store.specialization->shape, (std::vector<std::size_t>{1024}));
  // With profile metadata retained, the role names the wave and the row range; the next test shows
  // the plain role without it.
  EXPECT_EQ(store.specialization->role, "output-wave-0-rows-0..64");
  EXPECT_EQ(store.specialization->alignment, 8u);
  EXPECT_EQ(store.metadata, (Metadata{{"label", "store GEMM block (0, 0) rows 0..64"},
                                      {"wave", "0"},
                                      {"output_block_row", "0"},
                                      {"output_block_column", "0"},
                                      {"row_start", "0"},
                                      {"rows", "64"},
                                      {"bytes", "8192"}}));
}

TEST(PlanBlockedGemm, WithoutProfileMetadata) {
  BlockedGemmConfig config = example();
  // Dropping profile metadata empties the metadata and the expansion and store shapes and gives
  // generic roles, while the multiply keeps its 64 x 64 x 64 shape and role and the store keeps
  // its word arguments.
  config.retain_profile_metadata = false;
  // FP8 weights add expansion commands, so their shape, role and metadata are covered as well.
  config.data_type = GemmDataType::F16F8Weights(-3);
  const BlockedGemmPlan plan = plan_of(config);
  const ComputePhase& first = compute_at(plan.schedule, 1);
  const KernelCommand& expand = first.commands[0];
  EXPECT_EQ(expand.specialization->operation, "expand_f8_f143_to_f16");
  EXPECT_TRUE(expand.specialization->shape.empty());
  EXPECT_EQ(expand.specialization->role, "weight-expansion");
  EXPECT_TRUE(expand.metadata.empty());
  const KernelCommand& multiply = first.commands[1];
  EXPECT_EQ(multiply.specialization->shape, (std::vector<std::size_t>{64, 64, 64}));
  EXPECT_EQ(multiply.specialization->role, "blocked-gemm");
  EXPECT_TRUE(multiply.metadata.empty());
  const KernelCommand& store = compute_at(plan.schedule, 13).commands[0];
  EXPECT_TRUE(store.specialization->shape.empty());
  EXPECT_EQ(store.specialization->role, "gemm-output");
  EXPECT_TRUE(store.metadata.empty());
  EXPECT_EQ(store.arguments, (std::vector<std::uint32_t>{1024, 170, 4}));
}

TEST(PlanBlockedGemm, WeightExpansionRecordsAndCommands) {
  BlockedGemmConfig config = example();
  config.data_type = GemmDataType::F16F8Weights(-3);
  const BlockedGemmPlan plan = plan_of(config);
  const Schedule& s = plan.schedule;
  // Right blocks hold 64 x 64 one-byte weights.
  EXPECT_EQ(s.allocations[48].size, 4096u);
  const ComputePhase& first = compute_at(s, 1);
  // Each multiply is preceded by an expansion of its right block, doubling the 96 commands;
  // commands 0 and 1 are the expansion and the multiply of block (0, 0), inner block 0.
  ASSERT_EQ(first.commands.size(), 2u * 96);
  const KernelCommand& expand = first.commands[0];
  EXPECT_EQ(expand.tile, 0);
  // The expanded block takes identifier 288 from the range reserved after the accumulators, and
  // the multiply reads it in place of right block 48.
  EXPECT_EQ(expand.output, TensorId(288));
  EXPECT_EQ(expand.inputs, (std::vector<TensorId>{TensorId(48), TensorId(48)}));
  EXPECT_EQ(expand.arguments, (std::vector<std::uint32_t>{4096, 253}));  // -3 as a byte
  EXPECT_EQ(expand.specialization->shape, (std::vector<std::size_t>{64, 64}));
  EXPECT_EQ(expand.specialization->alignment, 4u);
  // Argument 4096 is the one-byte weight count, while the metadata byte count of 8192 is the FP16
  // size after expansion.
  EXPECT_EQ(expand.metadata, (Metadata{{"label", "expand FP8 weights to FP16"},
                                       {"wave", "0"},
                                       {"inner_block", "0"},
                                       {"bytes", "8192"}}));
  const KernelCommand& multiply = first.commands[1];
  EXPECT_EQ(multiply.specialization->operation, "gemm_f16_f8w_init_small_rows");
  EXPECT_EQ(multiply.inputs, (std::vector<TensorId>{TensorId(0), TensorId(288)}));

  // Every batch compute phase starts with one empty-lifetime scratch record per
  // block at 0x82000, the 32-byte rounding of the accumulator's end.
  std::size_t scratch = 0;
  for (const Allocation& a : s.allocations) {
    // Identifiers 288..335 cover the 48 computing tiles; from == until at an odd index means the
    // record lives only within one compute phase.
    if (a.tensor.value >= 288 && a.tensor.value < 336) {
      ++scratch;
      EXPECT_EQ(a.address, 0x82000u);
      EXPECT_EQ(a.size, 8192u);
      EXPECT_EQ(a.live_from, a.live_until);
      EXPECT_EQ(a.live_from % 2, 1u);
    }
  }
  // 6 batches x 48 tiles = 288 scratch records.
  EXPECT_EQ(scratch, 6u * 48);
  EXPECT_TRUE(s.validate_allocations().has_value());
}

TEST(PlanBlockedGemm, NativeFp8ProductScaleWord) {
  BlockedGemmConfig config = example();
  config.data_type = GemmDataType::F8F143(-3, 1);
  const BlockedGemmPlan plan = plan_of(config);
  const KernelCommand& multiply = compute_at(plan.schedule, 1).commands[0];
  // Native FP8 operands go straight to the FP8 multiply kernel, so command 0 is the multiply
  // itself with no expansion ahead of it.
  EXPECT_EQ(multiply.specialization->operation, "gemm_f8_init_small_rows");
  EXPECT_EQ(multiply.arguments, (std::vector<std::uint32_t>{62}));  // -2 in six bits
}

TEST(PlanBlockedGemm, OutputPiecesOfTallBlocks) {
  struct Row {
    const char* name;
    std::uint16_t rows;
    std::vector<std::uint32_t> piece_bytes;
  };
  // Each row is 128 FP16 columns = 256 bytes; 128 rows split 64 + 64 (2 x 16384 bytes) and 100
  // rows split 64 + 36 (16384 + 36 x 256 = 9216).
  const Row rows[] = {
      // 16592 / 256 = 64 rows per piece.
      {"128 rows leave in two 64-row pieces", 128, {16384, 16384}},
      {"100 rows leave in 64 and 36 rows", 100, {16384, 9216}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One 128 x 128 output block with one 32-wide inner block on 4 tiles: one batch, the
    // evacuation and the copy give 4 phases.
    BlockedGemmConfig config{.rows = row.rows,
                             .inner_dimension = 32,
                             .columns = 128,
                             .block_dimension = 128,
                             .inner_block_dimension = 32,
                             .row_block_dimension = row.rows,
                             .tile_count = 4,
                             .data_base = 0x10000,
                             .data_limit = 0x50000,
                             .data_type = GemmDataType::F16(),
                             .retain_profile_metadata = true};
    const BlockedGemmPlan plan = plan_of(config);
    const Schedule& s = plan.schedule;
    ASSERT_EQ(s.phases.size(), 4u);
    const ExchangePhase& v = exchange_at(s, 2);
    ASSERT_EQ(v.transfers.size(), row.piece_bytes.size());
    for (std::size_t p = 0; p < v.transfers.size(); ++p) {
      // Pieces go from computing tile 0 to keeping tile 1 and are numbered from the output
      // identifier + 3, one per piece.
      EXPECT_EQ(v.transfers[p], (Transfer{0, 1, TensorId(plan.output[0].tensor.value + 3 + p), row.piece_bytes[p]}));
    }
    const ComputePhase& copy = compute_at(s, 3);
    ASSERT_EQ(copy.commands.size(), row.piece_bytes.size());
    const KernelCommand& second = copy.commands[1];
    EXPECT_EQ(second.specialization->role.str(), fmt::format("output-wave-0-rows-64..{}", row.rows));
    EXPECT_EQ(second.metadata.at("row_start"), "64");
    EXPECT_EQ(second.metadata.at("label"), fmt::format("store GEMM block (0, 0) rows 64..{}", row.rows));
    // The second piece sits 16384 bytes into the accumulator, the staging window and the block.
    std::vector<Allocation> records;
    for (const Allocation& a : s.allocations) {
      if (a.tensor == second.output) records.push_back(a);
    }
    ASSERT_EQ(records.size(), 3u);
    // 64 rows x 256 bytes = 16384, the same offset in all three records of the second piece.
    EXPECT_EQ(records[0].address, 0x80000u + 16384);
    EXPECT_EQ(records[1].address, 0x50000u + 16384);
    EXPECT_EQ(records[2].address, plan.output[0].address + 16384);
    EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
  }
}

// Fewer tiles than output blocks: waves of one block per tile, larger row
// shards first, operands stored on the least-loaded non-consumer.
TEST(PlanBlockedGemm, SeveralWavesAndLargeRowShards) {
  BlockedGemmConfig config{.rows = 50,
                           .inner_dimension = 96,
                           .columns = 96,
                           .block_dimension = 32,
                           .inner_block_dimension = 32,
                           .row_block_dimension = 24,
                           .tile_count = 5,
                           .data_base = 0x10000,
                           .data_limit = 0x50000,
                           .data_type = GemmDataType::F16(),
                           .retain_profile_metadata = true};
  const BlockedGemmPlan plan = plan_of(config);
  const Schedule& s = plan.schedule;
  // 3 shards of 17, 17, 16 rows; 9 output blocks make waves of 5 and 4 blocks.
  ASSERT_EQ(plan.output.size(), 9u);
  EXPECT_EQ(plan.output[3].rows, 17);
  EXPECT_EQ(plan.output[6].rows, 16);
  EXPECT_EQ(plan.output[6].row_start, 34);
  EXPECT_EQ(plan.output[4].tile, 0);  // (4 + 1) mod 5
  // Slot = 17 * 32 * 2 + 32 * 32 * 2 = 3136 bytes; all 3 inner blocks in one batch.
  ASSERT_EQ(s.phases.size(), 2u * (2 + 2));
  const ComputePhase& second_wave = compute_at(s, 5);
  // 3 inner blocks times the 4 blocks of the second wave.
  ASSERT_EQ(second_wave.commands.size(), 3u * 4);
  // Wave 1 computes blocks 5..8 on tiles 0..3: block 5 is row 1 (large), block 6 row 2 (small).
  EXPECT_EQ(second_wave.commands[0].specialization->operation, "gemm_f16_init_large_rows");
  EXPECT_EQ(second_wave.commands[1].specialization->operation, "gemm_f16_init_small_rows");
  EXPECT_EQ(second_wave.commands[1].metadata.at("wave"), "1");
  // The first accumulator belongs to wave 0, so it lives from phase 0 until phase 3, that wave's
  // copy.
  const Allocation& accumulator = s.allocations[27];  // after 9 left, 9 right and 9 output homes
  EXPECT_EQ(accumulator.live_from, 0u);
  EXPECT_EQ(accumulator.live_until, 3u);
  // No operand is stored on a tile that multiplies it (5 tiles leave room).
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < 3; ++k) {
      // Output (r, c) is block r * 3 + c, computed on tile (r * 3 + c) mod 5; left block (r, k)
      // must avoid all three computing tiles of its row.
      for (std::size_t c = 0; c < 3; ++c) EXPECT_NE(plan.left[r * 3 + k].tile, (r * 3 + c) % 5);
    }
  }
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

// With at least as many column blocks as tiles every tile consumes every left
// block of a shard: the least-loaded tile overall takes it and receives no
// transfer for it.
TEST(PlanBlockedGemm, LeftBlocksFallBackToTheLeastLoadedTile) {
  BlockedGemmConfig config{.rows = 12,
                           .inner_dimension = 64,
                           .columns = 128,
                           .block_dimension = 32,
                           .inner_block_dimension = 32,
                           .row_block_dimension = 12,
                           .tile_count = 3,
                           .data_base = 0x10000,
                           .data_limit = 0x50000,
                           .data_type = GemmDataType::F16(),
                           .retain_profile_metadata = false};
  // One 12-row shard, 2 inner blocks and 4 column blocks on 3 tiles: wave 0 occupies all 3 tiles,
  // each consuming both left blocks, so no non-consumer exists.
  const BlockedGemmPlan plan = plan_of(config);
  EXPECT_EQ(plan.left[0].tile, 0);
  EXPECT_EQ(plan.left[1].tile, 1);
  // Wave 0 computes blocks 0..2 on tiles 0..2: tile 0 gets left 0 from itself.
  const ExchangePhase& x = exchange_at(plan.schedule, 0);
  for (const Transfer& t : x.transfers) {
    // A left block kept on its consumer needs no transfer to that tile.
    EXPECT_FALSE(t.tensor == plan.left[0].tensor && t.destination_tile == 0);
    EXPECT_FALSE(t.tensor == plan.left[1].tensor && t.destination_tile == 1);
  }
  EXPECT_TRUE(plan.schedule.validate_allocations().has_value());
}

TEST(PlanBlockedGemm, FailuresInOrder) {
  struct Row {
    const char* name;
    std::function<void(BlockedGemmConfig&)> edit;
    CompileError::Kind kind;
    std::string message;
  };
  // Rows name the rule they break; "rule 2 before rule 3" breaks both and expects rule 2's
  // message, which fixes the order of the checks.
  const Row rows[] = {
      {"rule 1", [](BlockedGemmConfig& c) { c.block_dimension = 48; }, CompileError::Kind::Graph,
       "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16"},
      {"rule 2 before rule 3",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F8F143(20, 12);
         c.rows = 11;
       },
       CompileError::Kind::Graph,
       "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit range"},
      {"rule 3", [](BlockedGemmConfig& c) { c.rows = 11; }, CompileError::Kind::Graph,
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"rule 4",
       [](BlockedGemmConfig& c) {
         // F32 at 64 x 128 gives 64 x 128 x 4 = 32768-byte blocks.
         c.data_type = GemmDataType::F32();
         c.inner_block_dimension = 128;
       },
       CompileError::Kind::Graph, "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      // F32, 65 rows: 16640 + 16384 bytes make a slot above 32768.
      {"no exchange slot",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F32();
         c.rows = 65;
         c.row_block_dimension = 65;
         c.data_limit = 0x80000;
       },
       CompileError::Kind::Memory, "SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile"},
      {"unaligned data base", [](BlockedGemmConfig& c) { c.data_base = 0x10010; }, CompileError::Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required VRK21 memory elements"},
      {"window below one operand pair", [](BlockedGemmConfig& c) { c.data_limit = 0x13FE0; },
       CompileError::Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required VRK21 memory elements"},
      {"data window reaching into the accumulator",
       [](BlockedGemmConfig& c) {
         // The window starting at 0x7F000 overlaps the accumulator placed at 0x80000.
         c.data_base = 0x7F000;
         c.data_limit = 0xE8000;
       },
       CompileError::Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required VRK21 memory elements"},
      // 64 rows, 128-column blocks: accumulator to 0x84000, 80 x 128 expanded bytes to 0x89000.
      {"expansion scratch past the interleaved region",
       [](BlockedGemmConfig& c) {
         c.data_type = GemmDataType::F16F8Weights(0);
         c.block_dimension = 128;
         c.inner_block_dimension = 80;
         c.inner_dimension = 80 * 4;
       },
       CompileError::Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required VRK21 memory elements"},
      // 65 rows of 128 FP16 inner columns: 16640 bytes, above one transfer.
      {"left block above one transfer",
       [](BlockedGemmConfig& c) {
         c.rows = 65;
         c.row_block_dimension = 65;
         c.inner_block_dimension = 128;
         c.block_dimension = 32;
         c.columns = 32 * 4;
       },
       CompileError::Kind::Graph, "invalid graph: 16640-byte GEMM left blocks exceed one exchange transfer"},
      // Two tiles, one block of each list, all kept on tile 1 (tile 0 computes):
      // 768 + 2048 + 768 bytes from 0x10000 end at 0x10E00; the window holds
      // one operand pair (768 + 2048 bytes, to 0x10B00) but not the output.
      {"residency",
       [](BlockedGemmConfig& c) {
         c = BlockedGemmConfig{.rows = 12,
                               .inner_dimension = 32,
                               .columns = 32,
                               .block_dimension = 32,
                               .inner_block_dimension = 32,
                               .row_block_dimension = 12,
                               .tile_count = 2,
                               .data_base = 0x10000,
                               .data_limit = 0x10B00,
                               .data_type = GemmDataType::F16(),
                               .retain_profile_metadata = false};
       },
       CompileError::Kind::Memory, "SRAM allocation failed: GEMM resident data exhausts tile 1: 0x10e00 exceeds 0x10b00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the example, so only the edited fields break a rule.
    BlockedGemmConfig config = example();
    row.edit(config);
    auto plan = plan_blocked_gemm(config);
    ASSERT_FALSE(plan.has_value());
    // The kind is checked apart from the message, so the right text under the wrong kind still
    // fails.
    EXPECT_EQ(plan.error().kind(), row.kind);
    EXPECT_THAT(plan, ErrorIs(row.message));
  }
}

TEST(PlanBlockedGemm, MemoryBoundariesThatPass) {
  struct Row {
    const char* name;
    std::function<void(BlockedGemmConfig&)> edit;
  };
  const Row rows[] = {
      {"expansion scratch ending at 0x88000",
       [](BlockedGemmConfig& c) {
         // Passing counterpart of the expansion failure: 64 x 128 x 2 = 16384 accumulator bytes
         // reach 0x84000, then 64 x 128 x 2 expanded bytes end exactly at 0x88000.
         c.data_type = GemmDataType::F16F8Weights(0);
         c.block_dimension = 128;
       }},
      {"data window above the accumulator",
       [](BlockedGemmConfig& c) {
         // Passing counterpart of the window reaching into the accumulator.
         c.data_base = 0x88000;
         c.data_limit = 0xE8000;
       }},
      {"largest left block of one transfer",
       [](BlockedGemmConfig& c) {
         c.rows = 129;  // 129 x 64 x 2 = 16512 bytes
         // Against the failing 65-row case above, 129 x 64 x 2 = 16512 fits one transfer while 65
         // x 128 x 2 = 16640 does not.
         c.row_block_dimension = 129;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockedGemmConfig config = example();
    row.edit(config);
    auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_TRUE(plan->schedule.validate_allocations().has_value());
  }
}

// Kept as planned: on one tile the computing tile is the block's own tile, so
// each piece is sent from tile 0 to tile 0 (the exchange lowering refuses it).
TEST(PlanBlockedGemm, OneTileSendsPiecesToItself) {
  BlockedGemmConfig config = example();
  config.tile_count = 1;
  config.data_base = 0x88000;
  config.data_limit = 0xE8000;
  // 12 rows, 64 columns and 64 inner columns make one left, one right and one output block, all on
  // tile 0.
  config.rows = 12;
  config.row_block_dimension = 12;
  config.columns = 64;
  config.inner_dimension = 64;
  const BlockedGemmPlan plan = plan_of(config);
  ASSERT_EQ(plan.schedule.phases.size(), 4u);
  // Operands already sit on the only tile, so the first exchange is empty.
  EXPECT_EQ(exchange_at(plan.schedule, 0).transfers.size(), 0u);
  // The piece carries 12 rows x 64 columns x 2 bytes = 1536 bytes.
  EXPECT_EQ(exchange_at(plan.schedule, 2).transfers, (std::vector<Transfer>{{0, 0, TensorId(5), 1536}}));
}

}  // namespace
}  // namespace vrk_compiler
