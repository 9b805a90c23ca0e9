// Packaging of a full-size, encoder-shaped lowered schedule for all 1472
// tiles with 1, 2, 4 and 8 oneTBB workers, against a one-thread baseline of
// zstd level 3 plus SHA-256 over the package's blob bytes. Prints the time
// of every packaging stage.
//
// The schedule is the synthetic one of synthetic_schedule.hpp with 32
// program shapes; layers 1 to 25 form one template region, layers 0 and 26
// stand alone. Every tile holds its activations and weights, one input is
// staged through the host slot and one output is read back.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blob_floor.hpp"
#include "synthetic_schedule.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/testing/stage_times.hpp"

namespace {

using vrk_compiler::LoweredTileProgram;
using vrk_runtime::bench::kSyntheticTiles;

// The program shapes shared across the tiles; tile i gets shape i % 32, so each shape serves 46
// tiles.
constexpr std::size_t kShapes = 32;

// A home allocation live from phase 0 until kOpenLifetime, at a fixed tile address.
vrk_compiler::Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return {.tensor = vrk_compiler::TensorId(tensor),
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 0,
          .live_until = vrk_compiler::kOpenLifetime,
          .kind = vrk_compiler::AllocationKind::home()};
}

// Reads a whole object file, named without its .o suffix, from the directory given by the build
// definition ULMAR_PACKAGING_OBJECT_DIR.
std::vector<std::uint8_t> read_object(const std::string& name) {
  std::ifstream in(std::string(ULMAR_PACKAGING_OBJECT_DIR) + "/" + name + ".o", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The arguments that packaging is called with, built once and shared by both benchmarks.
struct Inputs {
  vrk_runtime::ExecutableGraph graph;
  std::vector<LoweredTileProgram> programs;
  std::vector<vrk_runtime::StaticTemplateRegion> regions;
  std::vector<std::vector<std::uint8_t>> objects;
};

// Built once: the schedule is lowered once and packaged many times.
const Inputs& inputs() {
  // A function-local static is initialized once, on the first call, so building and lowering stay
  // outside every timed loop.
  static const Inputs built = [] {
    Inputs in;
    const vrk_runtime::bench::SyntheticRows shared = vrk_runtime::bench::synthetic_rows(kShapes);
    for (std::size_t tile = 0; tile < kSyntheticTiles; ++tile)
      in.programs.push_back(
          vrk_runtime::bench::synthetic_program(static_cast<std::uint16_t>(tile), tile % kShapes, &shared));

    const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
    in.graph.schedule.tile_count = kSyntheticTiles;
    std::size_t tensor = 0;
    for (std::uint16_t tile = 0; tile < kSyntheticTiles; ++tile) {
      // Each tile holds two home tensors at fixed addresses, 0x8000 activation bytes at 0x90000
      // and 0x3200 weight bytes at 0xB0000, with ids counting up in pairs.
      in.graph.schedule.allocations.push_back(home(tensor++, tile, 0x90000, 0x8000));  // activations
      in.graph.schedule.allocations.push_back(home(tensor++, tile, 0xB0000, 0x3200));  // weights
    }
    // Slices name physical tiles, so the logical tile goes through the card's topology; every
    // slice starts at file offset 0.
    const auto slice = [&](std::uint16_t logical, std::uint32_t address, std::uint64_t size) {
      return vrk_package::RegionSlice{.tile = *topology.physical(logical), .tile_address = address,
                                      .file_offset = 0, .size = size};
    };
    // The 4096-byte input lands in logical tile 5's activation tensor, and the 1024-byte output is
    // read from tile 6's, both at 0x90000.
    in.graph.host_inputs = {{"pixels", "u8", {4096}, {slice(5, 0x90000, 4096)}}};
    in.graph.host_outputs = {{"embeddings", "u8", {1024}, {slice(6, 0x90000, 1024)}}};

    in.regions.push_back(vrk_runtime::bench::synthetic_middle_layers());
    in.objects = {read_object("static_runtime"), read_object("synthetic_kernels")};
    return in;
  }();
  return built;
}

void BM_PackageGraph(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto workers = static_cast<std::size_t>(state.range(0));
  // Limits packaging to the benchmark's worker count for as long as limit lives.
  vrk_parallel::WorkerLimit limit(workers);
  // Stage times accumulate by name over all iterations and are divided by the run count below; a
  // stage counts as parallel if any run marked it so.
  std::map<std::string_view, double> stage_seconds;
  std::map<std::string_view, double> stage_cpu_seconds;
  std::map<std::string_view, bool> stage_parallel;
  std::size_t runs = 0, blobs = 0;
  for (auto _ : state) {
    std::vector<vrk_runtime::packaging_testing::StageTime> times;
    auto app = vrk_runtime::packaging_testing::package_graph_timed(in.graph, in.objects, {}, in.programs, in.regions, 1,
                                                                   times);
    // On failure the benchmark is skipped and returns before any summary is printed.
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    // The blob count of the last packaging; every run packages the same inputs.
    blobs = app->blobs.size();
    for (const auto& t : times) {
      stage_seconds[t.name] += std::chrono::duration<double>(t.elapsed).count();
      stage_cpu_seconds[t.name] += std::chrono::duration<double>(t.cpu).count();
      stage_parallel[t.name] = stage_parallel[t.name] || t.parallel;
    }
    ++runs;
    benchmark::DoNotOptimize(app);
  }
  double parallel = 0;
  double parallel_cpu = 0;
  std::string line = fmt::format("stages with {} workers (seconds per run):", workers);
  std::string cpu_line = fmt::format("processor seconds of the stages with {} workers (per run):", workers);
  for (const auto& [name, seconds] : stage_seconds) {
    // Per-run averages: a stage that takes 0.4 s and then 0.6 s over two runs prints 0.500.
    line += fmt::format(" {}={:.3f}", name, seconds / runs);
    cpu_line += fmt::format(" {}={:.3f}", name, stage_cpu_seconds[name] / runs);
    // Only stages flagged parallel add to the counters, so serial stages do not hide the effect of
    // more workers.
    if (stage_parallel[name]) {
      parallel += seconds / runs;
      parallel_cpu += stage_cpu_seconds[name] / runs;
    }
  }
  // Printed on standard error, apart from the benchmark table.
  fmt::print(stderr, "{}\n{}\n", line, cpu_line);
  state.counters["parallel_stage_seconds"] = parallel;
  state.counters["parallel_stage_processor_seconds"] = parallel_cpu;
  state.counters["blobs"] = static_cast<double>(blobs);
}
// Each worker count runs twice, timed on the wall clock because the work spreads over threads.
BENCHMARK(BM_PackageGraph)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The baseline: zstd level 3 and SHA-256 over every blob of the package, on
// one thread.
void BM_BlobCompressAndHashBaseline(benchmark::State& state) {
  const Inputs& in = inputs();
  // Packaged once, outside the loop, so only compression and hashing are timed.
  const auto app = vrk_runtime::package_graph_impl(in.graph, in.objects, {}, in.programs, in.regions, 1);
  if (!app) {
    state.SkipWithError(app.error().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  std::vector<std::uint8_t> compressed;
  // The scratch buffer is reused across iterations; bytes comes out the same every time.
  for (auto _ : state) bytes = vrk_runtime::bench::compress_and_hash_blobs(*app, compressed);
  state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BlobCompressAndHashBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
