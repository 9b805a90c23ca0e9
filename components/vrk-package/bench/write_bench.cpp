// Package write throughput against its floor: one zstd level-3 pass (plus one
// SHA-256 pass, for packaging that hashes its blobs) over the same blob bytes
// on one thread. On one worker the writer's own work (building the message,
// writing the file) should add little to the compressor; on eight, blob
// hashing and encoding should be spread over them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_parallel/parallel.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlobBytes = 512 * 1024;
constexpr std::size_t kUniqueBlobs = 512;  // 256 MiB stored
constexpr std::size_t kDuplicateBlobs = 64;

// 8-bit float: 1 sign, 4 exponent (bias 8), 3 mantissa bits; max 240.
std::uint8_t to_f143(float value) {
  const std::uint8_t sign = value < 0 ? 0x80 : 0;
  float magnitude = std::fabs(value);
  if (magnitude >= 240.0f) return sign | 0x7F;
  int exponent = 0;
  std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
  int biased = exponent - 1 + 8;
  if (biased < 1) biased = 0;  // subnormal: steps of 2^-10
  const float step = std::ldexp(1.0f, (biased == 0 ? 1 : biased) - 8 - 3);
  int code = static_cast<int>(std::nearbyint(magnitude / step));
  if (biased > 0) code -= 8;  // drop the implicit leading one
  int bits = biased * 8 + code;
  if (bits > 0x7F) bits = 0x7F;
  if (bits == 0) return 0;
  return sign | static_cast<std::uint8_t>(bits);
}

// Weight-like blobs: normally distributed values, the spread varying from
// blob to blob, encoded as f143 bytes, so zstd finds some entropy to squeeze
// out. Values are drawn from sampled code tables to keep set-up short.
const std::vector<Bytes>& weight_blobs() {
  static const std::vector<Bytes> blobs = [] {
    constexpr std::size_t kTables = 16;
    constexpr std::size_t kTableSize = 1 << 16;
    std::mt19937_64 engine(42);
    std::vector<Bytes> tables;
    for (std::size_t t = 0; t < kTables; ++t) {
      std::normal_distribution<float> normal(0.0f, 4.0f + static_cast<float>(t));
      Bytes table(kTableSize);
      for (auto& code : table) code = to_f143(normal(engine));
      tables.push_back(std::move(table));
    }
    std::vector<Bytes> out;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t b = 0; b < kUniqueBlobs; ++b) {
      const Bytes& table = tables[b % kTables];
      Bytes blob(kBlobBytes);
      for (std::size_t i = 0; i < kBlobBytes; i += 4) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::size_t k = 0; k < 4; ++k) blob[i + k] = table[(state >> (16 * k)) & 0xFFFF];
      }
      out.push_back(std::move(blob));
    }
    return out;
  }();
  return blobs;
}

// Packaging hands its blob bytes over by move; `blobs` are those bytes.
vrk_package::Application build_package(std::vector<Bytes> blobs) {
  vrk_package::Application app;
  for (std::size_t t = 0; t < blobs.size(); ++t) {
    const std::uint64_t index = app.add_blob(std::move(blobs[t]));
    app.tiles.push_back(vrk_package::TileImage{
        static_cast<std::uint32_t>(t), 0x4C010, 0, 0,
        {vrk_package::Segment{0x4C000, static_cast<std::uint32_t>(kBlobBytes), index, 0,
                              static_cast<std::uint32_t>(kBlobBytes), 3}}});
  }
  return app;
}

// The same package through the batch form of add_blob.
vrk_package::Application build_package_batched(std::vector<Bytes> blobs) {
  vrk_package::Application app;
  const std::vector<std::uint64_t> indices = app.add_blobs(std::move(blobs));
  for (std::size_t t = 0; t < indices.size(); ++t) {
    app.tiles.push_back(vrk_package::TileImage{
        static_cast<std::uint32_t>(t), 0x4C010, 0, 0,
        {vrk_package::Segment{0x4C000, static_cast<std::uint32_t>(kBlobBytes), indices[t], 0,
                              static_cast<std::uint32_t>(kBlobBytes), 3}}});
  }
  return app;
}

// Every distinct blob once, then some of them again.
std::vector<Bytes> blob_copies() {
  const auto& blobs = weight_blobs();
  std::vector<Bytes> out;
  for (std::size_t t = 0; t < kUniqueBlobs + kDuplicateBlobs; ++t) out.push_back(blobs[t % kUniqueBlobs]);
  return out;
}

std::filesystem::path output_path() {
  return std::filesystem::temp_directory_path() / ("vrk-package-bench-" + std::to_string(::getpid()) + ".vrkpkg");
}

// Argument 0 is the target: 0 writes a real file; 1 writes to /dev/null,
// which leaves out the kernel's copy into the page cache and shows the
// writer's own cost. Argument 1 is the number of oneTBB workers.
std::filesystem::path target(const benchmark::State& state) {
  return state.range(0) == 0 ? output_path() : std::filesystem::path("/dev/null");
}

// Creating the file (and dropping the previous run's) is the caller's work,
// not the writer's: it is left out of the timing.
void write_package(const vrk_package::Application& app, benchmark::State& state) {
  state.PauseTiming();
  if (state.range(0) == 0) std::filesystem::remove(output_path());
  const int fd = ::open(target(state).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  state.ResumeTiming();
  const auto written = app.write(fd);
  if (!written) state.SkipWithError(written.error().message().c_str());
}

vrk_parallel::WorkerLimit workers(const benchmark::State& state) {
  return vrk_parallel::WorkerLimit(static_cast<std::size_t>(state.range(1)));
}

void BM_WritePackage(benchmark::State& state) {
  const auto limit = workers(state);
  const vrk_package::Application app = build_package(blob_copies());
  for (auto _ : state) write_package(app, state);
  if (state.range(0) == 0) {
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(output_path())) / (1 << 20);
    std::filesystem::remove(output_path());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUniqueBlobs * kBlobBytes));
}

// Packaging as the runtime does it: handing every blob over at once (hashed
// on entry), then writing.
void BM_BatchAddAndWritePackage(benchmark::State& state) {
  const auto limit = workers(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> blobs = blob_copies();
    state.ResumeTiming();
    {
      const vrk_package::Application app = build_package_batched(std::move(blobs));
      write_package(app, state);
      state.PauseTiming();  // releasing the package is not packaging work
    }
    state.ResumeTiming();
  }
  if (state.range(0) == 0) std::filesystem::remove(output_path());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUniqueBlobs * kBlobBytes));
}

// zstd level 3 over every weight blob, after SHA-256 of each when `hash`.
void compress_weight_blobs(benchmark::State& state, bool hash) {
  const auto& blobs = weight_blobs();
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  Bytes out(ZSTD_compressBound(kBlobBytes));
  for (auto _ : state) {
    for (const Bytes& blob : blobs) {
      if (hash) {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
      }
      const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), blob.data(), blob.size());
      benchmark::DoNotOptimize(size);
    }
  }
  ZSTD_freeCCtx(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUniqueBlobs * kBlobBytes));
}

void BM_ZstdPlusSha256Baseline(benchmark::State& state) { compress_weight_blobs(state, true); }

// The compressor alone: the floor of a one-worker write.
void BM_Zstd3Baseline(benchmark::State& state) { compress_weight_blobs(state, false); }

// CPU times are the whole process's (every worker's), so that on a shared
// machine the work done can be told apart from the time spent waiting for a
// processor.
BENCHMARK(BM_ZstdPlusSha256Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Zstd3Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_WritePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)->ArgsProduct({{0, 1}, {1, 8}});
BENCHMARK(BM_BatchAddAndWritePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)->ArgsProduct({{0, 1}, {1, 8}});

// Keeps each benchmark's median real and CPU times so that the ratios can be
// printed at the end of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0;
    double cpu = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Medians: a page-cache writeback stall in one repetition would
      // otherwise swamp the writer's own cost.
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) {
        const std::string& args = run.run_name.args;  // "<target>/<workers>"
        const auto slash = args.find('/');
        name += args.substr(0, slash) == "0" ? " (file" : " (/dev/null";
        name += ", " + args.substr(slash + 1) + (args.substr(slash + 1) == "1" ? " worker)" : " workers)");
      }
      times_[name] = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto both = times_.find("BM_ZstdPlusSha256Baseline");
    const auto zstd = times_.find("BM_Zstd3Baseline");
    if (both == times_.end() || zstd == times_.end() || both->second.real <= 0 || zstd->second.real <= 0 ||
        both->second.cpu <= 0 || zstd->second.cpu <= 0) {
      return;
    }
    double load[3] = {0, 0, 0};
    const int loads = ::getloadavg(load, 3);
    std::printf("%u processors, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(),
                loads > 0 ? load[0] : -1.0, loads > 1 ? load[1] : -1.0, loads > 2 ? load[2] : -1.0);
    std::printf("medians; ratios to the one-thread baselines, real time (CPU time of all threads)\n");
    for (const auto& [name, time] : times_) {
      if (name == both->first || name == zstd->first) continue;
      std::printf("%-52s %8.1f ms (CPU %8.1f ms)  / zstd-3: %.3f (%.3f)  / zstd-3+SHA-256: %.3f (%.3f)\n",
                  name.c_str(), time.real, time.cpu, time.real / zstd->second.real, time.cpu / zstd->second.cpu,
                  time.real / both->second.real, time.cpu / both->second.cpu);
    }
    std::printf("baselines (one thread): zstd-3 %.1f ms (CPU %.1f ms), zstd-3+SHA-256 %.1f ms (CPU %.1f ms)\n",
                zstd->second.real, zstd->second.cpu, both->second.real, both->second.cpu);
    print_target("BM_WritePackage (/dev/null, 1 worker)", *zstd, 1.15);
    print_target("BM_BatchAddAndWritePackage (/dev/null, 8 workers)", *both, 0.35);
  }

 private:
  // Targets are on real time; CPU time is printed alongside.
  void print_target(const std::string& name, const std::pair<const std::string, Times>& baseline, double target) {
    const auto found = times_.find(name);
    if (found == times_.end()) return;
    const double ratio = found->second.real / baseline.second.real;
    std::printf("target: %s / %s = %.3f (at most %.2f): %s\n", name.c_str(), baseline.first.c_str(), ratio, target,
                ratio <= target ? "met" : "missed");
  }

  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
