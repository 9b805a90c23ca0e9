// The allocator memory profile of a full-card graph: 300,000 allocations and
// 50,000 binding slices over the K710's 1472 tiles (target: under 0.5 s on
// one core). The baseline names the same allocations' bindings by scanning
// every interval of the tile, the search the profile's binary search and
// running maxima replace.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/profile/memory_profile.hpp"

namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::TensorId;
using vrk_runtime::ExecutableGraph;

// The tile count of the graph; every random tile number is taken modulo it.
constexpr std::uint16_t kTiles = 1472;
constexpr std::size_t kAllocations = 300'000;
constexpr std::size_t kSlices = 50'000;
// Half of the phases compute and half exchange, alternating from phase 0.
constexpr std::size_t kPhases = 400;

// Deterministic pseudo-random numbers.
struct Mix {
  std::uint64_t state;
  // A 64-bit linear congruential step that wraps modulo 2^64 and returns the state's top 31 bits,
  // so equal seeds give equal sequences.
  std::uint64_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  }
};

// Seeded with 7, so both benchmarks build the same graph on every call.
ExecutableGraph full_card_graph() {
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = kTiles;
  Mix mix{7};
  std::size_t tensor = 0;
  // Even phases compute on a third of the tiles, odd phases exchange.
  for (std::size_t p = 0; p < kPhases; ++p) {
    if (p % 2 == 1) {
      schedule.phases.push_back(vrk_compiler::ExchangePhase{});
      continue;
    }
    vrk_compiler::ComputePhase phase{vrk_compiler::OpId(p), {}};
    // Starting at p % 3 and stepping by 3, a phase covers a third of the tiles, 490 or 491
    // commands.
    for (std::uint16_t t = static_cast<std::uint16_t>(p % 3); t < kTiles; t += 3) {
      vrk_compiler::KernelCommand command;
      command.tile = t;
      command.output = TensorId(++tensor);
      command.inputs = {TensorId(tensor + 1'000'000), TensorId(mix.next() % 100'000)};
      command.specialization = vrk_compiler::SpecializationKey{
          .operation = p % 4 == 0 ? vrk_compiler::KeyText("gemm_f16") : vrk_compiler::KeyText("add_f16")};
      command.metadata = {{"label", "op " + std::to_string(p)}, {"output_block_row", "1"}, {"output_block_column", "2"}};
      phase.commands.push_back(std::move(command));
    }
    schedule.phases.push_back(std::move(phase));
  }
  std::vector<Allocation> allocations;
  allocations.reserve(kAllocations);
  for (std::size_t i = 0; i < kAllocations; ++i) {
    const auto tile = static_cast<std::uint16_t>(mix.next() % kTiles);
    // 0x58000 plus a multiple of 16 below 0x8F000 keeps every address 16-byte aligned, at most
    // 0x58000 + 0x8EFF0.
    const auto address = static_cast<std::uint32_t>(0x58000 + (mix.next() % 0x8F000) / 16 * 16);
    const auto size = static_cast<std::uint32_t>(16 + mix.next() % 0x2000);
    // Lifetimes start at a random phase and last 1 to 40 phases, so they may run past the last
    // phase.
    const std::size_t from = mix.next() % kPhases;
    const std::size_t kind = mix.next() % 10;
    // Of the ten kind values, 0 to 4 give home, 5 to 8 give exchange staging at the odd phase from
    // | 1, and 9 gives an alias of tensor i / 2.
    AllocationKind allocation_kind = kind < 5   ? AllocationKind::home()
                                     : kind < 9 ? AllocationKind::exchange_staging(from | 1)
                                                : AllocationKind::home_alias(TensorId(i / 2));
    // Every third allocation takes an id from 1 up, the range the command outputs were also
    // numbered from; the others get 2,000,000 + i, distinct per allocation.
    allocations.push_back(Allocation{TensorId(i % 3 == 0 ? i / 3 + 1 : 2'000'000 + i), tile, address, size, from,
                                     from + 1 + mix.next() % 40, allocation_kind});
  }
  schedule.allocations = vrk_compiler::AllocationList(std::move(allocations));
  // 100 bindings of 500 slices each, spread over the card.
  for (std::size_t b = 0; b < 100; ++b) {
    // Each binding has shape {1} and 500 slices; bindings go by b % 4 to weights, inputs, or (for
    // 2 and 3) outputs, so half of them are outputs.
    vrk_package::Binding binding{"binding " + std::to_string(b), "f16", {1}, {}};
    for (std::size_t s = 0; s < kSlices / 100; ++s) {
      // File offsets step by 4096 while sizes reach 8255, so neighbouring slices may overlap in
      // the file.
      binding.slices.push_back(vrk_package::RegionSlice{static_cast<std::uint32_t>(mix.next() % kTiles),
                                                        static_cast<std::uint32_t>(0x58000 + mix.next() % 0x8F000),
                                                        s * 4096, 64 + mix.next() % 8192});
    }
    (b % 4 == 0 ? graph.host_weights : b % 4 == 1 ? graph.host_inputs : graph.host_outputs).push_back(std::move(binding));
  }
  return graph;
}

// The graph is built outside the timed loop, so only the profile is measured.
void BM_AllocatorMemoryProfile(benchmark::State& state) {
  const ExecutableGraph graph = full_card_graph();
  for (auto _ : state) {
    auto profile = vrk_runtime::allocator_memory_profile(graph);
    if (!profile) state.SkipWithError(profile.error().message().c_str());
    benchmark::DoNotOptimize(profile);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAllocations));
}
BENCHMARK(BM_AllocatorMemoryProfile)->Unit(benchmark::kMillisecond);

// Every allocation against every interval of its physical tile.
void BM_LinearOverlapScanBaseline(benchmark::State& state) {
  const ExecutableGraph graph = full_card_graph();
  const auto topology = vrk_exchange::Topology::k710();
  for (auto _ : state) {
    // The per-tile interval lists are rebuilt inside the loop, so their cost is timed along with
    // the scan.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> tiles(kTiles);
    for (const auto* list : {&graph.host_weights, &graph.host_inputs, &graph.host_outputs})
      for (const auto& binding : *list)
        for (const auto& slice : binding.slices)
          tiles[slice.tile].emplace_back(slice.tile_address, slice.tile_address + slice.size);
    std::size_t hits = 0;
    for (const Allocation& allocation : graph.schedule.allocations) {
      // Intervals are filed under each slice's stored tile number, so the allocation's logical
      // tile is mapped to its physical one before the lookup.
      const auto& intervals = tiles[*topology.physical(allocation.tile)];
      // In 64 bits the end cannot wrap; the test below is the same half-open rule as
      // ranges_overlap.
      const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
      for (const auto& [start, stop] : intervals) hits += start < end && allocation.address < stop;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAllocations));
}
BENCHMARK(BM_LinearOverlapScanBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
