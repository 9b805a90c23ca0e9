// Lowering a schedule into per-tile programs at encoder size: one full-size
// encoder layer (729 rows, hidden 1152, 16 heads, MLP 4352, 8-bit weights) on
// 1472 tiles as the GEMM, row-sharded and attention planners build it, a run
// of such layers on 1 and 8 workers, and single exchange phases of growing
// conflict graphs to show that the cost stays linear in the graph's size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "vrk_base/resource_use.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_compiler/testing/encoder_layer.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"

namespace {

using namespace vrk_compiler;

using vrk_compiler::testing::next_tensor;
using vrk_compiler::testing::quiet_logs;

constexpr std::uint16_t kTiles = 1472;

const vrk_exchange::Topology& k710() {
  static const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  return topology;
}

// The full-size layer as a profiled build plans it: its commands keep their
// profile metadata (BM_LowerEncoderLayer drops it for arg 0) and every GEMM
// gets per-block weight scales.
Schedule encoder_layer() {
  return vrk_compiler::testing::build_encoder_layer(
      {.weights = GemmDataType::F16F8Weights(0), .retain_profile_metadata = true, .weight_block_scale = -2});
}

// Pairs of groups that share a tile: the size of the conflict graph.
std::size_t conflict_pairs(const ExchangePhase& phase) {
  std::vector<std::size_t> per_tile(kTiles, 0);
  std::map<std::tuple<std::uint16_t, std::size_t, std::uint32_t>, std::set<std::uint16_t>> groups;
  for (const Transfer& t : phase.transfers) {
    groups[{t.source_tile, t.tensor.value, t.bytes}].insert(t.destination_tile);
  }
  for (const auto& [key, destinations] : groups) {
    ++per_tile[std::get<0>(key)];
    for (std::uint16_t d : destinations) ++per_tile[d];
  }
  std::size_t pairs = 0;
  for (std::size_t n : per_tile) pairs += n * (n - (n > 0 ? 1 : 0)) / 2;
  return pairs;
}

void layer_counters(benchmark::State& state, const Schedule& s) {
  std::size_t exchanges = 0, transfers = 0, largest = 0, pairs = 0, commands = 0, metadata = 0;
  for (const Phase& phase : s.phases) {
    if (const ComputePhase* compute = phase.compute()) {
      commands += compute->commands.size();
      for (const KernelCommand& c : compute->commands) metadata += c.metadata.size();
    }
    if (const ExchangePhase* exchange = phase.exchange(); exchange && !exchange->transfers.empty()) {
      ++exchanges;
      transfers += exchange->transfers.size();
      largest = std::max(largest, exchange->transfers.size());
      pairs += conflict_pairs(*exchange);
    }
  }
  state.counters["phases"] = static_cast<double>(s.phases.size());
  state.counters["exchange_phases"] = static_cast<double>(exchanges);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["largest_phase"] = static_cast<double>(largest);
  state.counters["conflict_pairs"] = static_cast<double>(pairs);
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["metadata_entries"] = static_cast<double>(metadata);
}

// Arg 1 keeps the commands' profile metadata (a profiled build), arg 0
// discards it as the executable does when profiles are off.
void BM_LowerEncoderLayer(benchmark::State& state) {
  quiet_logs();
  Schedule layer = encoder_layer();
  if (state.range(0) == 0) layer.discard_profile_metadata(0, layer.phases.size());
  for (auto _ : state) {
    auto programs = layer.lower_tile_programs(k710());
    if (!programs) state.SkipWithError(programs.error().message().c_str());
    benchmark::DoNotOptimize(programs);
    // Freeing the programs is the caller's business, after packaging.
    state.PauseTiming();
    programs = {};
    state.ResumeTiming();
  }
  layer_counters(state, layer);
}
BENCHMARK(BM_LowerEncoderLayer)->ArgName("profile_metadata")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// `count` copies of the layer one after the other, each with tensors of its
// own, as a run of encoder layers lowers: the allocation list, the command
// lists and the lowered programs grow with the layers.
Schedule encoder_layers(std::size_t count) {
  const Schedule layer = encoder_layer();
  const std::size_t tensors = next_tensor(layer);
  Schedule layers{.tile_count = layer.tile_count};
  for (std::size_t copy = 0; copy < count; ++copy) {
    Schedule next = layer;
    const std::size_t shift = copy * tensors;
    const auto renumber = [shift](TensorId tensor) { return TensorId(tensor.value + shift); };
    next.allocations.update_each([&](Allocation& a) {
      a.tensor = renumber(a.tensor);
      if (a.kind.is_home_alias()) a.kind = AllocationKind::home_alias(renumber(a.kind.source()));
    });
    for (Phase& phase : next.phases) {
      if (ComputePhase* compute = phase.compute()) {
        for (KernelCommand& command : compute->commands) {
          command.output = renumber(command.output);
          for (TensorId& input : command.inputs) input = renumber(input);
        }
      } else {
        for (Transfer& transfer : phase.exchange()->transfers) transfer.tensor = renumber(transfer.tensor);
      }
    }
    next.discard_profile_metadata(0, next.phases.size());
    vrk_compiler::testing::value_or_exit(append_child_schedule(layers, next), "appending a layer");
  }
  return layers;
}

// Several layers with oneTBB limited to `workers`: the lowering's cost at
// full size and what the workers take off it.
void BM_LowerEncoderLayers(benchmark::State& state) {
  quiet_logs();
  const Schedule layers = encoder_layers(static_cast<std::size_t>(state.range(0)));
  vrk_parallel::WorkerLimit limit(static_cast<std::size_t>(state.range(1)));
  double cpu = 0;
  for (auto _ : state) {
    const double start = vrk_base::process_cpu_seconds();
    auto programs = layers.lower_tile_programs(k710());
    cpu += vrk_base::process_cpu_seconds() - start;
    if (!programs) state.SkipWithError(programs.error().message().c_str());
    benchmark::DoNotOptimize(programs);
    state.PauseTiming();
    programs = {};
    state.ResumeTiming();
  }
  layer_counters(state, layers);
  // Processor time of all threads: the work, whatever else the machine runs.
  state.counters["process_cpu_seconds"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["allocations"] = static_cast<double>(layers.allocations.size());
}
BENCHMARK(BM_LowerEncoderLayers)
    ->ArgNames({"layers", "workers"})
    ->Args({3, 1})
    ->Args({3, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The exchange part alone.
void BM_LowerEncoderLayerExchanges(benchmark::State& state) {
  quiet_logs();
  const Schedule layer = encoder_layer();
  const AllocationIndex index(layer.allocations);
  for (auto _ : state) {
    auto lowered = layer.lower_exchanges_with_index(k710(), index);
    if (!lowered) state.SkipWithError(lowered.error().message().c_str());
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerEncoderLayerExchanges)->Unit(benchmark::kMillisecond);

// One exchange phase of `groups` groups: each source tile sends a distinct
// tensor to 1 to 8 destinations, so tiles hold about 5 * groups / 1472 groups
// each and the conflict graph grows with the group count.
Schedule synthetic_phase(std::size_t groups) {
  std::mt19937_64 rng(groups);
  Schedule s{.tile_count = kTiles};
  ExchangePhase exchange;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto source = static_cast<std::uint16_t>(rng() % kTiles);
    const TensorId tensor(g);
    s.allocations.push_back(Allocation{tensor, source, 0x10000, 256, 0, kOpenLifetime, AllocationKind::home()});
    const std::size_t fan_out = 1 + rng() % 8;
    std::set<std::uint16_t> destinations;
    while (destinations.size() < fan_out) {
      const auto d = static_cast<std::uint16_t>(rng() % kTiles);
      if (d != source) destinations.insert(d);
    }
    for (std::uint16_t d : destinations) {
      exchange.transfers.push_back(Transfer{source, d, tensor, 256});
      s.allocations.push_back(Allocation{tensor, d, 0x50000, 256, 0, 1, AllocationKind::exchange_staging(0)});
    }
  }
  s.phases.push_back(std::move(exchange));
  return s;
}

void BM_LowerExchangePhase(benchmark::State& state) {
  quiet_logs();
  const Schedule s = synthetic_phase(static_cast<std::size_t>(state.range(0)));
  const AllocationIndex index(s.allocations);
  for (auto _ : state) {
    auto lowered = s.lower_exchanges_with_index(k710(), index);
    if (!lowered) state.SkipWithError(lowered.error().message().c_str());
    benchmark::DoNotOptimize(lowered);
  }
  const std::size_t pairs = conflict_pairs(*s.phases.front().exchange());
  state.counters["conflict_pairs"] = static_cast<double>(pairs);
  state.SetComplexityN(static_cast<std::int64_t>(pairs + s.phases.front().exchange()->transfers.size()));
}
BENCHMARK(BM_LowerExchangePhase)
    ->RangeMultiplier(2)
    ->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
