// The row-sharded operations on a GEMM's C16 output, run by the interpreter:
// gather and reblocking bit for bit, GeLU, the residual add and LayerNorm
// (plain and fused with the add) against float64 references.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "support.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_sim/schedule_defines.hpp"

namespace vrk_sim {
namespace {

using namespace testing;
using vrk_compiler::BlockedGemmPlan;
using vrk_compiler::MemoryArena;
using vrk_compiler::rowwise::RowShardPlacement;

constexpr std::uint16_t kRows = 96;
constexpr std::uint16_t kColumns = 128;
constexpr MemoryArena kArenas[] = {{0x60000, 0x80000}, {0x88000, 0xE8000}};

// 96 x 64 times 64 x 128 on 8 tiles: 4 block rows of 24 rows by 2 column
// blocks. Only its output blocks are used: the host writes them, and the
// tests run the phases after the GEMM's.
BlockedGemmPlan plan_gemm() {
  auto plan = vrk_compiler::plan_blocked_gemm({.rows = kRows,
                                               .inner_dimension = 64,
                                               .columns = kColumns,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 64,
                                               .row_block_dimension = 24,
                                               .tile_count = 8,
                                               .data_base = 0x10000,
                                               .data_limit = 0x50000});
  EXPECT_TRUE(plan) << plan.error().message();
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

vrk_compiler::MemoryPolicy policy() {
  using R = vrk_compiler::Vrk21MemoryRegion;
  const R resident[] = {R::OrdinaryHigh};
  const R transient[] = {R::OrdinaryLow, R::OrdinaryHigh};
  auto memory = vrk_compiler::MemoryPolicy::vrk21(0x60000, 0xE8000, resident, transient);
  EXPECT_TRUE(memory) << memory.error().message();
  return memory ? std::move(*memory) : vrk_compiler::MemoryPolicy{};
}

// Moves past the GEMM's own phases: its output blocks come from the host.
void skip_to(ScheduleInterpreter& sim, std::size_t phase) { ASSERT_TRUE(sim.run_phases(phase, phase, ShapeDefines())); }

void run(ScheduleInterpreter& sim, std::size_t last) {
  ShapeDefines defines;
  auto ran = sim.run_phases(sim.next_phase(), last, std::ref(defines));
  ASSERT_TRUE(ran) << ran.error().message();
}

// The exact A16 image of each shard's rows of `m`.
void expect_shards_exact(const ScheduleInterpreter& sim, const std::vector<RowShardPlacement>& shards,
                         const Matrix& m) {
  for (const RowShardPlacement& shard : shards) {
    SCOPED_TRACE(::testing::Message() << "shard at row " << shard.row_start << " on tile " << shard.tile);
    const std::vector<std::uint8_t> want = f16_image(m, region_of(shard), Layout::A16);
    EXPECT_EQ(read_bytes(sim, shard.tile, shard.address, want.size()), want);
  }
}

double layer_norm_reference(const std::vector<double>& row, std::size_t c, double scale, double bias) {
  double mean = 0;
  for (double x : row) mean += x;
  mean /= static_cast<double>(row.size());
  double variance = 0;
  for (double x : row) variance += (x - mean) * (x - mean);
  variance /= static_cast<double>(row.size());
  return (row[c] - mean) / std::sqrt(variance + 1e-6) * scale + bias;
}

Matrix layer_norm_reference(const Matrix& x, const Matrix& affine) {
  Matrix out(x.rows, x.columns);
  for (std::size_t r = 0; r < x.rows; ++r) {
    const std::vector<double> row(x.values.begin() + static_cast<std::ptrdiff_t>(r * x.columns),
                                  x.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * x.columns));
    for (std::size_t c = 0; c < x.columns; ++c) {
      out.at(r, c) = layer_norm_reference(row, c, affine.at(0, c), affine.at(1, c));
    }
  }
  return out;
}

TEST(RowwiseModels, GatherAndReblockingRewriteC16BlocksIntoA16ShardsBitForBit) {
  BlockedGemmPlan plan = plan_gemm();
  vrk_compiler::Schedule& s = plan.schedule;
  const std::size_t first = s.phases.size();
  auto gathered = vrk_compiler::rowwise::append_c16_to_a16_row_shards(
      s, plan.output, {.columns = kColumns, .data_base = 0x88000, .data_limit = 0xE8000});
  ASSERT_TRUE(gathered) << gathered.error().message();
  // 20-row shards cut across the 24-row blocks: 20, 19, 19, 19, 19 rows.
  auto reblocked =
      vrk_compiler::rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, plan.output, kColumns, 20, kArenas);
  ASSERT_TRUE(reblocked) << reblocked.error().message();
  ASSERT_EQ(reblocked->size(), 5u);

  const Matrix m = random_matrix(kRows, kColumns, 7, 4.0);
  ScheduleInterpreter sim(s);
  write_f16(sim, plan.output, m, Layout::C16);
  skip_to(sim, first);
  run(sim, s.phases.size());
  expect_no_bad_reads(sim);
  expect_shards_exact(sim, *gathered, m);
  expect_shards_exact(sim, *reblocked, m);
}

TEST(RowwiseModels, GeluOfC16BlocksMatchesTheErfForm) {
  BlockedGemmPlan plan = plan_gemm();
  vrk_compiler::Schedule& s = plan.schedule;
  const std::size_t first = s.phases.size();
  auto gelu = vrk_compiler::rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, plan.output, kArenas);
  ASSERT_TRUE(gelu) << gelu.error().message();

  const Matrix m = random_matrix(kRows, kColumns, 8, 4.0);
  ScheduleInterpreter sim(s);
  write_f16(sim, plan.output, m, Layout::C16);
  skip_to(sim, first);
  run(sim, s.phases.size());
  expect_no_bad_reads(sim);
  Matrix want(kRows, kColumns);
  for (std::size_t i = 0; i < want.values.size(); ++i) {
    const double x = m.values[i];
    want.values[i] = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
  }
  // The tanh form departs from the erf form by less than 5e-4 on [-4, 4];
  // FP16 adds half a step of the result.
  expect_close(read_f16(sim, *gelu, kRows, kColumns, Layout::A16), want, 1e-3, 1e-3);
}

TEST(RowwiseModels, ResidualAddAndLayerNormsPlainAndFusedMatchFloat64) {
  BlockedGemmPlan plan = plan_gemm();
  vrk_compiler::Schedule& s = plan.schedule;
  const std::size_t first = s.phases.size();
  const vrk_compiler::MemoryPolicy memory = policy();
  const vrk_compiler::rowwise::AppendAffineLayerNormConfig norm{
      .data_base = 0x60000, .data_limit = 0xE8000, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};
  // x and y: four 24-row shards each, on tiles 0 to 3.
  auto x = vrk_compiler::rowwise::append_c16_to_a16_row_shards(
      s, plan.output, {.columns = kColumns, .data_base = 0x88000, .data_limit = 0xE8000});
  ASSERT_TRUE(x) << x.error().message();
  auto y =
      vrk_compiler::rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, plan.output, kColumns, 24, kArenas);
  ASSERT_TRUE(y) << y.error().message();
  const std::size_t shards_ready = s.phases.size();
  ASSERT_TRUE(vrk_compiler::rowwise::append_add_f16_row_shards_in_place(s, *x, *y));
  const std::size_t added = s.phases.size();
  auto plain = vrk_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(s, *x, norm, memory);
  ASSERT_TRUE(plain) << plain.error().message();
  const std::size_t normalised = s.phases.size();
  auto fused = vrk_compiler::rowwise::append_add_affine_layer_norm_f16_with_memory_policy(s, *x, *y, norm, memory);
  ASSERT_TRUE(fused) << fused.error().message();

  const Matrix m = random_matrix(kRows, kColumns, 9, 2.0);
  const Matrix other = random_matrix(kRows, kColumns, 10, 2.0);
  const Matrix plain_affine = random_matrix(2, kColumns, 11);
  const Matrix fused_affine = random_matrix(2, kColumns, 12);
  ScheduleInterpreter sim(s);
  write_f16(sim, plan.output, m, Layout::C16);
  write_bytes(sim, plain->affine[0].tile, plain->affine[0].address, affine_image(plain_affine));
  write_bytes(sim, fused->affine[0].tile, fused->affine[0].address, affine_image(fused_affine));
  skip_to(sim, first);
  run(sim, shards_ready);
  write_f16(sim, *y, other, Layout::A16);

  run(sim, added);
  Matrix sum(kRows, kColumns);
  for (std::size_t i = 0; i < sum.values.size(); ++i) sum.values[i] = f16_round(m.values[i] + other.values[i]);
  expect_shards_exact(sim, *x, sum);

  run(sim, normalised);
  // Statistics in single precision over 128 values of magnitude up to 4:
  // errors near 1e-3 after the scale; FP16 adds half a step.
  expect_close(read_f16(sim, plain->output, kRows, kColumns, Layout::A16), layer_norm_reference(sum, plain_affine),
               4e-3, 2e-3);

  run(sim, s.phases.size());
  expect_no_bad_reads(sim);
  // The fused form adds y into x once more and normalises that sum.
  Matrix fused_sum(kRows, kColumns);
  for (std::size_t i = 0; i < sum.values.size(); ++i) fused_sum.values[i] = f16_round(sum.values[i] + other.values[i]);
  expect_shards_exact(sim, *x, fused_sum);
  expect_close(read_f16(sim, fused->output, kRows, kColumns, Layout::A16),
               layer_norm_reference(fused_sum, fused_affine), 4e-3, 2e-3);
}

}  // namespace
}  // namespace vrk_sim
