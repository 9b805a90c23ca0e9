// The code-range budget of every tile of the full-size encoder: the schedule
// of the encoder benchmark (every layer, the post LayerNorm and the MAP head;
// layers 1 to 25 one template region, layers 0 and 26 alone), lowered, then
// per tile its exchange plans, host plans and first-generation program, set
// against the tile's free executable regions, and its template records and
// patches with its host data against the memory its tensors, plans and code
// leave. Prints a few tiles and those that run short of either.
//
//   VRK_BENCH_SIGLIP_MODEL=DIR vrk_runtime_full_size_program_sizes [LAYERS [high-first]]
//
// "high-first" places transient tensors in ordinary-high memory first (as
// VRK_SIGLIP_TRANSIENT_ORDER=ordinary-high,interleaved,ordinary-low does for
// the executable), which leaves the low code range to code where they fit.

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "siglip_full_size.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/codegen/exchange_plans.hpp"
#include "vrk_runtime/codegen/supervisor.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"
#include "vrk_runtime/packaging/placement.hpp"
#include "vrk_runtime/packaging/template_data.hpp"
#include "vrk_runtime/tile_memory.hpp"

namespace {

using namespace vrk_runtime;

struct TileFigures {
  std::uint32_t program = 0;
  std::uint32_t plan_end = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
  std::uint64_t host_code = 0;
  std::uint64_t record_words = 0;
  std::uint64_t template_bytes = 0;  // stored records, shared words and patch storage
  std::uint64_t host_data = 0;       // packet words, run tables and the runtime state
  std::uint64_t free_data = 0;       // tile memory left beside the tensors, plans and code
  std::string error;
};

std::uint64_t granules(std::uint64_t bytes) { return (bytes + kExecutableGranule - 1) / kExecutableGranule; }

// Bytes of the tile-memory window that no range of `taken` covers.
std::uint64_t uncovered(std::vector<AddressRange> taken) {
  constexpr std::uint32_t kEnd = 0xE8000;
  std::ranges::sort(taken);
  std::uint64_t covered = 0;
  std::uint32_t cursor = 0x4C000;
  for (auto [start, end] : taken) {
    start = std::max(start, cursor);
    end = std::min(end, kEnd);
    if (end <= start) continue;
    covered += end - start;
    cursor = end;
  }
  return (kEnd - 0x4C000) - covered;
}

}  // namespace

int main(int argc, char** argv) {
  const auto directory = siglip::bench::full_size_model_directory();
  if (!directory) {
    std::printf("%s is not set\n", siglip::bench::kFullSizeModelVariable);
    return 0;
  }
  const std::uint64_t layers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  tbb::global_control workers(tbb::global_control::max_allowed_parallelism, 2);
  auto model = vrk_models::SiglipWeights::open(*directory);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().message().c_str()), 1;
  siglip::bench::FullSizeOptions options{.layer_count = layers};
  if (argc > 2 && std::string_view(argv[2]) == "high-first") {
    using vrk_compiler::Vrk21MemoryRegion;
    const Vrk21MemoryRegion resident[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::OrdinaryLow,
                                          Vrk21MemoryRegion::Interleaved};
    const Vrk21MemoryRegion transient[] = {Vrk21MemoryRegion::OrdinaryHigh, Vrk21MemoryRegion::Interleaved,
                                           Vrk21MemoryRegion::OrdinaryLow};
    options.memory = vrk_compiler::MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient).value();
  }
  auto built = siglip::bench::build_full_size_encoder(*model, options);
  if (!built) return std::fprintf(stderr, "%s\n", built.error().message().c_str()), 1;

  std::vector<StaticTemplateRegion> regions;
  {
    // Layer 0 alone, then the layers of equal length up to the last, which
    // keeps its terminal add.
    StaticTemplateRegion region{"siglip_encoder_layer_1", {}};
    for (std::size_t layer = 1; layer + 1 < built->layer_phases.size(); ++layer)
      region.phase_instances.push_back(built->layer_phases[layer]);
    if (region.phase_instances.size() >= 2) regions.push_back(std::move(region));
  }
  ExecutableGraph graph{.schedule = std::move(built->schedule),
                        .initial_buffers = {},
                        .outputs = {},
                        .host_weights = built->host.resident_bindings,
                        .host_inputs = built->host.bindings,
                        .host_outputs = {}};
  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  auto programs = graph.schedule.lower_tile_programs(topology);
  if (!programs) return std::fprintf(stderr, "%s\n", vrk_base::Error(programs.error()).message().c_str()), 1;
  auto layout = build_static_host_layout(graph, 1);
  if (!layout) return std::fprintf(stderr, "%s\n", layout.error().message().c_str()), 1;
  std::vector<StaticHostTransfer> transfers = layout->weights;
  transfers.insert(transfers.end(), layout->inputs.begin(), layout->inputs.end());
  transfers.insert(transfers.end(), layout->outputs.begin(), layout->outputs.end());
  std::vector<std::vector<AddressRange>> allocations(graph.schedule.tile_count);
  for (const auto& allocation : graph.schedule.allocations)
    allocations[allocation.tile].emplace_back(allocation.address, allocation.address + allocation.size);
  std::size_t exchange_count = 0;
  for (const auto& step : programs->front().steps) exchange_count += step.exchange() != nullptr;

  std::vector<TileFigures> figures(programs->size());
  tbb::parallel_for(std::size_t{0}, programs->size(), [&](std::size_t i) {
    const auto& program = (*programs)[i];
    TileFigures& out = figures[i];
    auto plans = build_tile_exchange_plans(program, regions, exchange_count, {}, 1);
    if (!plans) return void(out.error = plans.error().message());
    auto host = build_tile_host_plans(topology, program, *plans, *layout, transfers);
    if (!host) return void(out.error = host.error().message());
    const std::uint16_t physical = *topology.physical(program.tile);
    const std::size_t weights = layout->weights.size(), inputs = layout->inputs.size();
    const HostCode code{host_phase_calls(*host, physical, 0, layout->weights),
                        host_phase_calls(*host, physical, weights, layout->inputs),
                        host_phase_calls(*host, physical, weights + inputs, layout->outputs)};
    auto bytes = static_codegen::emit(program, static_codegen::first_generation_symbols(program), plans->addresses,
                                      plans->compute_runs, plans->templates, code, nullptr, 0, 1);
    if (!bytes) return void(out.error = bytes.error().message());
    out.program = static_cast<std::uint32_t>(bytes->size());
    out.plan_end = plans->end;
    for (const auto& [start, end] : host->executable_objects) out.host_code += end - start;
    for (const auto& plan : plans->templates)
      out.record_words += plan.records.empty() ? 0 : plan.records.front().size();
    for (const auto& [start, end] : executable_regions_for_tile(allocations[program.tile], plans->end, {})) {
      out.free_bytes += end - start;
      out.largest = std::max<std::uint64_t>(out.largest, end - start);
    }
    out.template_bytes = template_record_bytes(plans->templates);
    out.host_data = 1760;  // the runtime state object
    for (const auto& [start, end] : host->data_objects) out.host_data += end - start;
    std::vector<AddressRange> taken = allocations[program.tile];
    taken.emplace_back(0x4C000, 0x4C018);
    taken.emplace_back(0x50000, plans->end);
    // The program's granules and one for the linked runtime, where code room allows.
    const std::uint64_t code_room =
        std::min<std::uint64_t>((granules(out.program) + 1) * kExecutableGranule, out.free_bytes);
    out.free_data = uncovered(std::move(taken)) - code_room - out.host_code;
  });

  std::size_t errors = 0, no_program = 0, no_image = 0, no_data = 0, largest_tile = 0, latest_plan_tile = 0;
  std::size_t largest_template_tile = 0;
  std::string short_tiles, short_data_tiles;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const TileFigures& f = figures[i];
    if (!f.error.empty()) {
      if (errors++ == 0) std::printf("tile %zu: %s\n", i, f.error.c_str());
      continue;
    }
    // One granule at least for the linked runtime beside the program.
    if (granules(f.program) * kExecutableGranule > f.largest) ++no_program;
    if ((granules(f.program) + 1) * kExecutableGranule > f.free_bytes) {
      ++no_image;
      short_tiles += fmt::format(" {}", i);
    }
    if (f.template_bytes + f.host_data > f.free_data) {
      ++no_data;
      short_data_tiles += fmt::format(" {}", i);
    }
    if (f.template_bytes > figures[largest_template_tile].template_bytes) largest_template_tile = i;
    if (f.program > figures[largest_tile].program) largest_tile = i;
    if (f.plan_end > figures[latest_plan_tile].plan_end) latest_plan_tile = i;
  }
  std::printf("layers %zu, templates %zu (%zu instances), phases %zu\n", built->layer_phases.size(), regions.size(),
              regions.empty() ? 0 : regions.front().phase_instances.size(), graph.schedule.phases.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, largest_tile, latest_plan_tile, largest_template_tile}) {
    const TileFigures& f = figures[i];
    std::printf(
        "tile %zu: program %u bytes, plan end 0x%x, host code %llu bytes, record words %llu, free code %llu bytes "
        "(largest region %llu); template data %llu bytes, host data %llu bytes, free data %llu bytes\n",
        i, f.program, f.plan_end, static_cast<unsigned long long>(f.host_code),
        static_cast<unsigned long long>(f.record_words), static_cast<unsigned long long>(f.free_bytes),
        static_cast<unsigned long long>(f.largest), static_cast<unsigned long long>(f.template_bytes),
        static_cast<unsigned long long>(f.host_data), static_cast<unsigned long long>(f.free_data));
  }
  std::printf(
      "tiles whose program finds no region: %zu; whose program and one runtime granule exceed the free code: %zu; "
      "errors %zu\n",
      no_program, no_image, errors);
  if (!short_tiles.empty()) std::printf("short of code room:%s\n", short_tiles.c_str());
  std::printf("tiles whose template and host data exceed the memory left: %zu\n", no_data);
  if (!short_data_tiles.empty()) std::printf("short of data room:%s\n", short_data_tiles.c_str());
  return 0;
}
