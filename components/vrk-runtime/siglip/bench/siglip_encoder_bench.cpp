// Appending the whole full-size SigLIP encoder on one core: 27 layers of 729
// rows, hidden 1152 and MLP 4304 (4352 padded) on 1472 tiles, in the
// executable's loop with residual deferral and fusion, then the post
// LayerNorm, the MAP head, the attention consolidation and the allocation
// check. Target: well under one second per layer. Besides the wall time, the
// counters give the building thread's processor time, which a loaded machine
// does not inflate.
//
// The model comes from VRK_BENCH_SIGLIP_MODEL (a directory written by
// `tools/siglip_fixture.py DIR --shape so400m --no-reference`); without it
// the benchmark is skipped. `--layers=N` appends only the first N layers
// (no heads), for quick measurements of the per-layer cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string_view>

#include "siglip_full_size.hpp"
#include "vrk_base/planning_heap.hpp"

namespace {

using vrk_runtime::siglip::bench::build_full_size_encoder;
using vrk_runtime::siglip::bench::FullSizeOptions;

void BM_FullSizeEncoderSchedule(benchmark::State& state, const vrk_models::SiglipWeights* model,
                                FullSizeOptions options) {
  for (auto _ : state) {
    auto built = build_full_size_encoder(*model, options);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    const auto& layers = built->layer_seconds;
    const double total = std::accumulate(layers.begin(), layers.end(), 0.0);
    state.counters["seconds_per_layer"] = total / static_cast<double>(layers.size());
    const auto& cpu = built->layer_cpu_seconds;
    state.counters["cpu_seconds_per_layer"] =
        std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size());
    state.counters["slowest_layer_seconds"] = *std::ranges::max_element(layers);
    state.counters["first_layer_seconds"] = layers.front();
    state.counters["last_layer_seconds"] = layers.back();
    state.counters["heads_seconds"] = built->heads_seconds;
    state.counters["consolidate_validate_seconds"] = built->finish_seconds;
    state.counters["consolidate_validate_cpu_seconds"] = built->finish_cpu_seconds;
    state.counters["layers"] = static_cast<double>(layers.size());
    state.counters["phases"] = static_cast<double>(built->schedule.phases.size());
    const auto& middle = built->layer_phases[built->layer_phases.size() / 2];
    state.counters["phases_per_layer"] = static_cast<double>(middle.end - middle.start);
    state.counters["allocations"] = static_cast<double>(built->schedule.allocations.size());
    state.counters["resident_bytes"] = static_cast<double>(built->host.resident_bytes.size());
    state.counters["input_bytes"] = static_cast<double>(built->host.bytes.size());
    state.counters["deferred_boundaries"] = static_cast<double>(built->deferred_boundaries);
    state.counters["row_block"] = built->row_block_dimension;
    benchmark::DoNotOptimize(built->schedule.phases.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With the executable's heap: what it costs there is measured.
  vrk_base::run_with_planning_heap(argv);
  benchmark::Initialize(&argc, argv);
  FullSizeOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with("--layers=")) {
      options.layer_count = std::strtoull(argv[i] + 9, nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  const auto directory = vrk_runtime::siglip::bench::full_size_model_directory();
  if (!directory) {
    std::printf("%s is not set: the full-size encoder benchmark is skipped\n",
                vrk_runtime::siglip::bench::kFullSizeModelVariable);
    return 0;
  }
  auto model = vrk_models::SiglipWeights::open(*directory);
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", directory->c_str(), model.error().message().c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("BM_FullSizeEncoderSchedule", BM_FullSizeEncoderSchedule, &*model, options)
      ->Unit(benchmark::kSecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
