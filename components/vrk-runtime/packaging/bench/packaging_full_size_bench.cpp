// Packaging of the full-size SigLIP encoder on the card's 1472 tiles: the
// schedule of the encoder benchmark (every layer, the post LayerNorm and the
// MAP head; layers of equal shape share one template region, as the
// executable groups them), its device objects built by the kit, lowered
// once, then packaged with 1, 2, 4 and 8 oneTBB workers. The baseline, in
// the same run: zstd level 3 plus SHA-256 over the package's blob bytes on
// one thread. Prints the time of every packaging stage, the ratio of each
// packaging to the baseline and the speed-up of the parallel stages.
//
//   VRK_BENCH_SIGLIP_MODEL=DIR vrk_runtime_packaging_full_size_bench [--layers=N] [--high-first] [--digest]
//
// DIR is written by `tools/siglip_fixture.py DIR --shape so400m`; without it
// the benchmark is skipped. `--layers=N` packages only the first N layers
// (without the heads); `--high-first` places transient tensors in
// ordinary-high memory first (as VRK_SIGLIP_TRANSIENT_ORDER=ordinary-high,
// interleaved,ordinary-low does for the executable), which leaves every
// tile room for its code; `--digest` prints the build digest of the first
// package, to compare packages across changes. The kit comes from BRISEL_SDK_ENABLED, by default the
// stand-in kit of this build tree.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "blob_floor.hpp"
#include "siglip_full_size.hpp"
#include "ulmar/device_objects.hpp"
#include "ulmar/host_orders.hpp"
#include "ulmar/road.hpp"
#include "vrk_base/resource_use.hpp"
#include "vrk_base/settings.hpp"
#include "vrk_base/tile_memory.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/testing/stage_times.hpp"

namespace {

using vrk_runtime::packaging_testing::StageTime;

struct Inputs {
  vrk_runtime::ExecutableGraph graph;
  std::vector<vrk_compiler::LoweredTileProgram> programs;
  std::vector<vrk_runtime::StaticTemplateRegion> regions;
  std::vector<std::vector<std::uint8_t>> objects;
};

// What every packaging is measured against, filled by the first packaging.
struct Measured {
  std::optional<vrk_package::Application> package;
  std::map<std::size_t, double> seconds;           // by workers
  std::map<std::size_t, double> parallel_seconds;  // by workers
  std::map<std::size_t, double> parallel_cpu_seconds;  // by workers
  double baseline_seconds = 0;
};

double max_rss_mib() { return static_cast<double>(vrk_base::peak_resident_bytes()) / (1 << 20); }

// The value of a step that cannot fail on a well-formed fixture; a failure
// ends the benchmark naming `what`.
template <class T, class E>
T value_or_exit(std::expected<T, E> result, std::string_view what) {
  if (!result) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), result.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The model is open only while the schedule is built, and the host data is
// dropped (packaging reads only the bindings), so that packaging runs with
// no more memory held than it needs.
Inputs build_inputs(const std::filesystem::path& directory, std::uint64_t layers, bool high_first) {
  using namespace vrk_runtime::siglip::bench;
  const auto start = std::chrono::steady_clock::now();
  auto opened = vrk_models::SiglipWeights::open(directory);
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", directory.c_str(), opened.error().message().c_str());
    std::exit(1);
  }
  const vrk_models::SiglipWeights& model = *opened;
  FullSizeOptions options{.layer_count = layers};
  if (high_first) {
    using vrk_compiler::Vrk21MemoryRegion;
    const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                          Vrk21MemoryRegion::Interleaved};
    const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::Interleaved,
                                           Vrk21MemoryRegion::OrdinaryLow};
    options.memory = vrk_compiler::MemoryPolicy::vrk21(vrk_base::kEncoderOrdinaryLowBase,
                                                       vrk_runtime::siglip::kEncoderDataLimit, resident, transient)
                         .value();
  }
  FullSizeEncoder encoder = value_or_exit(build_full_size_encoder(model, options), "encoder");
  encoder.host.bytes = {};
  encoder.host.resident_bytes = {};

  // As the executable does: the layers' GEMMs named by block shape, their
  // profile metadata dropped, layers of one shape and fusion grouped.
  std::vector<ulmar::LayerTemplateGroup> groups;
  const vrk_runtime::siglip::SiglipLinearPrecision expanded = vrk_runtime::siglip::SiglipLinearPrecision::F143Expanded();
  for (std::size_t layer = 0; layer < encoder.layer_phases.size(); ++layer) {
    const vrk_runtime::IndexRange phases = encoder.layer_phases[layer];
    value_or_exit(ulmar::try_specialize_gemm_row_operations(encoder.schedule, {phases.start, phases.end}),
                  "GEMM names");
    encoder.schedule.discard_profile_metadata(phases.start, phases.end);
    ulmar::group_layer(groups, {expanded, expanded, expanded, expanded}, layer > 0 && encoder.deferred_boundaries > 0,
                       phases);
  }
  value_or_exit(ulmar::try_specialize_gemm_row_operations(encoder.schedule, {0, encoder.schedule.phases.size()}),
                "GEMM names");

  Inputs in;
  in.regions = ulmar::template_regions(groups);
  in.objects = value_or_exit(
      ulmar::compile_objects(encoder.schedule, encoder.attention_plans, encoder.attention_variant.value()), "objects");
  const std::uint16_t columns = static_cast<std::uint16_t>(model.config().hidden_size);
  const std::string output_name = encoder.layer_phases.size() == model.config().num_hidden_layers
                                      ? std::string("pooler_output")
                                      : ulmar::encoder_output_name(encoder.layer_phases.size());
  in.graph = {
      .schedule = std::move(encoder.schedule),
      .initial_buffers = {},
      .outputs = {},
      .host_weights = encoder.host.resident_bindings,
      .host_inputs = encoder.host.bindings,
      .host_outputs = {value_or_exit(
          ulmar::try_row_shard_binding(output_name, encoder.output_rows, columns, encoder.output), "output binding")}};
  in.programs = value_or_exit(in.graph.schedule.lower_tile_programs(vrk_exchange::Topology::k710()), "lowering");
  const auto layout = value_or_exit(vrk_runtime::build_static_host_layout(in.graph, 1), "host layout");
  std::string regions;
  for (const auto& region : in.regions) {
    regions += fmt::format(" {}:", region.name);
    for (const auto& instance : region.phase_instances) regions += fmt::format(" [{}, {})", instance.start, instance.end);
  }
  fmt::print(stderr,
             "{} layers, {} phases, {} host transfers ({} weights), {} objects, built and lowered in {:.1f} s, "
             "max RSS {:.0f} MiB\n"
             "template regions:{}\n",
             encoder.layer_phases.size(), in.graph.schedule.phases.size(),
             layout.weights.size() + layout.inputs.size() + layout.outputs.size(), layout.weights.size(),
             in.objects.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             max_rss_mib(), regions);
  return in;
}

void BM_PackageFullSize(benchmark::State& state, const Inputs* in, Measured* measured) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  vrk_parallel::WorkerLimit limit(workers);
  std::vector<StageTime> times;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    times.clear();
    const double cpu_start = vrk_base::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto app = vrk_runtime::packaging_testing::package_graph_timed(in->graph, in->objects, {}, in->programs,
                                                                   in->regions, 1, times);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = vrk_base::process_cpu_seconds() - cpu_start;
    if (!app) {
      std::string line;
      for (const auto& t : times) line += fmt::format(" {}={:.3f}", t.name, std::chrono::duration<double>(t.elapsed).count());
      fmt::print(stderr, "failed after:{}\n", line);
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    if (!measured->package) measured->package = std::move(*app);
  }
  double parallel = 0;
  double parallel_cpu = 0;
  std::string line = fmt::format("stages with {} workers (seconds):", workers);
  std::string cpu_line = fmt::format("processor seconds of the stages with {} workers:", workers);
  for (const auto& t : times) {
    const double stage = std::chrono::duration<double>(t.elapsed).count();
    const double stage_cpu = std::chrono::duration<double>(t.cpu).count();
    line += fmt::format(" {}={:.3f}", t.name, stage);
    cpu_line += fmt::format(" {}={:.3f}", t.name, stage_cpu);
    if (t.parallel) {
      parallel += stage;
      parallel_cpu += stage_cpu;
    }
  }
  fmt::print(stderr, "{}\n{}\n", line, cpu_line);
  measured->seconds[workers] = seconds;
  measured->parallel_seconds[workers] = parallel;
  measured->parallel_cpu_seconds[workers] = parallel_cpu;
  state.counters["parallel_stage_seconds"] = parallel;
  // CPU time over wall time: how many processors the packaging kept busy.
  state.counters["cpu_seconds"] = cpu;
  state.counters["busy_processors"] = seconds > 0 ? cpu / seconds : 0;
  state.counters["max_rss_mib"] = max_rss_mib();
}

// zstd level 3 and SHA-256 over every blob of the package, on one thread.
void BM_BlobCompressAndHashBaseline(benchmark::State& state, Measured* measured) {
  if (!measured->package) {
    state.SkipWithError("no package to measure");
    return;
  }
  std::size_t bytes = 0;
  std::vector<std::uint8_t> compressed;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes = vrk_runtime::bench::compress_and_hash_blobs(*measured->package, compressed);
    measured->baseline_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
  state.counters["blobs"] = static_cast<double>(measured->package->blobs.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t layers = 0;
  bool digest = false;
  bool high_first = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--layers=")) {
      layers = std::strtoull(argv[i] + 9, nullptr, 10);
      continue;
    }
    if (argument == "--high-first") {
      high_first = true;
      continue;
    }
    if (argument == "--digest") {
      digest = true;
      continue;
    }
    arguments.push_back(argv[i]);
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  const auto directory = vrk_runtime::siglip::bench::full_size_model_directory();
  if (!directory) {
    std::printf("%s is not set: the full-size packaging benchmark is skipped\n",
                vrk_runtime::siglip::bench::kFullSizeModelVariable);
    return 0;
  }
  if (!vrk_base::settings::raw_value("BRISEL_SDK_ENABLED")) setenv("BRISEL_SDK_ENABLED", ULMAR_KIT_ROOT, 1);
  const Inputs in = build_inputs(*directory, layers, high_first);
  Measured measured;
  for (const std::size_t workers : {1, 2, 4, 8})
    benchmark::RegisterBenchmark("BM_PackageFullSize", BM_PackageFullSize, &in, &measured)
        ->Arg(static_cast<std::int64_t>(workers))
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
  benchmark::RegisterBenchmark("BM_BlobCompressAndHashBaseline", BM_BlobCompressAndHashBaseline, &measured)
      ->Unit(benchmark::kSecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (digest && measured.package) {
    fmt::print(stderr, "package build digest {}\n", vrk_package::hex_digest(measured.package->build_digest()));
  }
  if (measured.baseline_seconds > 0) {
    std::string line = fmt::format("baseline {:.3f} s; packaging / baseline:", measured.baseline_seconds);
    for (const auto& [workers, seconds] : measured.seconds)
      line += fmt::format(" {} workers {:.2f}", workers, seconds / measured.baseline_seconds);
    fmt::print(stderr, "{} (target: 8 workers <= 2)\n", line);
  }
  if (measured.parallel_seconds.contains(1) && measured.parallel_seconds.contains(8)) {
    fmt::print(stderr, "parallel stages 1 -> 8 workers: {:.2f}x (target >= 4)\n",
               measured.parallel_seconds[1] / measured.parallel_seconds[8]);
    // Work that grows with the workers (contention) shows here; a machine
    // busy with other work lowers the speed-up but not this.
    fmt::print(stderr,
               "parallel stages' processor seconds 1 -> 8 workers: {:.3f} -> {:.3f}; processors busy with 8: {:.2f}\n",
               measured.parallel_cpu_seconds[1], measured.parallel_cpu_seconds[8],
               measured.parallel_cpu_seconds[8] / measured.parallel_seconds[8]);
  }
  double load[3] = {};
  if (getloadavg(load, 3) == 3)
    fmt::print(stderr, "{} processors, load average {:.2f} {:.2f} {:.2f}\n", std::thread::hardware_concurrency(),
               load[0], load[1], load[2]);
  return 0;
}
