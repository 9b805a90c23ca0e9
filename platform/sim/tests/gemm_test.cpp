// Blocked GEMMs with a bias, planned by the compiler and run by the
// interpreter, against float64 products of the same (quantised) operands.

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_sim/schedule_defines.hpp"

namespace vrk_sim {
namespace {

using namespace testing;
using vrk_compiler::BlockPlacement;
using vrk_compiler::GemmDataType;

struct GemmCase {
  std::string name;
  GemmDataType::Kind kind;
  std::uint16_t tiles;
  std::uint16_t rows;
  std::uint16_t inner;
  std::uint16_t columns;
  // The GEMM operations renamed after their block shape, as the executable
  // does before building their objects.
  bool shape_names = false;
  std::uint16_t row_block = 12;
};

void name_gemm_operations_by_shape(vrk_compiler::Schedule& s) {
  for (vrk_compiler::Phase& phase : s.phases) {
    vrk_compiler::ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (vrk_compiler::KernelCommand& command : compute->commands) {
      vrk_compiler::SpecializationKey key = command.specialization;
      std::string name = key.operation.str();
      if (!name.starts_with("gemm_")) continue;
      name = name.substr(0, name.size() - std::string("_small_rows").size());
      const auto& shape = key.shape;
      key.operation = vrk_compiler::KeyText::owned(name + "_rows_" + std::to_string(shape[0]) + "_inner_" +
                                                   std::to_string(shape[1]) + "_output_" + std::to_string(shape[2]));
      command.specialization = key;
    }
  }
}

// FP16 outputs of sums of up to 512 products of values below 1: the FP16
// accumulator (below 4, steps of 2^-9) is rounded once per inner block, up
// to 8 times, and once more with the bias.
constexpr double kAbsolute = 0.03;
constexpr double kRelative = 4e-3;

class BlockedGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(BlockedGemm, MatchesTheFloat64ProductPlusBias) {
  const GemmCase& row = GetParam();
  Matrix a = random_matrix(row.rows, row.inner, 1);
  Matrix w = random_matrix(row.inner, row.columns, 2, 0.5);
  const Matrix bias = random_matrix(1, row.columns, 3);
  const int input_scale = f143_scale_of(a, Region{0, row.rows, 0, row.inner});
  const GemmDataType type = row.kind == GemmDataType::Kind::F16            ? GemmDataType::F16()
                            : row.kind == GemmDataType::Kind::F16F8Weights ? GemmDataType::F16F8Weights(0)
                                                                           : GemmDataType::F8F143(input_scale, 0);
  auto plan = vrk_compiler::plan_blocked_gemm({.rows = row.rows,
                                               .inner_dimension = row.inner,
                                               .columns = row.columns,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 64,
                                               .row_block_dimension = row.row_block,
                                               .tile_count = row.tiles,
                                               .data_base = 0x10000,
                                               .data_limit = 0x50000,
                                               .data_type = type});
  ASSERT_TRUE(plan) << plan.error().message();
  vrk_compiler::Schedule& s = plan->schedule;
  const std::size_t gemm_phases = s.phases.size();
  const vrk_compiler::MemoryArena arenas[] = {{0x88000, 0xE8000}};
  auto bias_blocks = vrk_compiler::append_bias_f16_c16_in_arenas(s, plan->output, arenas);
  ASSERT_TRUE(bias_blocks) << bias_blocks.error().message();

  // Each weight block's own scale, patched into the commands as the model
  // builders do; the reference takes the values the 8-bit bytes stand for.
  std::vector<std::int8_t> scales;
  for (const BlockPlacement& b : plan->right) {
    scales.push_back(static_cast<std::int8_t>(f143_scale_of(w, region_of(b))));
    if (row.kind != GemmDataType::Kind::F16) quantize_f143(w, region_of(b), scales.back());
  }
  if (row.kind == GemmDataType::Kind::F16F8Weights) {
    ASSERT_TRUE(vrk_compiler::set_f8_weight_block_scales_in_phases(s, 0, gemm_phases, plan->right, scales));
  }
  if (row.kind == GemmDataType::Kind::F8F143) {
    quantize_f143(a, Region{0, row.rows, 0, row.inner}, input_scale);
    ASSERT_TRUE(vrk_compiler::set_native_f8_weight_block_scales_in_phases(
        s, 0, gemm_phases, static_cast<std::int8_t>(input_scale), plan->right, scales));
  }

  if (row.shape_names) name_gemm_operations_by_shape(s);

  ScheduleInterpreter sim(s);
  for (std::size_t i = 0; i < plan->right.size(); ++i) {
    const BlockPlacement& b = plan->right[i];
    switch (row.kind) {
      case GemmDataType::Kind::F16:
        write_bytes(sim, b.tile, b.address, f16_image(w, region_of(b), Layout::B16x16));
        break;
      case GemmDataType::Kind::F16F8Weights:
        write_bytes(sim, b.tile, b.address, f143_image(w, region_of(b), scales[i], 16));
        break;
      default:
        write_bytes(sim, b.tile, b.address, f143_image(w, region_of(b), scales[i], 32));
    }
  }
  for (const BlockPlacement& b : plan->left) {
    write_bytes(sim, b.tile, b.address,
                row.kind == GemmDataType::Kind::F8F143 ? f143_image(a, region_of(b), input_scale, 0)
                                                       : f16_image(a, region_of(b), Layout::A16));
  }
  write_f16(sim, *bias_blocks, bias, Layout::C16);

  ShapeDefines defines;
  auto ran = sim.run(std::ref(defines));
  ASSERT_TRUE(ran) << ran.error().message();
  expect_no_bad_reads(sim);

  Matrix want = multiply(a, w);
  for (std::size_t r = 0; r < want.rows; ++r) {
    for (std::size_t c = 0; c < want.columns; ++c) want.at(r, c) += bias.at(0, c);
  }
  expect_close(read_f16(sim, plan->output, row.rows, row.columns, Layout::C16), want, kAbsolute, kRelative);
}

using Kind = GemmDataType::Kind;
// On 8 tiles the inner dimension takes 8 inner blocks, more than one batch
// of the exchange window holds, so the FP8 expansion scratch has one record
// per batch; the 61-row cases have large- and small-rows blocks. On 1472 tiles: 24 row shards by 64 column blocks (1536 output blocks, two
// waves) for FP16, 8 by 16 for the 8-bit weights.
INSTANTIATE_TEST_SUITE_P(
    DataTypes, BlockedGemm,
    ::testing::Values(GemmCase{"f16_on_8_tiles", Kind::F16, 8, 48, 512, 128},
                      GemmCase{"f16_f8w_on_8_tiles", Kind::F16F8Weights, 8, 48, 512, 128},
                      GemmCase{"f8_on_8_tiles", Kind::F8F143, 8, 61, 512, 128, false, 13},
                      // Row shards of 13 and 12 rows: large- and small-rows blocks.
                      GemmCase{"f16_f8w_named_by_shape", Kind::F16F8Weights, 8, 61, 128, 128, true, 13},
                      GemmCase{"f16_on_1472_tiles", Kind::F16, 1472, 288, 64, 4096},
                      GemmCase{"f16_f8w_on_1472_tiles", Kind::F16F8Weights, 1472, 96, 128, 1024},
                      GemmCase{"f8_on_1472_tiles", Kind::F8F143, 1472, 96, 128, 1024}),
    [](const ::testing::TestParamInfo<GemmCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vrk_sim
