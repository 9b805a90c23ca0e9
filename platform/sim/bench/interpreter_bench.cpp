// Interpreting one full-size encoder layer (729 rows, hidden 1152, 16 heads,
// MLP 4352 = 4304 padded to a multiple of 64, 8-bit weights expanded on the
// tiles) on 1472 tiles, as the GEMM, row-sharded and attention planners build
// it: the time of one layer on one core, which bounds how practical
// whole-model numeric checks are. Target: under 10 seconds per layer.

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <type_traits>

#include "vrk_base/log.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_sim/layouts.hpp"
#include "vrk_sim/schedule_defines.hpp"
#include "vrk_sim/schedule_interpreter.hpp"

namespace {

using namespace vrk_compiler;
using rowwise::RowShardPlacement;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kRows = 729;
constexpr std::uint16_t kHidden = 1152;
constexpr std::uint16_t kHeads = 16;
constexpr std::uint16_t kMlp = 4352;
// Weights of magnitude up to 1/sqrt(inner) fit f143 with a scale of 2^-12.
constexpr std::int8_t kWeightScale = -12;
const GemmDataType kWeights = GemmDataType::F16F8Weights(kWeightScale);

void quiet_logs() {
  static const bool installed = vrk_base::log::install(vrk_base::log::Config{vrk_base::log::Filter(std::nullopt)});
  (void)installed;
}

template <class T>
T value_or_exit(CompileResult<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Bytes the host writes before the layer runs.
struct HostWrite {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
};

struct Layer {
  Schedule schedule{.tile_count = kTiles};
  std::vector<HostWrite> host;
  vrk_sim::ShapeDefines defines;
};

std::vector<std::uint8_t> f16_bytes(std::size_t count, double scale, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  std::vector<std::uint8_t> out(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t bits = vrk_sim::f32_to_f16(static_cast<float>(scale) * uniform(rng));
    out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return out;
}

MemoryPolicy policy() {
  using R = Vrk21MemoryRegion;
  const R resident[] = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  const R transient[] = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  return value_or_exit(MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient), "memory policy");
}

BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns) {
  const auto row_block = choose_gemm_row_block_for_shape(kRows, inner, 64, columns, 64, kTiles, kWeights);
  return BlockedGemmConfig{.rows = kRows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block.value_or(0),
                           .tile_count = kTiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = kWeights};
}

template <class... Lists>
void end_lifetimes(Schedule& s, const Lists&... lists) {
  value_or_exit(rowwise::end_tensor_lifetimes(s, rowwise::tensors_of(lists...)), "end lifetimes");
}

// Weight and bias blocks of a GEMM appended to the layer, with their host data.
void bind_linear(Layer& layer, const MemoryPolicy& memory, const AppendedBlockedGemm& gemm, std::uint16_t inner,
                 std::mt19937_64& rng) {
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  std::vector<std::uint8_t> pattern(64 * 64);
  for (std::uint8_t& byte : pattern) {
    byte = vrk_sim::f143_from_f32(uniform(rng) / std::sqrt(static_cast<float>(inner)), kWeightScale);
  }
  for (const BlockPlacement& b : gemm.right) layer.host.push_back({b.tile, b.address, pattern});
  const auto bias = value_or_exit(append_bias_f16_c16_in_arenas(layer.schedule, gemm.output, memory.resident), "bias");
  for (const BlockPlacement& b : bias) layer.host.push_back({b.tile, b.address, f16_bytes(b.columns, 0.1, rng)});
}

AppendedBlockedGemm linear(Layer& layer, const MemoryPolicy& memory, std::span<const RowShardPlacement> input,
                           std::uint16_t columns, std::mt19937_64& rng) {
  AppendedBlockedGemm gemm = value_or_exit(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                               layer.schedule, input, gemm_config(input[0].columns, columns), memory),
                                           "linear");
  bind_linear(layer, memory, gemm, input[0].columns, rng);
  return gemm;
}

std::vector<RowShardPlacement> gather(Schedule& s, const AppendedBlockedGemm& gemm, std::uint16_t columns) {
  return value_or_exit(rowwise::append_c16_to_a16_row_shards(
                           s, gemm.output, {.columns = columns, .data_base = 0x88000, .data_limit = 0xE8000}),
                       "gather");
}

void bind_affine(Layer& layer, const rowwise::AppendedAffineLayerNorm& norm, std::mt19937_64& rng) {
  std::vector<std::uint8_t> bytes = f16_bytes(2 * kHidden, 0.5, rng);
  // Scales near one.
  for (std::size_t i = 0; i < kHidden; ++i) {
    const std::uint16_t bits =
        vrk_sim::f32_to_f16(1.0F + vrk_sim::f16_to_f32(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8)));
    bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  layer.host.push_back({norm.affine[0].tile, norm.affine[0].address, std::move(bytes)});
}

// The pre-norm encoder layer of the compiler's lowering benchmark, with the
// host data of its input, weights, biases and LayerNorm parameters.
std::unique_ptr<Layer> encoder_layer() {
  auto layer = std::make_unique<Layer>();
  Schedule& s = layer->schedule;
  std::mt19937_64 rng(1);
  const MemoryPolicy memory = policy();
  const rowwise::AppendAffineLayerNormConfig norm{
      .data_base = 0x6C000, .data_limit = 0xE8000, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};
  // Shaped like the output projection's row shards, which the fused add meets tile by tile.
  const std::uint16_t row_block = gemm_config(kHidden, kHidden).row_block_dimension;
  const BalancedRowSplit split = BalancedRowSplit::of(kRows, row_block);
  std::vector<RowShardPlacement> x;
  for (std::uint16_t i = 0; i < split.shard_count; ++i) {
    const TensorId tensor(s.allocations.size() + 1);
    const std::uint16_t rows = split.shard_rows(i);
    const std::uint32_t size = 2u * rows * kHidden;
    const std::uint32_t address = value_or_exit(
        find_free_region_in_arenas(s, i, size, 0, kOpenLifetime, memory.transient, 8, MemoryPlacement::Low), "input");
    s.allocations.push_back(Allocation{tensor, i, address, size, 0, kOpenLifetime, AllocationKind::home()});
    x.push_back(RowShardPlacement{i, split.shard_start(i), rows, kHidden, tensor, address});
    layer->host.push_back({i, address, f16_bytes(std::size_t{rows} * kHidden, 1.0, rng)});
  }

  std::size_t start = s.allocations.size();
  const auto ln1 = value_or_exit(rowwise::append_affine_layer_norm_f16_with_memory_policy(s, x, norm, memory), "LN 1");
  value_or_exit(rowwise::make_tensors_resident_since(s, start, rowwise::tensors_of(ln1.affine)), "resident");
  bind_affine(*layer, ln1, rng);
  std::vector<std::vector<RowShardPlacement>> qkv;
  for (int projection = 0; projection < 3; ++projection) {
    const AppendedBlockedGemm gemm = linear(*layer, memory, ln1.output, kHidden, rng);
    qkv.push_back(gather(s, gemm, kHidden));
    end_lifetimes(s, gemm.output);
  }
  end_lifetimes(s, ln1.output);
  const std::size_t attention_start = s.phases.size();
  const attention::FlashAttentionConfig config{.batch_size = 1,
                                               .sequence_length = kRows,
                                               .hidden_size = kHidden,
                                               .attention_heads = kHeads,
                                               .tile_count = kTiles,
                                               .data_base = 0x88000,
                                               .data_limit = 0xE8000};
  const attention::FlashAttentionPlan plan = value_or_exit(
      attention::append_flash_attention_from_a16_qkv_in_arenas(s, qkv[0], qkv[1], qkv[2], config, memory.transient),
      "attention");
  end_lifetimes(s, qkv);
  const auto attended = value_or_exit(
      attention::append_flash_attention_to_a16_row_shards_in_arenas(s, plan, memory.transient), "attention gather");
  layer->defines.add_attention(attention_start, s.phases.size(), vrk_sim::AttentionDefines::of(plan));

  const AppendedBlockedGemm projection = linear(*layer, memory, attended, kHidden, rng);
  end_lifetimes(s, attended);
  const auto projected = gather(s, projection, kHidden);
  end_lifetimes(s, projection.output);
  start = s.allocations.size();
  const auto ln2 = value_or_exit(
      rowwise::append_add_affine_layer_norm_f16_with_memory_policy(s, x, projected, norm, memory), "LN 2");
  value_or_exit(rowwise::make_tensors_resident_since(s, start, rowwise::tensors_of(ln2.affine)), "resident");
  bind_affine(*layer, ln2, rng);
  end_lifetimes(s, projected);

  const AppendedBlockedGemm up = linear(*layer, memory, ln2.output, kMlp, rng);
  end_lifetimes(s, ln2.output);
  const auto gelu =
      value_or_exit(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, up.output, memory.transient), "GeLU");
  end_lifetimes(s, up.output);
  const AppendedBlockedGemm down = value_or_exit(
      append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, gelu, gemm_config(kMlp, kHidden), memory),
      "MLP down");
  bind_linear(*layer, memory, down, kMlp, rng);
  end_lifetimes(s, gelu);
  const auto mlp = value_or_exit(
      rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, down.output, kHidden, row_block, memory.transient),
      "reblock");
  end_lifetimes(s, down.output);
  value_or_exit(rowwise::append_add_f16_row_shards_in_place(s, x, mlp), "residual add");
  end_lifetimes(s, mlp);
  value_or_exit(s.validate_allocations(), "allocation check");
  return layer;
}

void BM_InterpretEncoderLayer(benchmark::State& state) {
  quiet_logs();
  const std::unique_ptr<Layer> layer = encoder_layer();
  std::size_t bad_reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sim = std::make_unique<vrk_sim::ScheduleInterpreter>(layer->schedule);
    for (const HostWrite& w : layer->host) {
      if (auto written = sim->write(w.tile, w.address, w.bytes); !written) {
        state.SkipWithError(written.error().message().c_str());
        return;
      }
    }
    state.ResumeTiming();
    if (auto ran = sim->run(std::ref(layer->defines)); !ran) {
      state.SkipWithError(ran.error().message().c_str());
      return;
    }
    state.PauseTiming();
    bad_reads = sim->bad_reads().size();
    sim.reset();  // freeing the tile memory is not the layer's time
    state.ResumeTiming();
  }
  std::size_t commands = 0;
  for (const Phase& phase : layer->schedule.phases) {
    if (const ComputePhase* compute = phase.compute()) commands += compute->commands.size();
  }
  state.counters["phases"] = static_cast<double>(layer->schedule.phases.size());
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["bad_reads"] = static_cast<double>(bad_reads);
  state.counters["cores"] = 1;  // the interpreter runs on one thread
}
BENCHMARK(BM_InterpretEncoderLayer)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
