// Packaging of a full-size, encoder-shaped lowered schedule for all 1472
// tiles with 1, 2, 4 and 8 oneTBB workers, against a one-thread baseline of
// zstd level 3 plus SHA-256 over the package's blob bytes. Prints the time
// of every packaging stage.
//
// The schedule is synthetic, shaped like the compiler's lowering of 27
// full-size encoder layers (133 phases per layer, 66 exchange phases, rows
// of 23 words on average of which about 28% are idle, about 235 kernel
// commands per tile and layer); layers 1 to 25 form one template region,
// layers 0 and 26 stand alone. Tiles fall into 32 program shapes. Every
// tile holds its activations and weights, one input is staged through the
// host slot and one output is read back.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../src/packaging/package_stages.hpp"
#include "vrk_base/sha256.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"

namespace {

using vrk_compiler::LoweredTileProgram;
using Words = std::vector<std::uint32_t>;

// Tiles take their shape as tile % kShapes, so each of the 32 shapes is shared by 1472 / 32 = 46
// tiles.
constexpr std::size_t kTiles = 1472;
constexpr std::size_t kShapes = 32;
constexpr std::size_t kLayers = 27;
// A phase number is layer * 133 + k, so layer 1 covers phases 133 to 265 and the last layer ends
// at 27 * 133 = 3591.
constexpr std::size_t kPhasesPerLayer = 133;

const char* const kKernels[] = {"layer_norm_affine_f16", "gemm_f16_r64_i128_o64", "add_f16", "gelu_f16",
                                "flash_attention_q64_128_k64_128", "reblock_a16_f16"};

// A row where (shape + k) % 7 is 0 or 1 is the fixed nine-word idle row; any other row is 8 +
// (shape + k) % 31 words long, between 8 and 38. For example, shape 0 at k 4 gives 4 % 7 = 4, so a
// row of 8 + 4 = 12 words.
Words row_for(std::size_t shape, std::size_t layer, std::size_t k) {
  if ((shape + k) % 7 < 2) return {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  const std::size_t length = 8 + (shape + k) % 31;
  Words row{0x41800003};
  // The source depends on layer % 4 only, so layers four apart send from the same address; the
  // next line packs the word address source / 4 shifted left by three, with the low bit set.
  const std::uint32_t source = static_cast<std::uint32_t>(0x88000 + 0x800 * (layer % 4));
  row.push_back(0x40A00000u | static_cast<std::uint32_t>(3 + shape % 7));
  row.push_back(0x78000000u | ((source / 4) << 3) | 1u);
  while (row.size() + 1 < length) row.push_back(0x40A00000u | static_cast<std::uint32_t>((row.size() * 13 + k) % 97));
  // Every tenth k replaces the word at index 1 with one that cycles with layer % 3, so these rows
  // repeat on a different period from the layer % 4 source.
  if (k % 10 == 0) row[1] = 0x40A00000u | static_cast<std::uint32_t>(layer % 3 + 1);
  row.push_back(0x43A00000);
  return row;
}

// Called only for odd k. The kernel name cycles through the six entries by (k / 2 + index) % 6.
// Activation slots alternate between two banks 0x4000 apart by the parity of layer + slot: at
// layer 1, index 0 writes 0x94000 and reads 0x90400. Weights read 0xB0000 + 0x200 * (layer % 25),
// which is 0xB0200 at layer 1.
void add_command(LoweredTileProgram& program, std::size_t shape, std::size_t layer, std::size_t k, std::size_t index,
                 std::size_t phase) {
  vrk_compiler::LoweredComputeCommand command;
  command.phase = phase;
  command.op = vrk_compiler::OpId(phase);
  command.specialization.operation = vrk_compiler::KeyText::constant(kKernels[(k / 2 + index) % 6]);
  const auto activation = [layer](std::uint32_t slot) {
    return static_cast<std::uint32_t>(0x90000 + 0x4000 * ((layer + slot) % 2) + 0x400 * slot);
  };
  command.output_address = activation(static_cast<std::uint32_t>(index));
  Words input_addresses = {activation(static_cast<std::uint32_t>(index + 1)),
                           static_cast<std::uint32_t>(0xB0000 + 0x200 * (layer % 25))};
  if (k % 4 == 1) input_addresses.push_back(activation(3));
  Words arguments;
  if (k % 3 == 0) arguments = {static_cast<std::uint32_t>(64 + shape), 0x12345};
  program.add_compute(std::move(command), {}, input_addresses, arguments);
}

// Every shape's rows in one store that all programs share, as a lowering
// keeps them.
struct SharedRows {
  std::shared_ptr<const Words> store;
  // Row n of a shape belongs to its n-th exchange phase, in the order in which layers and then
  // even k are visited.
  std::vector<std::vector<vrk_compiler::ExchangeRow>> rows;  // by shape, in order
};

// The program of one tile; tiles of one shape share their rows.
LoweredTileProgram program_for(std::uint16_t tile, const SharedRows& shared) {
  // Tile 33, for instance, gets shape 1 and shares all of its rows with tile 1.
  const std::size_t shape = tile % kShapes;
  const auto& rows = shared.rows;
  LoweredTileProgram program(tile);
  program.share_rows(shared.store);
  std::size_t exchange = 0;
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    for (std::size_t k = 0; k < kPhasesPerLayer; ++k) {
      const std::size_t phase = layer * kPhasesPerLayer + k;
      if (k % 2 == 0) {
        // The counter consumes the shape's rows in the order in which inputs() appended them, so
        // both loops must visit layers and k in the same order.
        program.add_shared_exchange(static_cast<std::uint32_t>(phase), 0, rows[shape][exchange++]);
        continue;
      }
      // A phase where (shape + k) % 16 is 15 becomes one idle compute step; any other phase gets 1
      // to 6 commands. For example, shape 0 gets an idle step at k 15 and two commands at k 1.
      const std::size_t commands = (shape + k) % 16 == 15 ? 0 : 1 + (shape + k) % 6;
      if (commands == 0) program.add_idle_compute(vrk_compiler::OpId(phase), static_cast<std::uint32_t>(phase));
      for (std::size_t c = 0; c < commands; ++c) add_command(program, shape, layer, k, c, phase);
    }
  }
  return program;
}

// The allocation lives from 0 to kOpenLifetime, so it holds its range for the whole schedule.
vrk_compiler::Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return {.tensor = vrk_compiler::TensorId(tensor),
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 0,
          .live_until = vrk_compiler::kOpenLifetime,
          .kind = vrk_compiler::AllocationKind::home()};
}

// An ifstream that fails to open yields an empty range, so a missing object file gives an empty
// vector rather than an error.
std::vector<std::uint8_t> read_object(const std::string& name) {
  std::ifstream in(std::string(ULMAR_PACKAGING_OBJECT_DIR) + "/" + name + ".o", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Inputs {
  vrk_runtime::ExecutableGraph graph;
  std::vector<LoweredTileProgram> programs;
  std::vector<vrk_runtime::StaticTemplateRegion> regions;
  std::vector<std::vector<std::uint8_t>> objects;
};

// Built once: the schedule is lowered once and packaged many times.
const Inputs& inputs() {
  // A function-local static is initialised once, even under concurrent calls, so both benchmarks
  // share one lowering and none of its cost is timed.
  static const Inputs built = [] {
    Inputs in;
    auto store = std::make_shared<Words>();
    // Offsets are recorded instead of spans because inserting into the store can reallocate it.
    // Spans are taken only after the store is complete.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> places(kShapes);  // (start, size) in the store
    for (std::size_t shape = 0; shape < kShapes; ++shape)
      for (std::size_t layer = 0; layer < kLayers; ++layer)
        for (std::size_t k = 0; k < kPhasesPerLayer; k += 2) {
          const Words row = row_for(shape, layer, k);
          places[shape].emplace_back(store->size(), row.size());
          store->insert(store->end(), row.begin(), row.end());
        }
    SharedRows shared{store, std::vector<std::vector<vrk_compiler::ExchangeRow>>(kShapes)};
    for (std::size_t shape = 0; shape < kShapes; ++shape)
      for (const auto& [start, size] : places[shape])
        shared.rows[shape].push_back(std::span<const std::uint32_t>(*store).subspan(start, size));
    for (std::size_t tile = 0; tile < kTiles; ++tile)
      in.programs.push_back(program_for(static_cast<std::uint16_t>(tile), shared));

    const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
    in.graph.schedule.tile_count = kTiles;
    std::size_t tensor = 0;
    // Each tile gets tensors 2t and 2t+1. The 0x8000 activation range covers both banks and every
    // slot add_command uses, and 0x3200 = 25 * 0x200 covers every per-layer weight address.
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      in.graph.schedule.allocations.push_back(home(tensor++, tile, 0x90000, 0x8000));  // activations
      in.graph.schedule.allocations.push_back(home(tensor++, tile, 0xB0000, 0x3200));  // weights
    }
    // Slices name physical tiles, so the logical tile is mapped through the topology; the file
    // offset is always 0.
    const auto slice = [&](std::uint16_t logical, std::uint32_t address, std::uint64_t size) {
      return vrk_package::RegionSlice{.tile = *topology.physical(logical), .tile_address = address,
                                      .file_offset = 0, .size = size};
    };
    // The input is staged into logical tile 5 at its activation address, and the output is read
    // back from logical tile 6.
    in.graph.host_inputs = {{"pixels", "u8", {4096}, {slice(5, 0x90000, 4096)}}};
    in.graph.host_outputs = {{"embeddings", "u8", {1024}, {slice(6, 0x90000, 1024)}}};

    in.regions.push_back({"encoder_layers", {}});
    // Layer 1 gives the instance [133, 266) and layer 25 gives [3325, 3458), so 25 equal-length
    // instances form the region while layers 0 and 26 stay outside it.
    for (std::size_t layer = 1; layer <= 25; ++layer)
      in.regions[0].phase_instances.push_back({layer * kPhasesPerLayer, (layer + 1) * kPhasesPerLayer});
    in.objects = {read_object("static_runtime"), read_object("synthetic_kernels")};
    return in;
  }();
  return built;
}

void BM_PackageGraph(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto workers = static_cast<std::size_t>(state.range(0));
  // The worker limit applies for as long as `limit` lives, which covers every iteration of this
  // benchmark.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  // The maps are ordered, so the printed stages come out sorted by name rather than in the order
  // they ran.
  std::map<std::string_view, double> stage_seconds;
  std::map<std::string_view, double> stage_cpu_seconds;
  std::size_t runs = 0, blobs = 0;
  for (auto _ : state) {
    std::vector<vrk_runtime::packaging_detail::StageTime> times;
    auto app = vrk_runtime::packaging_detail::package_graph_timed(in.graph, in.objects, {}, in.programs, in.regions,
                                                                   1, &times);
    if (!app) {
      state.SkipWithError(app.error().message().c_str());
      return;
    }
    blobs = app->blobs.size();
    // Stage times are summed over the runs and divided by the run count when printed, giving a
    // mean per run.
    for (const auto& t : times) {
      stage_seconds[t.name] += std::chrono::duration<double>(t.elapsed).count();
      stage_cpu_seconds[t.name] += std::chrono::duration<double>(t.cpu).count();
    }
    ++runs;
    benchmark::DoNotOptimize(app);
  }
  double parallel = 0;
  double parallel_cpu = 0;
  std::string line = fmt::format("stages with {} workers (seconds per run):", workers);
  std::string cpu_line = fmt::format("processor seconds of the stages with {} workers (per run):", workers);
  for (const auto& [name, seconds] : stage_seconds) {
    line += fmt::format(" {}={:.3f}", name, seconds / runs);
    cpu_line += fmt::format(" {}={:.3f}", name, stage_cpu_seconds[name] / runs);
    // Only stages that parallel_stage accepts count towards the two parallel totals; the printed
    // lines still include every stage.
    if (vrk_runtime::packaging_detail::parallel_stage(name)) {
      parallel += seconds / runs;
      parallel_cpu += stage_cpu_seconds[name] / runs;
    }
  }
  fmt::print(stderr, "{}\n{}\n", line, cpu_line);
  state.counters["parallel_stage_seconds"] = parallel;
  state.counters["parallel_stage_processor_seconds"] = parallel_cpu;
  state.counters["blobs"] = static_cast<double>(blobs);
}
// Real time is used because the work is spread over workers and process CPU time would add up
// across them. With two iterations, each printed figure is the mean of two runs.
BENCHMARK(BM_PackageGraph)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The baseline: zstd level 3 and SHA-256 over every blob of the package, on
// one thread.
void BM_BlobCompressAndHashBaseline(benchmark::State& state) {
  const Inputs& in = inputs();
  // The package is built once outside the timed loop, so only compression and hashing are
  // measured.
  const auto app = vrk_runtime::package_graph_impl(in.graph, in.objects, {}, in.programs, in.regions, 1);
  if (!app) {
    state.SkipWithError(app.error().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  std::vector<std::uint8_t> compressed;
  for (auto _ : state) {
    bytes = 0;
    for (const vrk_package::Blob& blob : app->blobs) {
      // Sizing the buffer to ZSTD_compressBound lets ZSTD_compress write its worst-case output for
      // this blob.
      compressed.resize(ZSTD_compressBound(blob.bytes.size()));
      const std::size_t size =
          ZSTD_compress(compressed.data(), compressed.size(), blob.bytes.data(), blob.bytes.size(), 3);
      benchmark::DoNotOptimize(size);
      benchmark::DoNotOptimize(vrk_base::sha256(blob.bytes));
      bytes += blob.bytes.size();
    }
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BlobCompressAndHashBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
