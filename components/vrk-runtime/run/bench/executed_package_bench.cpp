// A small graph's card-wide package end to end on the simulated card that
// executes its tile images: packaging, then loading, the host session, the
// tiles' words, exchanges and host phases, and the outputs. The kernels'
// functional models are timed apart ("kernel_models_s"); "device_s" is the
// run without them. Peak resident memory in "max_rss_mb".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "support/card_run.hpp"
#include "support/small_graph.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/resource_use.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/profile/profiled_package.hpp"

namespace {

using namespace vrk_runtime;

double max_rss_mb() { return static_cast<double>(vrk_base::peak_resident_bytes()) / (1 << 20); }

vrk_package::Application package(std::uint32_t invocations) {
  const auto& g = sim_testing::small_graph();
  auto app = package_graph_repeated_with_templates(g.graph, sim_testing::small_graph_objects(), g.templates, invocations);
  VRK_ASSERT_MSG(app.has_value(), app ? "" : app.error().message());
  return std::move(*app);
}

// The same package profiled at Graph granularity with the template: its
// samples leave through one host transfer per tile.
vrk_package::Application profiled_package() {
  const auto& g = sim_testing::small_graph();
  auto profiled = package_graph_repeated_with_templates_profiled_with_regions(
      g.graph, sim_testing::small_graph_objects(), g.templates, g.regions, ProfileGranularity::Graph, 1);
  VRK_ASSERT_MSG(profiled.has_value(), profiled ? "" : profiled.error().message());
  return std::move(profiled->first);
}

void BM_PackageSmallGraph(benchmark::State& state) {
  sim_testing::small_graph();
  sim_testing::small_graph_objects();
  for (auto _ : state) benchmark::DoNotOptimize(package(1));
  state.counters["max_rss_mb"] = max_rss_mb();
}

void BM_RunSmallGraphPackage(benchmark::State& state) {
  const auto invocations = static_cast<std::uint32_t>(state.range(0));
  const bool profiled = state.range(1) != 0;
  const vrk_package::Application app = profiled ? profiled_package() : package(invocations);
  const auto input = sim_testing::small_graph_input(invocations);
  double models = 0;
  double total = 0;
  for (auto _ : state) {
    vrk_sim::SimConfig config;
    config.execute_tiles = true;
    const auto started = std::chrono::steady_clock::now();
    vrk_sim::Simulator sim(config);
    const auto scope = sim.install();
    sim.set_trace_registers(false);
    const auto output = sim_testing::run_on(sim, app, input);
    VRK_ASSERT_MSG(output.has_value(), output ? "" : output.error().message());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    models += std::chrono::duration<double>(sim.machine()->kernel_time()).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["kernel_models_s"] = models / runs;
  state.counters["device_s"] = (total - models) / runs;
  state.counters["max_rss_mb"] = max_rss_mb();
}

// One invocation whose completion tile never stores its word after taking
// both final acknowledgements: the wall time until the host reports it
// (its waits run on the card's virtual clock).
void BM_FailingRunReportsItsWait(benchmark::State& state) {
  const vrk_package::Application app = package(1);
  const auto input = sim_testing::small_graph_input(1);
  const auto completion = std::ranges::find(app.outputs, "runtime-completion", &vrk_package::Binding::name);
  VRK_ASSERT(completion != app.outputs.end());
  for (auto _ : state) {
    vrk_sim::SimConfig config;
    config.execute_tiles = true;
    config.machine.faults = {{static_cast<std::uint16_t>(completion->slices.front().tile),
                              vrk_sim::TileBarrierFault::At::Completion, 0, vrk_sim::TileBarrierFault::Action::Hang}};
    vrk_sim::Simulator sim(config);
    const auto scope = sim.install();
    sim.set_trace_registers(false);
    const auto output = sim_testing::run_on(sim, app, input);
    VRK_ASSERT(!output.has_value());
  }
}

BENCHMARK(BM_PackageSmallGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailingRunReportsItsWait)->Unit(benchmark::kMillisecond);
// Arguments: invocations, profiled.
BENCHMARK(BM_RunSmallGraphPackage)->Args({1, 0})->Args({3, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
