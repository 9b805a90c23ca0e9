#include <gtest/gtest.h>

#include <string>

#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using Metadata = std::map<std::string, std::string>;
using rowwise::RowShardPlacement;
using vrk_testing::ErrorIs;

// A fixed-assignment policy keeps the stand-alone plan's tiles, so a test can
// put input pieces on or off the left blocks' tiles on purpose.
MemoryPolicy fixed_policy() {
  MemoryPolicy policy = MemoryPolicy::contiguous(0x88000, 0xE8000);
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  return policy;
}

BlockedGemmConfig config_for(std::uint16_t rows, std::uint16_t inner, std::uint16_t row_block, std::uint16_t tiles,
                             GemmDataType type = GemmDataType::F16()) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = type,
                           .retain_profile_metadata = false};
}

// Appends resident homes for hand-made A16 shards of the given heights, shard
// i on tile tiles[i], stacked per tile from 0x10000.
std::vector<RowShardPlacement> add_shards(Schedule& s, std::initializer_list<std::uint16_t> heights,
                                          std::initializer_list<std::uint16_t> tiles, std::uint16_t columns) {
  std::vector<RowShardPlacement> shards;
  std::map<std::uint16_t, std::uint32_t> cursors;
  std::uint16_t row = 0;
  auto tile = tiles.begin();
  for (std::uint16_t rows : heights) {
    const TensorId tensor(s.allocations.size() + 1);
    auto [cursor, inserted] = cursors.emplace(*tile, 0x10000);
    const std::uint32_t address = cursor->second;
    cursor->second += 2u * rows * columns;
    s.allocations.push_back(
        Allocation{tensor, *tile, address, 2u * rows * columns, 0, kOpenLifetime, AllocationKind::home()});
    shards.push_back(RowShardPlacement{*tile, row, rows, columns, tensor, address});
    row = static_cast<std::uint16_t>(row + rows);
    ++tile;
  }
  return shards;
}

const ComputePhase& compute_at(const Schedule& s, std::size_t phase) { return *s.phases.at(phase).compute(); }
const ExchangePhase& exchange_at(const Schedule& s, std::size_t phase) { return *s.phases.at(phase).exchange(); }

TEST(A16Gemm, ExactLocalShardIsOneCopy) {
  // One 64 x 64 left block; its consumer is tile 0, so it is stored on tile 1.
  Schedule s{.tile_count = 4};
  const auto shards = add_shards(s, {64}, {1}, 64);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config_for(64, 64, 64, 4),
                                                                            fixed_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  ASSERT_GE(s.phases.size(), 2u);
  EXPECT_TRUE(exchange_at(s, 0).transfers.empty());
  const ComputePhase& place = compute_at(s, 1);
  EXPECT_EQ(place.op, OpId(1));
  ASSERT_EQ(place.commands.size(), 1u);
  const KernelCommand& c = place.commands[0];
  EXPECT_EQ(c.tile, 1);
  EXPECT_EQ(c.specialization->operation, "copy_u64");
  EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{1024, 170, 4}));  // 8192 / 8 = 1024 = 6 * 170 + 4
  EXPECT_EQ(c.specialization->shape, (std::vector<std::size_t>{64, 64}));
  EXPECT_EQ(c.specialization->role, "row-sharded A16 GEMM input placement");
  EXPECT_EQ(c.specialization->alignment, 8u);
  EXPECT_EQ(c.specialization->worker_count, 6);
  EXPECT_EQ(c.metadata, (Metadata{{"column_start", "0"},
                                  {"copy_rows", "64"},
                                  {"label", "place row-sharded GEMM input"},
                                  {"row_start", "0"}}));
  // The view of the shard: tensors 1 (shard), 2.. (the GEMM), then the alias.
  ASSERT_EQ(c.inputs.size(), 2u);
  EXPECT_EQ(c.inputs[0], c.inputs[1]);
  EXPECT_EQ(s.allocations[1], (Allocation{c.inputs[0], 1, 0x10000, 8192, 0, 2,
                                          AllocationKind::home_alias(shards[0].tensor)}));
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

TEST(A16Gemm, SpanOfAThirdInnerBlock) {
  // Three 64-column inner blocks; the shard lives on tile 0, which computes
  // and so stores no left block.
  Schedule s{.tile_count = 4};
  const auto shards = add_shards(s, {64}, {0}, 192);
  auto plan = plan_blocked_gemm(config_for(64, 192, 64, 4));
  ASSERT_TRUE(plan.has_value());
  ASSERT_NE(plan->left[2].tile, 0);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config_for(64, 192, 64, 4),
                                                                            fixed_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  const ComputePhase& place = compute_at(s, 1);
  ASSERT_EQ(place.commands.size(), 3u);
  const KernelCommand& third = place.commands[2];
  EXPECT_EQ(third.specialization->operation, "copy_u64");
  EXPECT_EQ(third.arguments, (std::vector<std::uint32_t>{1024, 170, 4}));
  EXPECT_EQ(third.metadata.at("column_start"), "128");
  // The view starts 2 x 64 rows x 128 columns = 16384 bytes into the shard.
  const TensorId alias = third.inputs[0];
  std::vector<Allocation> records;
  for (const Allocation& a : s.allocations) {
    if (a.tensor == alias) records.push_back(a);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Allocation{alias, 0, 0x10000 + 16384, 8192, 0, 2, AllocationKind::home_alias(shards[0].tensor)}));
  EXPECT_EQ(records[1].kind, AllocationKind::exchange_staging(0));
  EXPECT_EQ(records[1].tile, plan->left[2].tile);
  EXPECT_EQ(records[1].live_until, 1u);
  const auto& transfers = exchange_at(s, 0).transfers;
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[2], (Transfer{0, plan->left[2].tile, alias, 8192}));
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

TEST(A16Gemm, TwoShardsReblockOneBlock) {
  // 160 rows in 5 shards of 32: left block 3 covers rows 96..128, fed by
  // shards 80..104 and 104..140 of the input.
  Schedule s{.tile_count = 8};
  const auto shards = add_shards(s, {80, 24, 36, 20}, {7, 7, 7, 7}, 64);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config_for(160, 64, 32, 8),
                                                                            fixed_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  std::vector<const KernelCommand*> block3;
  for (const KernelCommand& c : compute_at(s, 1).commands) {
    if (c.metadata.at("row_start") == "96") block3.push_back(&c);
  }
  ASSERT_EQ(block3.size(), 2u);
  for (const KernelCommand* c : block3) {
    EXPECT_EQ(c->specialization->operation, "reblock_f16_a16_to_a16");
    EXPECT_EQ(c->specialization->role, "row-sharded A16 GEMM input placement");
  }
  // (source_row_start 16, destination 0, 8 rows) of the 24-row shard, then
  // (0, 8, 24) of the 36-row shard; 4 panels of 64 columns.
  EXPECT_EQ(block3[0]->arguments, (std::vector<std::uint32_t>{32 * 1024 + 24, 0, 8 + 4 * 65536}));
  EXPECT_EQ(block3[1]->arguments, (std::vector<std::uint32_t>{32 * 1024 + 36, 8 * 1024, 24 + 4 * 65536}));
  EXPECT_EQ(block3[0]->specialization->shape, (std::vector<std::size_t>{24, 32, 8}));
  EXPECT_EQ(block3[1]->specialization->shape, (std::vector<std::size_t>{36, 32, 24}));
  EXPECT_EQ(block3[0]->metadata.at("copy_rows"), "8");
  // Span of the first: 32 x 24 x 3 + 32 x 8 = 2560 bytes from 32 x 16 bytes
  // into the 24-row shard (which follows the 80-row shard's 10240 bytes).
  const TensorId alias = block3[0]->inputs[0];
  for (const Allocation& a : s.allocations) {
    if (a.tensor == alias && a.kind.is_home_alias()) {
      EXPECT_EQ(a.address, 0x10000u + 10240 + 512);
      EXPECT_EQ(a.size, 2560u);
    }
  }
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

TEST(A16Gemm, NativeFp8InputWords) {
  Schedule s{.tile_count = 8};
  const auto shards = add_shards(s, {32, 24, 40, 32, 32}, {7, 7, 7, 7, 7}, 64);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      s, shards, config_for(160, 64, 32, 8, GemmDataType::F8F143(-3, 0)), fixed_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  const auto& commands = compute_at(s, 1).commands;
  // Block 0 (rows 0..32) is exactly shard 0; block 1 (32..64) needs two shards.
  EXPECT_EQ(commands[0].specialization->operation, "quantize_a16_to_a32_f143");
  EXPECT_EQ(commands[0].arguments, (std::vector<std::uint32_t>{32, 64, 253}));
  EXPECT_EQ(commands[0].specialization->role, "row-sharded A16 to native FP8 GEMM input placement");
  EXPECT_EQ(commands[0].specialization->alignment, 16u);
  EXPECT_EQ(commands[1].specialization->operation, "quantize_reblock_a16_to_a32_f143");
  // 24 rows, scale bits 0x3D, 64 columns / 32 = 2 units.
  EXPECT_EQ(commands[1].arguments[2], 24u + 61 * 1024 + 2 * 65536);
}

TEST(A16Gemm, InputScaleOutsideSixBitsFails) {
  Schedule s{.tile_count = 8};
  const auto shards = add_shards(s, {32, 24, 40, 32, 32}, {7, 7, 7, 7, 7}, 64);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      s, shards, config_for(160, 64, 32, 8, GemmDataType::F8F143(-40, 20)), fixed_policy());
  ASSERT_FALSE(appended.has_value());
  EXPECT_THAT(appended, ErrorIs("invalid graph: A16 reblocking input scale -40 is outside the signed six-bit range"));
}

TEST(A16Gemm, CoverageAndInputFailures) {
  struct Row {
    const char* name;
    std::initializer_list<std::uint16_t> heights;
    bool second_from_row_0;  // the second shard repeats the first one's rows
    std::uint16_t columns;
    GemmDataType type;
    std::string message;
  };
  const Row rows[] = {
      {"rows covered twice", {64, 64}, true, 64, GemmDataType::F16(),
       "invalid graph: GEMM row block 0..64 has only 128 A16 source rows"},
      {"rows missing", {40}, false, 64, GemmDataType::F16(),
       "invalid graph: GEMM row block 0..64 has only 40 A16 source rows"},
      {"columns differ", {64}, false, 128, GemmDataType::F16(),
       "invalid graph: A16 input columns do not all match 64"},
      {"FP32", {64}, false, 64, GemmDataType::F32(), "invalid graph: A16 composition requires an FP16 GEMM"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s{.tile_count = 4};
    std::vector<RowShardPlacement> shards = add_shards(s, row.heights, {2, 3}, row.columns);
    if (row.second_from_row_0) shards[1].row_start = 0;
    auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        s, shards, config_for(64, 64, 64, 4, row.type), fixed_policy());
    ASSERT_FALSE(appended.has_value());
    EXPECT_THAT(appended, ErrorIs(row.message));
  }
}

// Decision: a remote fragment larger than one transfer is refused at planning.
TEST(A16Gemm, RemoteFragmentAboveOneTransferFails) {
  // A 200-row shard feeding a 32-row block of 256 columns: 32 x 200 x 3 + 32 x 32 = 20224 bytes.
  Schedule s{.tile_count = 8};
  const auto shards = add_shards(s, {200}, {7}, 64);
  BlockedGemmConfig config = config_for(200, 64, 40, 8);
  config.inner_dimension = 64;
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value());
  // 5 blocks of 40 rows, 4 panels each: 32 x 200 x 3 + 32 x 40 = 20480 bytes.
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config, fixed_policy());
  ASSERT_FALSE(appended.has_value());
  EXPECT_THAT(appended,
              ErrorIs("invalid graph: 20480-byte A16 GEMM input fragment of tensor 1 exceeds one exchange transfer"));
}

TEST(A16Gemm, RemoteSpansBeyondTheWindowTakeSeveralPasses) {
  // Ten 64-row blocks on two tiles: block r is computed on tile r mod 2 and
  // stored on the other one, so five blocks live on tile 1; every shard lives
  // on tile 0, and tile 1 must receive five 8192-byte spans, one more than its
  // 32 KiB window holds.
  Schedule s{.tile_count = 2};
  const auto shards = add_shards(s, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64);
  const BlockedGemmConfig config = config_for(640, 64, 64, 2);
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value());
  std::size_t on_tile1 = 0;
  for (const BlockPlacement& b : plan->left) on_tile1 += b.tile == 1 ? 1 : 0;
  ASSERT_EQ(on_tile1, 5u);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config, fixed_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  ASSERT_EQ(s.phases.size(), 4 + plan->schedule.phases.size());
  EXPECT_EQ(exchange_at(s, 0).transfers.size(), 4u);
  EXPECT_EQ(exchange_at(s, 2).transfers.size(), 1u);
  EXPECT_EQ(compute_at(s, 3).op, OpId(3));
  // Every left block (tensors 11..20) lives from the first pass's compute phase.
  std::size_t left_homes = 0;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home() && a.tensor.value >= 11 && a.tensor.value <= 20) {
      ++left_homes;
      EXPECT_EQ(a.live_from, 1u) << a.tensor.value;
      EXPECT_EQ(a.live_until, s.phases.size());
    }
  }
  EXPECT_EQ(left_homes, 10u);
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

TEST(A16Gemm, AliasNumbersFollowTheShiftedPlan) {
  Schedule s{.tile_count = 8};
  const auto shards = add_shards(s, {80, 24, 36, 20}, {7, 7, 7, 7}, 64);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config_for(160, 64, 32, 8),
                                                                            fixed_policy());
  ASSERT_TRUE(appended.has_value());
  // The plan (5 left, 1 right, 5 output blocks, 5 accumulators, 5 expanded
  // reserved, 10 pieces reserved) is shifted by 5 (tensors 1..4 are the
  // shards). Its allocations end with the one-piece evacuation of output 4,
  // plan tensor 21 + 2 x 4 = 29, now 34: aliases are 35, 36, ... one per
  // fragment in order.
  std::size_t expected = 35;
  for (const KernelCommand& c : compute_at(s, 1).commands) EXPECT_EQ(c.inputs[0], TensorId(expected++));
  EXPECT_EQ(expected, 35u + 8);  // blocks 2, 3 and 4 take two fragments each
  EXPECT_EQ(appended->output.front().tensor, TensorId(5 + 6));
}

TEST(A16Gemm, LifetimesAfterTheSplice) {
  Schedule s{.tile_count = 8};
  s.phases.resize(4, Phase(ExchangePhase{}));
  const auto shards = add_shards(s, {80, 24, 36, 20}, {7, 7, 7, 7}, 64);
  auto appended = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, shards, config_for(160, 64, 32, 8),
                                                                            fixed_policy());
  ASSERT_TRUE(appended.has_value());
  // P0 = 4, one pass (phases 4, 5), the GEMM from P = 6 (G = 4 phases).
  const std::size_t P = 6;
  const std::size_t G = s.phases.size() - P;
  for (const Allocation& a : s.allocations) {
    const std::size_t t = a.tensor.value;
    if (!a.kind.is_home()) continue;
    if (t >= 5 && t < 10) {  // left blocks
      EXPECT_EQ(a.live_from, 5u);
      EXPECT_EQ(a.live_until, P + G);
    }
    if (t == 10) {  // the weight block
      EXPECT_EQ(a.live_from, 0u);
      EXPECT_EQ(a.live_until, kOpenLifetime);
    }
    if (t >= 11 && t < 16) {  // output blocks
      EXPECT_EQ(a.live_from, P + 1);
      EXPECT_EQ(a.live_until, kOpenLifetime);
    }
  }
  for (const BlockPlacement& b : appended->output) EXPECT_GE(b.tensor.value, 11u);
  EXPECT_EQ(appended->right.size(), 1u);
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();
}

// With a rotation record, each composition takes a copy of the record's
// plan of its configuration, filling the buffer that the copy before it
// left: a run of GEMMs of two configurations in turn, each copy larger or
// smaller than the one before, comes out as without a record.
TEST(A16Gemm, ComposedWithARecordAsWithout) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x88000, 0xE8000);
  const BlockedGemmConfig configs[] = {config_for(160, 64, 32, 8), config_for(160, 64, 16, 8)};
  Schedule with{.tile_count = 8};
  const auto shards = add_shards(with, {80, 24, 36, 20}, {7, 1, 7, 2}, 64);
  Schedule without = with;
  ResidentRotationRecord record;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const BlockedGemmConfig& config = configs[i % 2];
    auto recorded = append_blocked_gemm_f16_with_a16_input_with_memory_policy(with, shards, config, policy, &record);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message();
    auto planned = append_blocked_gemm_f16_with_a16_input_with_memory_policy(without, shards, config, policy);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    EXPECT_EQ(*recorded, *planned);
    EXPECT_EQ(with, without);
    EXPECT_EQ(with.allocations.largest_tensor(), without.allocations.largest_tensor());
  }
  EXPECT_EQ(record.state().plans.size(), 2u);
  EXPECT_TRUE(with.validate_allocations().has_value()) << with.validate_allocations().error().message();
}

TEST(A16Gemm, BlocksFormMatchesColumnRanges) {
  // Two column blocks of 64 rows: columns 0..64 and 64..128, split in rows
  // 0..40 and 40..64; left blocks take only their own column range.
  Schedule s{.tile_count = 8};
  std::vector<BlockPlacement> blocks;
  const std::uint16_t starts[] = {40, 0};  // out of row order on purpose
  for (std::uint16_t c = 0; c < 2; ++c) {
    for (std::uint16_t start : starts) {
      const std::uint16_t rows = start == 0 ? 40 : 24;
      const TensorId tensor(s.allocations.size() + 1);
      s.allocations.push_back(Allocation{tensor, 7, 0x10000u + 0x4000u * (2 * c + (start == 0)), 2u * rows * 64, 0,
                                         kOpenLifetime, AllocationKind::home()});
      blocks.push_back(BlockPlacement{tensor, 7, s.allocations.back().address, 0, c, start, rows,
                                      static_cast<std::uint16_t>(64 * c), 64});
    }
  }
  BlockedGemmConfig config = config_for(64, 128, 64, 8);
  config.retain_profile_metadata = true;
  auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, blocks, config, fixed_policy());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  const auto& commands = compute_at(s, 1).commands;
  ASSERT_EQ(commands.size(), 4u);
  // Sorted by destination row: the 40-row block first.
  EXPECT_EQ(commands[0].specialization->shape, (std::vector<std::size_t>{40, 64, 40, 64}));
  EXPECT_EQ(commands[1].specialization->shape, (std::vector<std::size_t>{24, 64, 24, 64}));
  EXPECT_EQ(commands[1].arguments[1], 40u * 1024);
  EXPECT_EQ(commands[2].metadata.at("column_start"), "64");
  EXPECT_EQ(commands[0].specialization->role, "distributed A16 GEMM input placement");
  EXPECT_EQ(commands[0].metadata.at("label"), "place distributed GEMM input");
  // A block's span starts at its own address (no column offset).
  const TensorId alias = commands[2].inputs[0];
  for (const Allocation& a : s.allocations) {
    if (a.tensor == alias && a.kind.is_home_alias()) {
      EXPECT_EQ(a.address, 0x10000u + 0x4000u * 3);
    }
  }
  EXPECT_TRUE(s.validate_allocations().has_value()) << s.validate_allocations().error().message();

  // Blocks of another column range only: the coverage message names 0.
  Schedule other{.tile_count = 8};
  std::vector<BlockPlacement> wrong = {blocks[0]};
  wrong[0].column_start = 32;
  auto failed = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(other, wrong, config, fixed_policy());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed, ErrorIs("invalid graph: GEMM input block (0, 0) has only 0 source rows"));
  config.data_type = GemmDataType::F32();
  failed = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(other, wrong, config, fixed_policy());
  EXPECT_THAT(failed, ErrorIs("invalid graph: A16 block composition requires an FP16 GEMM"));
}

}  // namespace
}  // namespace vrk_compiler
