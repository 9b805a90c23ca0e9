// A small pre-norm encoder layer on 8 tiles, built by the planners as the
// SigLIP builders chain them and run by the interpreter, against the same
// layer computed in float64; and the same chain with a tensor ended too
// early, whose later reads the interpreter reports as dead, or with a tensor
// placed over a live one, whose reader the interpreter finds the other's
// bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "support.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_sim/schedule_defines.hpp"

namespace vrk_sim {
namespace {

using namespace testing;
using namespace vrk_compiler;
using rowwise::RowShardPlacement;

constexpr std::uint16_t kChainTiles = 8;
constexpr std::uint16_t kChainRows = 48;
constexpr std::uint16_t kHidden = 64;
constexpr std::uint16_t kHeads = 2;
constexpr std::uint16_t kMlp = 128;
constexpr std::uint16_t kRowBlock = 12;  // four row shards on tiles 0 to 3

// Fails the test (and leaves a default value) on a planner error.
template <class T>
T checked(CompileResult<T> result, const char* what) {
  EXPECT_TRUE(result) << what << ": " << result.error().message();
  if constexpr (!std::is_void_v<T>) return result ? std::move(*result) : T{};
}

MemoryPolicy chain_policy() {
  using R = Vrk21MemoryRegion;
  const R resident[] = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  const R transient[] = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  return checked(MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient), "memory policy");
}

// One linear layer's weights and bias as the host binds them.
struct Linear {
  AppendedBlockedGemm gemm;
  std::vector<BlockPlacement> bias;
  Matrix weight;
  Matrix bias_row;
};

// Everything of the layer the host writes or reads.
struct Layer {
  Schedule schedule{.tile_count = kChainTiles};
  std::vector<RowShardPlacement> x;
  rowwise::AppendedAffineLayerNorm ln1, ln2;
  std::vector<Linear> linears;  // Q, K, V, output projection, MLP up, MLP down
  std::vector<RowShardPlacement> attention_output;
  attention::FlashAttentionPlan attention;
  ShapeDefines defines;
  // Phases [start, end) of the K and V projections and of the residual add
  // fused into LayerNorm 2.
  std::pair<std::size_t, std::size_t> key_value_projections{};
  std::pair<std::size_t, std::size_t> norm2{};
};

// What build_layer does wrong on purpose.
enum class Fault {
  None,
  // The first LayerNorm's output is ended right after the Q projection,
  // before K and V read it.
  EndNormEarly,
  // The first LayerNorm's output shard 0 is placed over the second half of
  // input shard 0, which the residual add still reads. (Over all of it, its
  // end would end the input's home too: ending a tensor ends every open home
  // within its bytes.)
  NormOverInput,
};

BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns) {
  return BlockedGemmConfig{.rows = kChainRows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = kRowBlock,
                           .tile_count = kChainTiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::F16()};
}

Linear with_bias(Schedule& s, const MemoryPolicy& memory, AppendedBlockedGemm gemm, std::uint16_t inner,
                 std::uint16_t columns, std::uint64_t seed) {
  Linear out;
  out.bias = checked(append_bias_f16_c16_in_arenas(s, gemm.output, memory.resident), "bias");
  out.gemm = std::move(gemm);
  // Scaled so that every activation stays of order one.
  out.weight = random_matrix(inner, columns, seed, 1.0 / std::sqrt(static_cast<double>(inner)));
  out.bias_row = random_matrix(1, columns, seed + 100, 0.25);
  return out;
}

std::vector<RowShardPlacement> gather(Schedule& s, const AppendedBlockedGemm& gemm) {
  return checked(rowwise::append_c16_to_a16_row_shards(
                     s, gemm.output, {.columns = static_cast<std::uint16_t>(gemm.output.back().column_start + gemm.output.back().columns),
                                      .data_base = 0x88000,
                                      .data_limit = 0xE8000}),
                 "gather");
}

template <class... Lists>
void end(Schedule& s, const Lists&... lists) {
  checked(rowwise::end_tensor_lifetimes(s, rowwise::tensors_of(lists...)), "end lifetimes");
}

// The layer: LayerNorm; Q, K and V projections with biases gathered into row
// shards; attention and its gather; the output projection; its residual add
// fused into the second LayerNorm; the MLP (GeLU on the up projection's
// blocks, the down projection reblocked into row shards) and the second
// residual add.
std::unique_ptr<Layer> build_layer(Fault fault) {
  auto layer = std::make_unique<Layer>();
  Schedule& s = layer->schedule;
  const MemoryPolicy memory = chain_policy();
  const rowwise::AppendAffineLayerNormConfig norm{
      .data_base = 0x6C000, .data_limit = 0xE8000, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};

  const BalancedRowSplit split = BalancedRowSplit::of(kChainRows, kRowBlock);
  for (std::uint16_t i = 0; i < split.shard_count; ++i) {
    const TensorId tensor(s.allocations.size() + 1);
    const std::uint32_t size = 2u * split.shard_rows(i) * kHidden;
    const std::uint32_t address = checked(
        find_free_region_in_arenas(s, i, size, 0, kOpenLifetime, memory.transient, 8, MemoryPlacement::Low), "input");
    s.allocations.push_back(Allocation{tensor, i, address, size, 0, kOpenLifetime, AllocationKind::home()});
    layer->x.push_back(RowShardPlacement{i, split.shard_start(i), split.shard_rows(i), kHidden, tensor, address});
  }
  layer->ln1 = checked(rowwise::append_affine_layer_norm_f16_with_memory_policy(s, layer->x, norm, memory), "LN 1");
  if (fault == Fault::NormOverInput) {
    RowShardPlacement& shard = layer->ln1.output[0];
    const auto home = std::ranges::find_if(s.allocations, [&](const Allocation& a) { return a.tensor == shard.tensor; });
    shard.address = layer->x[0].address + shard.rows * shard.columns;
    s.allocations.set_address(static_cast<std::size_t>(home - s.allocations.begin()), shard.address);
  }

  std::vector<std::vector<RowShardPlacement>> qkv;
  for (int projection = 0; projection < 3; ++projection) {
    if (projection == 1) layer->key_value_projections.first = s.phases.size();
    auto gemm = checked(append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, layer->ln1.output,
                                                                                  gemm_config(kHidden, kHidden), memory),
                        "projection");
    layer->linears.push_back(with_bias(s, memory, std::move(gemm), kHidden, kHidden, 40 + projection));
    qkv.push_back(gather(s, layer->linears.back().gemm));
    end(s, layer->linears.back().gemm.output);
    if (fault == Fault::EndNormEarly && projection == 0) end(s, layer->ln1.output);
  }
  layer->key_value_projections.second = s.phases.size();
  if (fault != Fault::EndNormEarly) end(s, layer->ln1.output);

  const std::size_t attention_start = s.phases.size();
  const attention::FlashAttentionConfig config{.batch_size = 1,
                                               .sequence_length = kChainRows,
                                               .hidden_size = kHidden,
                                               .attention_heads = kHeads,
                                               .tile_count = kChainTiles,
                                               .data_base = 0x88000,
                                               .data_limit = 0xE8000};
  const auto plan = checked(
      attention::append_flash_attention_from_a16_qkv_in_arenas(s, qkv[0], qkv[1], qkv[2], config, memory.transient),
      "attention");
  end(s, qkv);
  layer->attention_output =
      checked(attention::append_flash_attention_to_a16_row_shards_in_arenas(s, plan, memory.transient), "gather heads");
  layer->defines.add_attention(attention_start, s.phases.size(), AttentionDefines::of(plan));
  layer->attention = plan;

  auto projection = checked(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                s, layer->attention_output, gemm_config(kHidden, kHidden), memory),
                            "output projection");
  layer->linears.push_back(with_bias(s, memory, std::move(projection), kHidden, kHidden, 50));
  end(s, layer->attention_output);
  const auto projected = gather(s, layer->linears.back().gemm);
  end(s, layer->linears.back().gemm.output);
  layer->norm2.first = s.phases.size();
  layer->ln2 = checked(
      rowwise::append_add_affine_layer_norm_f16_with_memory_policy(s, layer->x, projected, norm, memory), "LN 2");
  layer->norm2.second = s.phases.size();
  end(s, projected);

  auto up = checked(append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, layer->ln2.output,
                                                                              gemm_config(kHidden, kMlp), memory),
                    "MLP up");
  layer->linears.push_back(with_bias(s, memory, std::move(up), kHidden, kMlp, 60));
  end(s, layer->ln2.output);
  const auto gelu = checked(
      rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, layer->linears.back().gemm.output, memory.transient),
      "GeLU");
  end(s, layer->linears.back().gemm.output);
  auto down = checked(
      append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, gelu, gemm_config(kMlp, kHidden), memory),
      "MLP down");
  layer->linears.push_back(with_bias(s, memory, std::move(down), kMlp, kHidden, 70));
  end(s, gelu);
  const auto mlp = checked(rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                               s, layer->linears.back().gemm.output, kHidden, kRowBlock, memory.transient),
                           "reblock");
  end(s, layer->linears.back().gemm.output);
  checked(rowwise::append_add_f16_row_shards_in_place(s, layer->x, mlp), "residual add");
  end(s, mlp);
  return layer;
}

struct Parameters {
  Matrix x = random_matrix(kChainRows, kHidden, 30, 2.0);
  Matrix ln1 = random_matrix(2, kHidden, 31);
  Matrix ln2 = random_matrix(2, kHidden, 32);
};

void load(ScheduleInterpreter& sim, const Layer& layer, const Parameters& p) {
  write_f16(sim, layer.x, p.x, Layout::A16);
  write_bytes(sim, layer.ln1.affine[0].tile, layer.ln1.affine[0].address, affine_image(p.ln1));
  write_bytes(sim, layer.ln2.affine[0].tile, layer.ln2.affine[0].address, affine_image(p.ln2));
  for (const Linear& linear : layer.linears) {
    write_f16(sim, linear.gemm.right, linear.weight, Layout::B16x16);
    write_f16(sim, linear.bias, linear.bias_row, Layout::C16);
  }
}

Matrix layer_norm(const Matrix& x, const Matrix& affine) {
  Matrix out(x.rows, x.columns);
  for (std::size_t r = 0; r < x.rows; ++r) {
    double mean = 0, variance = 0;
    for (std::size_t c = 0; c < x.columns; ++c) mean += x.at(r, c);
    mean /= static_cast<double>(x.columns);
    for (std::size_t c = 0; c < x.columns; ++c) variance += (x.at(r, c) - mean) * (x.at(r, c) - mean);
    variance /= static_cast<double>(x.columns);
    for (std::size_t c = 0; c < x.columns; ++c) {
      out.at(r, c) = (x.at(r, c) - mean) / std::sqrt(variance + 1e-6) * affine.at(0, c) + affine.at(1, c);
    }
  }
  return out;
}

Matrix linear(const Matrix& x, const Linear& l) {
  Matrix out = multiply(x, l.weight);
  for (std::size_t r = 0; r < out.rows; ++r) {
    for (std::size_t c = 0; c < out.columns; ++c) out.at(r, c) += l.bias_row.at(0, c);
  }
  return out;
}

Matrix attention_reference(const Matrix& q, const Matrix& k, const Matrix& v) {
  const std::size_t head = kHidden / kHeads;
  Matrix out(kChainRows, kHidden);
  std::vector<double> p(kChainRows);
  for (std::size_t h = 0; h < kHeads; ++h) {
    for (std::size_t i = 0; i < kChainRows; ++i) {
      double maximum = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < kChainRows; ++j) {
        double dot = 0;
        for (std::size_t d = 0; d < head; ++d) dot += q.at(i, h * head + d) * k.at(j, h * head + d);
        p[j] = dot / std::sqrt(static_cast<double>(head));
        maximum = std::max(maximum, p[j]);
      }
      for (double& x : p) sum += (x = std::exp(x - maximum));
      for (std::size_t d = 0; d < head; ++d) {
        double value = 0;
        for (std::size_t j = 0; j < kChainRows; ++j) value += p[j] * v.at(j, h * head + d);
        out.at(i, h * head + d) = value / sum;
      }
    }
  }
  return out;
}

Matrix add(const Matrix& a, const Matrix& b) {
  Matrix out = a;
  for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] += b.values[i];
  return out;
}

// The layer built with a fault and run by the interpreter on its host data.
struct LayerRun {
  std::unique_ptr<Layer> layer;
  std::unique_ptr<ScheduleInterpreter> sim;
  SimResult<void> ran;
};

LayerRun run_layer(Fault fault) {
  LayerRun run{build_layer(fault), nullptr, {}};
  run.sim = std::make_unique<ScheduleInterpreter>(run.layer->schedule);
  load(*run.sim, *run.layer, Parameters{});
  run.ran = run.sim->run(std::ref(run.layer->defines));
  return run;
}

TEST(EncoderChain, MatchesTheSameLayerInFloat64) {
  const auto [layer, sim, ran] = run_layer(Fault::None);
  ASSERT_TRUE(ran) << ran.error().message();
  expect_no_bad_reads(*sim);
  const Parameters p;

  const std::vector<Linear>& l = layer->linears;
  const Matrix normalised = layer_norm(p.x, p.ln1);
  const Matrix attended = attention_reference(linear(normalised, l[0]), linear(normalised, l[1]), linear(normalised, l[2]));
  const Matrix residual = add(p.x, linear(attended, l[3]));
  Matrix hidden = linear(layer_norm(residual, p.ln2), l[4]);
  for (double& v : hidden.values) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
  const Matrix out = add(residual, linear(hidden, l[5]));

  // Every stage stores FP16 (relative steps of 2^-11) and LayerNorm divides
  // by row deviations near one, so the layer's output, of magnitude up to
  // about 4, stays within about 1e-2 of the float64 layer.
  expect_close(read_f16(*sim, layer->x, kChainRows, kHidden, Layout::A16), out, 2e-2, 1e-2);
}

TEST(EncoderChain, ReportsReadsOfATensorEndedBeforeItsLastReader) {
  const auto [layer, sim, ran] = run_layer(Fault::EndNormEarly);
  ASSERT_TRUE(ran) << ran.error().message();
  // The K and V projections read the normalised shards after their homes
  // ended; the memory they leave may be taken by the projections' own data.
  std::set<std::size_t> normalised;
  for (const RowShardPlacement& shard : layer->ln1.output) normalised.insert(shard.tensor.value);
  const auto dead = std::count_if(sim->bad_reads().begin(), sim->bad_reads().end(), [&](const BadRead& bad) {
    return bad.kind == BadRead::Kind::Dead && normalised.contains(bad.expected.value);
  });
  EXPECT_GT(dead, 0) << (sim->bad_reads().empty() ? std::string("no bad reads") : sim->bad_reads().front().message());
  // Every dead read is one of a normalised shard, on its tile, within its
  // bytes, in a phase of the K or V projection; every shard is read so.
  std::set<std::size_t> reported;
  for (const BadRead& bad : sim->bad_reads()) {
    if (bad.kind != BadRead::Kind::Dead) continue;
    SCOPED_TRACE(bad.message());
    const auto shard = std::ranges::find(layer->ln1.output, bad.expected, &RowShardPlacement::tensor);
    ASSERT_NE(shard, layer->ln1.output.end());
    reported.insert(shard->tensor.value);
    EXPECT_EQ(bad.tile, shard->tile);
    EXPECT_GE(bad.address, shard->address);
    EXPECT_LE(bad.address + bad.bytes, shard->address + 2u * shard->rows * shard->columns);
    EXPECT_GE(bad.phase, layer->key_value_projections.first);
    EXPECT_LT(bad.phase, layer->key_value_projections.second);
  }
  EXPECT_EQ(reported, normalised);
}

TEST(EncoderChain, ReportsReadsOfBytesThatATensorPlacedOverThemHolds) {
  const auto [layer, sim, ran] = run_layer(Fault::NormOverInput);
  ASSERT_TRUE(ran) << ran.error().message();
  // LayerNorm 1 wrote its shard 0 over the second half of input shard 0; the
  // residual add fused into LayerNorm 2 reads the input and finds the
  // normalised shard's bytes there, and only there.
  const RowShardPlacement& input = layer->x[0];
  const RowShardPlacement& normalised = layer->ln1.output[0];
  std::vector<BadRead> foreign;
  for (const BadRead& bad : sim->bad_reads()) {
    if (bad.kind == BadRead::Kind::Foreign) foreign.push_back(bad);
  }
  ASSERT_EQ(foreign.size(), 1u) << (sim->bad_reads().empty() ? std::string("no bad reads") : sim->bad_reads().front().message());
  const BadRead& bad = foreign.front();
  SCOPED_TRACE(bad.message());
  EXPECT_EQ(bad.tile, input.tile);
  EXPECT_EQ(bad.address, normalised.address);
  EXPECT_EQ(bad.address + bad.bytes, input.address + 2u * input.rows * input.columns);
  // The fused add's compute phase.
  EXPECT_GE(bad.phase, layer->norm2.first);
  EXPECT_LT(bad.phase, layer->norm2.second);
  EXPECT_TRUE(layer->schedule.phases.at(bad.phase).compute());
  EXPECT_EQ(bad.read, input.tensor);
  EXPECT_EQ(bad.expected, input.tensor);
  EXPECT_EQ(bad.holder, std::optional(normalised.tensor));
}

}  // namespace
}  // namespace vrk_sim
