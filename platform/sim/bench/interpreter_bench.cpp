// Interpreting one full-size encoder layer (729 rows, hidden 1152, 16 heads,
// MLP 4352 = 4304 padded to a multiple of 64, 8-bit weights expanded on the
// tiles) on 1472 tiles, as the GEMM, row-sharded and attention planners build
// it: the time of one layer on one core, which bounds how practical
// whole-model numeric checks are. Target: under 10 seconds per layer.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

#include "vrk_compiler/testing/encoder_layer.hpp"
#include "vrk_sim/layouts.hpp"
#include "vrk_sim/schedule_defines.hpp"
#include "vrk_sim/schedule_interpreter.hpp"

namespace {

using namespace vrk_compiler;
using vrk_compiler::testing::quiet_logs;

constexpr std::uint16_t kHidden = 1152;
// Weights of magnitude up to 1/sqrt(inner) fit f143 with a scale of 2^-12.
constexpr std::int8_t kWeightScale = -12;

// Bytes the host writes before the layer runs.
struct HostWrite {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
};

struct Layer {
  Schedule schedule;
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

// The full-size layer of the compiler's lowering benchmark, with the host
// data of its input, weights, biases and LayerNorm parameters.
std::unique_ptr<Layer> encoder_layer() {
  auto layer = std::make_unique<Layer>();
  std::mt19937_64 rng(1);
  vrk_compiler::testing::EncoderLayerHooks hooks;
  hooks.input = [&](const rowwise::RowShardPlacement& shard) {
    layer->host.push_back({shard.tile, shard.address, f16_bytes(std::size_t{shard.rows} * shard.columns, 1.0, rng)});
  };
  hooks.layer_norm = [&](const rowwise::AppendedAffineLayerNorm& norm) {
    std::vector<std::uint8_t> bytes = f16_bytes(2 * kHidden, 0.5, rng);
    // Scales near one.
    for (std::size_t i = 0; i < kHidden; ++i) {
      const std::uint16_t bits = vrk_sim::f32_to_f16(
          1.0F + vrk_sim::f16_to_f32(static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8)));
      bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    layer->host.push_back({norm.affine[0].tile, norm.affine[0].address, std::move(bytes)});
  };
  hooks.linear = [&](const AppendedBlockedGemm& gemm, std::uint16_t inner) {
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    std::vector<std::uint8_t> pattern(64 * 64);
    for (std::uint8_t& byte : pattern) {
      byte = vrk_sim::f143_from_f32(uniform(rng) / std::sqrt(static_cast<float>(inner)), kWeightScale);
    }
    for (const BlockPlacement& b : gemm.right) layer->host.push_back({b.tile, b.address, pattern});
  };
  hooks.bias = [&](const std::vector<BlockPlacement>& bias) {
    for (const BlockPlacement& b : bias) layer->host.push_back({b.tile, b.address, f16_bytes(b.columns, 0.1, rng)});
  };
  hooks.attention = [&](std::size_t first, std::size_t end, const attention::FlashAttentionPlan& plan) {
    layer->defines.add_attention(first, end, vrk_sim::AttentionDefines::of(plan));
  };
  layer->schedule =
      vrk_compiler::testing::build_encoder_layer({.weights = GemmDataType::F16F8Weights(kWeightScale)}, hooks);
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
