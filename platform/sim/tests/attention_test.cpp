// Flash attention from row-sharded Q, K and V back into row shards, planned
// by the compiler and run by the interpreter, against float64 softmax
// attention.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_sim/schedule_defines.hpp"

namespace vrk_sim {
namespace {

using namespace testing;
using vrk_compiler::attention::FlashAttentionConfig;
using vrk_compiler::rowwise::RowShardPlacement;

constexpr std::uint16_t kAttentionTiles = 16;
constexpr vrk_compiler::MemoryArena kAttentionArenas[] = {{0x60000, 0x80000}, {0x88000, 0xE8000}};

struct AttentionCase {
  std::string name;
  std::uint16_t batch;
  std::uint16_t query_rows;  // per sequence
  std::uint16_t key_rows;    // per sequence
  std::uint16_t hidden;
  std::uint16_t heads;
  std::uint16_t key_block_rows;  // 0: automatic
  // The count-dependent operations carry the plan's kernel-variant suffix.
  bool variant_names = false;
};

// Appends "_q{small}_{large}_k{small}_{large}" of the plan's query and key
// rows to the attention operations that depend on them.
void name_attention_operations_by_variant(vrk_compiler::Schedule& s, const vrk_compiler::attention::FlashAttentionPlan& plan) {
  std::uint16_t q_small = 0xFFFF, q_large = 0, k_small = 0xFFFF, k_large = 0;
  for (const auto& t : plan.tasks) q_small = std::min(q_small, t.query_rows), q_large = std::max(q_large, t.query_rows);
  for (const auto& b : plan.key_values) k_small = std::min(k_small, b.key_rows), k_large = std::max(k_large, b.key_rows);
  const std::string suffix = "_q" + std::to_string(q_small) + "_" + std::to_string(q_large) + "_k" +
                             std::to_string(k_small) + "_" + std::to_string(k_large);
  for (vrk_compiler::Phase& phase : s.phases) {
    vrk_compiler::ComputePhase* compute = phase.compute();
    if (compute == nullptr) continue;
    for (vrk_compiler::KernelCommand& command : compute->commands) {
      const std::string name = command.specialization->operation.str();
      if (name.starts_with("attention_qk_") || name.starts_with("attention_pv_") ||
          name.starts_with("attention_softmax_") || name.starts_with("attention_merge_") ||
          name == "attention_f32_to_f16") {
        vrk_compiler::SpecializationKey key = command.specialization;
        key.operation = vrk_compiler::KeyText::owned(name + suffix);
        command.specialization = key;
      }
    }
  }
}

// Shards of at most 16 rows, shard i on tile i mod 16, stacked from `base`.
std::vector<RowShardPlacement> shards(vrk_compiler::Schedule& s, std::uint16_t rows, std::uint16_t columns,
                                      std::uint32_t base) {
  std::vector<RowShardPlacement> out;
  for (std::uint16_t start = 0, i = 0; start < rows; start += 16, ++i) {
    const auto height = static_cast<std::uint16_t>(std::min<int>(16, rows - start));
    const auto tile = static_cast<std::uint16_t>(i % kAttentionTiles);
    const std::uint32_t address = base + 0x1000u * (i / kAttentionTiles);
    const vrk_compiler::TensorId tensor(s.allocations.size() + 1);
    s.allocations.push_back({tensor, tile, address, 2u * height * columns, 0, vrk_compiler::kOpenLifetime,
                             vrk_compiler::AllocationKind::home()});
    out.push_back(RowShardPlacement{tile, start, height, columns, tensor, address});
  }
  return out;
}

Matrix reference(const AttentionCase& c, const Matrix& q, const Matrix& k, const Matrix& v) {
  const std::size_t head = c.hidden / c.heads;
  Matrix out(std::size_t{c.batch} * c.query_rows, c.hidden);
  std::vector<double> scores(c.key_rows);
  for (std::size_t b = 0; b < c.batch; ++b) {
    for (std::size_t h = 0; h < c.heads; ++h) {
      for (std::size_t i = 0; i < c.query_rows; ++i) {
        const std::size_t row = b * c.query_rows + i;
        double maximum = -INFINITY;
        for (std::size_t j = 0; j < c.key_rows; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < head; ++d) dot += q.at(row, h * head + d) * k.at(b * c.key_rows + j, h * head + d);
          scores[j] = dot / std::sqrt(static_cast<double>(head));
          maximum = std::max(maximum, scores[j]);
        }
        double sum = 0;
        for (double& s : scores) sum += (s = std::exp(s - maximum));
        for (std::size_t d = 0; d < head; ++d) {
          double value = 0;
          for (std::size_t j = 0; j < c.key_rows; ++j) value += scores[j] * v.at(b * c.key_rows + j, h * head + d);
          out.at(row, h * head + d) = value / sum;
        }
      }
    }
  }
  return out;
}

class Attention : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(Attention, MatchesFloat64SoftmaxAttention) {
  const AttentionCase& c = GetParam();
  vrk_compiler::Schedule s{.tile_count = kAttentionTiles};
  const auto q_rows = static_cast<std::uint16_t>(c.batch * c.query_rows);
  const auto k_rows = static_cast<std::uint16_t>(c.batch * c.key_rows);
  const auto q = shards(s, q_rows, c.hidden, 0x60000);
  const auto k = shards(s, k_rows, c.hidden, 0x64000);
  const auto v = shards(s, k_rows, c.hidden, 0x68000);
  const FlashAttentionConfig config{.batch_size = c.batch,
                                    .query_sequence_length = c.query_rows,
                                    .sequence_length = c.key_rows,
                                    .hidden_size = c.hidden,
                                    .attention_heads = c.heads,
                                    .key_block_rows = c.key_block_rows,
                                    .tile_count = kAttentionTiles,
                                    .data_base = 0x88000,
                                    .data_limit = 0xE8000};
  // Three packing phase pairs, then the plan's phases from phase 6.
  auto plan =
      vrk_compiler::attention::append_flash_attention_from_a16_qkv_in_arenas(s, q, k, v, config, kAttentionArenas);
  ASSERT_TRUE(plan) << plan.error().message();
  auto out = vrk_compiler::attention::append_flash_attention_to_a16_row_shards_in_arenas(s, *plan, kAttentionArenas);
  ASSERT_TRUE(out) << out.error().message();
  if (c.variant_names) name_attention_operations_by_variant(s, *plan);
  ShapeDefines defines;
  defines.add_attention(0, s.phases.size(), AttentionDefines::of(*plan));

  const Matrix qm = random_matrix(q_rows, c.hidden, 21);
  const Matrix km = random_matrix(k_rows, c.hidden, 22);
  const Matrix vm = random_matrix(k_rows, c.hidden, 23);
  ScheduleInterpreter sim(s);
  write_f16(sim, q, qm, Layout::A16);
  write_f16(sim, k, km, Layout::A16);
  write_f16(sim, v, vm, Layout::A16);
  auto ran = sim.run(std::ref(defines));
  ASSERT_TRUE(ran) << ran.error().message();
  expect_no_bad_reads(sim);
  // Outputs are weighted means of values below 1; FP16 scores, weights and
  // products keep them within a few FP16 steps.
  expect_close(read_f16(sim, *out, q_rows, c.hidden, Layout::A16), reference(c, qm, km, vm), 1e-2, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Attention,
    ::testing::Values(
        // Head dimension 32 (no padding); three key blocks: initial, middle, final.
        AttentionCase{"three_key_blocks", 1, 40, 40, 64, 2, 14},
        // Two sequences; head dimension 24 padded to 32; one key block.
        AttentionCase{"batch_2_padded_head", 2, 30, 30, 96, 4, 0},
        // 12 queries against 50 keys; head dimension 40 padded to 48; two
        // sizes of key blocks (17, 17, 16).
        AttentionCase{"short_queries_padded_head", 1, 12, 50, 80, 2, 17},
        // The same with the kernel-variant suffix in the operation names.
        AttentionCase{"short_queries_variant_names", 1, 12, 50, 80, 2, 17, true}),
    [](const ::testing::TestParamInfo<AttentionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vrk_sim
