// Allocation-heavy paths on a schedule of encoder size: 300,000 allocations
// over 1472 tiles, grown the way a chain of GEMMs grows it (transient buffers
// with short lifetimes at the current phase, some resident data).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace {

using namespace vrk_compiler;

constexpr std::uint16_t kTiles = 1472;
constexpr std::size_t kAllocations = 300'000;
constexpr std::size_t kAllocationsPerPhase = 150;

const std::vector<MemoryArena> kResident{{0x80000, 0x88000}, {0x88000, 0xE8000}};
const std::vector<MemoryArena> kTransient{{0x6C000, 0x80000}, {0x88000, 0xE8000}};

struct Request {
  std::uint16_t tile;
  std::uint32_t size;
  std::size_t live_from;
  std::size_t live_until;
  bool resident;
};

Request random_request(std::mt19937_64& rng, std::size_t phase) {
  Request r;
  r.tile = static_cast<std::uint16_t>(rng() % kTiles);
  r.size = static_cast<std::uint32_t>(256 + rng() % 16128);
  r.resident = rng() % 10 == 0;
  r.live_from = r.resident ? 0 : phase;
  r.live_until = r.resident ? kOpenLifetime : phase + 1 + rng() % 40;
  return r;
}

CompileResult<std::uint32_t> place(const Schedule& s, const Request& r) {
  return find_free_region_in_arenas(s, r.tile, r.size, r.live_from, r.live_until, r.resident ? kResident : kTransient,
                                    32, r.resident ? MemoryPlacement::High : MemoryPlacement::Low);
}

// Grows a valid schedule: every allocation is placed by the indexed search.
Schedule grow(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Schedule s{.tile_count = kTiles};
  s.allocations.reserve(count);
  for (std::size_t i = 0; s.allocations.size() < count; ++i) {
    const std::size_t phase = i / kAllocationsPerPhase;
    const Request r = random_request(rng, phase);
    auto address = place(s, r);
    if (!address) continue;
    s.allocations.push_back(
        Allocation{TensorId(i), r.tile, *address, r.size, r.live_from, r.live_until, AllocationKind::home()});
  }
  const std::size_t phases = count / kAllocationsPerPhase + 41;
  for (std::size_t p = 0; p < phases; ++p) {
    s.phases.push_back(p % 2 == 0 ? Phase(ExchangePhase{}) : Phase(ComputePhase{OpId(p), {}}));
  }
  return s;
}

const Schedule& full_schedule() {
  static const Schedule schedule = grow(kAllocations, 1);
  return schedule;
}

// Growing the whole schedule: 300,000 searches, each followed by an append.
void BM_GrowScheduleWithIndexedSearch(benchmark::State& state) {
  for (auto _ : state) {
    Schedule s = grow(kAllocations, 2);
    benchmark::DoNotOptimize(s.allocations.data());
  }
  state.counters["allocations"] = kAllocations;
}
BENCHMARK(BM_GrowScheduleWithIndexedSearch)->Unit(benchmark::kMillisecond)->Iterations(1);

// One search on the full schedule through its per-tile index.
void BM_FindFreeRegionInArenasIndexed(benchmark::State& state) {
  const Schedule& s = full_schedule();
  std::mt19937_64 rng(3);
  const std::size_t phase = kAllocations / kAllocationsPerPhase;
  for (auto _ : state) {
    auto address = place(s, random_request(rng, phase - rng() % 200));
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_FindFreeRegionInArenasIndexed)->Unit(benchmark::kMicrosecond);

// The same search scanning the whole allocation list, for comparison.
void BM_FindFreeRegionInArenasScanning(benchmark::State& state) {
  const Schedule& s = full_schedule();
  std::mt19937_64 rng(3);
  const std::size_t phase = kAllocations / kAllocationsPerPhase;
  for (auto _ : state) {
    const Request r = random_request(rng, phase - rng() % 200);
    auto address = find_free_region_in_arenas(s.allocations, r.tile, r.size, r.live_from, r.live_until,
                                              r.resident ? kResident : kTransient, 32,
                                              r.resident ? MemoryPlacement::High : MemoryPlacement::Low);
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_FindFreeRegionInArenasScanning)->Unit(benchmark::kMicrosecond);

void BM_ValidateAllocations(benchmark::State& state) {
  const Schedule& s = full_schedule();
  for (auto _ : state) {
    auto result = s.validate_allocations();
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateAllocations)->Unit(benchmark::kMillisecond);

// Whole-program occupancy after each further 1000 appended allocations: the
// cache takes in only those, then sorts, merges and copies the tile lists.
void BM_OccupiedAllIncremental(benchmark::State& state) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x6C000, 0xE8000);
  Schedule s = full_schedule();
  benchmark::DoNotOptimize(policy.occupied_all(s, 0x6C000, 0xE8000));
  std::mt19937_64 rng(4);
  std::size_t next = s.allocations.size();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i, ++next) {
      s.allocations.push_back(Allocation{TensorId(next), static_cast<std::uint16_t>(rng() % kTiles), 0x90000, 64, 0,
                                         1, AllocationKind::home()});
    }
    state.ResumeTiming();
    auto occupied = policy.occupied_all(s, 0x6C000, 0xE8000);
    benchmark::DoNotOptimize(occupied.data());
  }
}
BENCHMARK(BM_OccupiedAllIncremental)->Unit(benchmark::kMillisecond)->Iterations(20);

// Per tile, the resident bytes live before the next phase after each further
// 1000 appended allocations, as LayerNorm asks for them once per layer: the
// sums take in only the appended allocations...
void BM_ResidentBytesIncremental(benchmark::State& state) {
  Schedule s = full_schedule();
  const std::size_t phase = s.phases.size() + 1;
  benchmark::DoNotOptimize(bytes_in_arenas_live_before(s, kResident, phase));
  std::mt19937_64 rng(5);
  std::size_t next = s.allocations.size();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i, ++next) {
      s.allocations.push_back(Allocation{TensorId(next), static_cast<std::uint16_t>(rng() % kTiles), 0x90000, 64, 0,
                                         kOpenLifetime, AllocationKind::home()});
    }
    state.ResumeTiming();
    auto bytes = bytes_in_arenas_live_before(s, kResident, phase);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ResidentBytesIncremental)->Unit(benchmark::kMicrosecond)->Iterations(20);

// ...where a pass over the allocations of 92 tiles (one layer's row shards)
// visits every allocation ever placed on them.
void BM_ResidentBytesPassOverTiles(benchmark::State& state) {
  const Schedule& s = full_schedule();
  const std::size_t phase = s.phases.size() + 1;
  for (auto _ : state) {
    std::vector<std::uint64_t> bytes(kTiles, 0);
    for (std::uint16_t tile = 0; tile < kTiles; tile += 16) {
      for (const std::size_t i : allocations_on_tile(s, tile)) {
        const Allocation& a = s.allocations[i];
        const bool resident = std::ranges::any_of(
            kResident, [&](const MemoryArena& arena) { return arena.base <= a.address && a.address < arena.limit; });
        if (resident && a.live_during(0, phase)) bytes[tile] += a.size;
      }
    }
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ResidentBytesPassOverTiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
