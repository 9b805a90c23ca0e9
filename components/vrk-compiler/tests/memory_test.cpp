/*
 * Tests how tile memory is described and tracked. Vrk21 regions map to address arenas, and
 * MemoryPolicy is built from bounds and region lists and then validated. occupied_all gives each
 * tile its sorted, merged occupied intervals clipped to a window. memory_home builds a home
 * allocation of tensor 1 with an optional lifetime. The cache behind occupied_all is tested next:
 * it is extended as allocations are appended and shared by policy copies. It is rebuilt after an
 * in-place change, for another window or schedule, and for a shorter list. Each result must equal
 * occupied_intervals_by_tile run over every allocation.
 */
#include <gtest/gtest.h>

#include <random>

#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using R = Vrk21MemoryRegion;
using vrk_testing::ErrorIs;

// until defaults to kOpenLifetime, an open-ended lifetime.
Allocation memory_home(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                       std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(1), tile, address, size, from, until, AllocationKind::home()};
}

TEST(Vrk21Regions, ArenasAndUniqueness) {
  // The regions split the bounds at 0x80000 and 0x88000. OrdinaryLow runs from the low bound to
  // 0x80000, Interleaved is [0x80000, 0x88000), and OrdinaryHigh runs from 0x88000 to the limit.
  EXPECT_EQ(arena(R::OrdinaryLow, 0x6C000, 0xE8000), (MemoryArena{0x6C000, 0x80000}));
  EXPECT_EQ(arena(R::Interleaved, 0x6C000, 0xE8000), (MemoryArena{0x80000, 0x88000}));
  EXPECT_EQ(arena(R::OrdinaryHigh, 0x6C000, 0xE0000), (MemoryArena{0x88000, 0xE0000}));
  EXPECT_EQ((MemoryArena{0x80000, 0x88000}).debug(), "MemoryArena { base: 524288, limit: 557056 }");

  // A region list passes only if it is nonempty and has no repeats; order does not matter.
  const std::vector<R> empty, one{R::Interleaved}, twice{R::Interleaved, R::OrdinaryHigh, R::Interleaved},
      all{R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  EXPECT_FALSE(unique_vrk21_regions(empty));
  EXPECT_TRUE(unique_vrk21_regions(one));
  EXPECT_FALSE(unique_vrk21_regions(twice));
  EXPECT_TRUE(unique_vrk21_regions(all));
}

TEST(MemoryPolicy, Vrk21Bounds) {
  const std::vector<R> good{R::Interleaved, R::OrdinaryHigh};
  const std::vector<R> empty, twice{R::Interleaved, R::Interleaved};
  struct Case {
    std::uint32_t low, limit;
    const std::vector<R>* resident;
    const std::vector<R>* transient;
    bool ok;
  };
  // The low bound must be below 0x80000, with 0 accepted. The limit must be above 0x88000, and
  // 0xE8004 is rejected while 0xE8000 passes. An empty resident list or a repeated transient list
  // fails with the same message.
  const Case cases[] = {
      {0x80000, 0xE8000, &good, &good, false}, {0x7FFFF, 0xE8000, &good, &good, true},
      {0x6C000, 0x88000, &good, &good, false}, {0x6C000, 0x88001, &good, &good, true},
      {0x6C000, 0xE8004, &good, &good, false}, {0, 0xE8000, &good, &good, true},
      {0x6C000, 0xE8000, &empty, &good, false}, {0x6C000, 0xE8000, &good, &twice, false},
  };
  for (const Case& c : cases) {
    auto policy = MemoryPolicy::vrk21(c.low, c.limit, *c.resident, *c.transient);
    EXPECT_EQ(policy.has_value(), c.ok) << std::hex << c.low << " " << c.limit;
    if (!policy) {
      EXPECT_THAT(policy, ErrorIs("SRAM allocation failed: invalid allocatable VRK21 SRAM bounds"));
    }
  }
}

TEST(MemoryPolicy, Vrk21ArenaOrder) {
  const std::vector<R> resident{R::Interleaved, R::OrdinaryHigh};
  const std::vector<R> transient{R::OrdinaryLow, R::OrdinaryHigh, R::Interleaved};
  auto policy = MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient);
  ASSERT_TRUE(policy.has_value());
  // Arenas come out in the order the regions were listed, not in address order.
  EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{{0x80000, 0x88000}, {0x88000, 0xE8000}}));
  EXPECT_EQ(policy->transient,
            (std::vector<MemoryArena>{{0x6C000, 0x80000}, {0x88000, 0xE8000}, {0x80000, 0x88000}}));
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment::Balanced);
}

TEST(MemoryPolicy, ContiguousAndValidate) {
  // An empty window still yields one arena, but validate rejects it. Validate also rejects an
  // empty transient list and an arena whose base lies above its limit.
  const MemoryPolicy empty_window = MemoryPolicy::contiguous(0x1000, 0x1000);
  EXPECT_EQ(empty_window.resident, (std::vector<MemoryArena>{{0x1000, 0x1000}}));
  EXPECT_THAT(empty_window.validate(), ErrorIs("SRAM allocation failed: invalid tile-memory policy"));
  EXPECT_TRUE(MemoryPolicy::contiguous(0x1000, 0x2000).validate().has_value());

  MemoryPolicy no_transient = MemoryPolicy::contiguous(0x1000, 0x2000);
  no_transient.transient.clear();
  EXPECT_FALSE(no_transient.validate().has_value());
  MemoryPolicy bad_second = MemoryPolicy::contiguous(0x1000, 0x2000);
  bad_second.resident.push_back({0x3000, 0x2000});
  EXPECT_FALSE(bad_second.validate().has_value());
}

TEST(OccupiedAll, ClipsMergesAndSkipsDeadAllocations) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    OccupiedList expected;
  };
  // Tile 1 is clipped to [0x80000, 0x88000), so 0x7F000 + 0x2000 keeps only [0x80000, 0x81000).
  // Zero-size allocations and allocations wholly outside the window vanish. The touching intervals
  // [0x80100, 0x80200) and [0x80000, 0x80100) merge in sorted order. A from == until lifetime
  // still counts, but until 0 and from at kOpenLifetime do not.
  const Case cases[] = {
      {"clipped", {memory_home(1, 0x7F000, 0x2000)}, {{0x80000, 0x81000}}},
      {"size 0", {memory_home(1, 0x80000, 0)}, {}},
      {"outside", {memory_home(1, 0x88000, 0x100), memory_home(1, 0x70000, 0x1000)}, {}},
      {"merged", {memory_home(1, 0x80100, 0x100), memory_home(1, 0x80000, 0x100)}, {{0x80000, 0x80200}}},
      {"empty lifetime counts", {memory_home(1, 0x80000, 0x10, 4, 4)}, {{0x80000, 0x80010}}},
      {"until 0 does not", {memory_home(1, 0x80000, 0x10, 0, 0)}, {}},
      {"from max does not", {memory_home(1, 0x80000, 0x10, kOpenLifetime, kOpenLifetime)}, {}},
  };
  for (const Case& c : cases) {
    const MemoryPolicy policy = MemoryPolicy::contiguous(0x80000, 0x88000);
    // Three tiles give three lists; only tile 1 has allocations, and the other two must stay
    // empty.
    Schedule s{.tile_count = 3};
    s.allocations = c.allocations;
    const auto occupied = policy.occupied_all(s, 0x80000, 0x88000);
    ASSERT_EQ(occupied.size(), 3u) << c.name;
    EXPECT_EQ(occupied[1], c.expected) << c.name;
    EXPECT_TRUE(occupied[0].empty() && occupied[2].empty()) << c.name;
  }
}

// The cache takes in appended allocations incrementally; an in-place change of
// a counted allocation (only possible through the list's methods) rebuilds it.
TEST(OccupiedAll, ExtendsIncrementallyAndRebuildsOnANewKey) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0, 0x100000);
  const MemoryPolicy shared = policy;  // copies share the cache
  Schedule s{.tile_count = 2};
  s.allocations.push_back(memory_home(0, 0x1000, 0x100));
  EXPECT_EQ(policy.occupied_all(s, 0, 0x100000)[0], (OccupiedList{{0x1000, 0x1100}}));

  // set_address changes an allocation already counted. A cache that only appended would still show
  // [0x1000, 0x1100) for tile 0, so the next call must rebuild.
  s.allocations.set_address(0, 0x2000);
  s.allocations.push_back(memory_home(0, 0x1100, 0x100));
  EXPECT_EQ(shared.occupied_all(s, 0, 0x100000)[0], (OccupiedList{{0x1100, 0x1200}, {0x2000, 0x2100}}));

  // Moving the schedule keeps its identity and its list's revisions, so the
  // state is still reused.
  Schedule moved = std::move(s);
  EXPECT_EQ(policy.occupied_all(moved, 0, 0x100000)[0], (OccupiedList{{0x1100, 0x1200}, {0x2000, 0x2100}}));

  // Another window, a copy (another schedule) or a shorter list rebuild.
  EXPECT_EQ(policy.occupied_all(moved, 0, 0x1180)[0], (OccupiedList{{0x1100, 0x1180}}));
  // The copy has its own identity, so the policy rebuilds for it; the next call on moved rebuilds
  // again.
  const Schedule copy = moved;
  EXPECT_EQ(policy.occupied_all(copy, 0, 0x100000)[0], (OccupiedList{{0x1100, 0x1200}, {0x2000, 0x2100}}));
  EXPECT_EQ(policy.occupied_all(moved, 0, 0x100000)[0], (OccupiedList{{0x1100, 0x1200}, {0x2000, 0x2100}}));
  // The list is now shorter than what the cache has seen, so the call rebuilds and [0x1100,
  // 0x1200) disappears.
  moved.allocations.pop_back();
  EXPECT_EQ(policy.occupied_all(moved, 0, 0x100000)[0], (OccupiedList{{0x2000, 0x2100}}));
}

TEST(OccupiedAll, IncrementalStateEqualsAFullRebuild) {
  // The fixed seed keeps all 40 rounds reproducible. Addresses from 0x7F000 up to 0x7F000 + 0x9FFF
  // straddle both ends of the window. About a quarter of the lifetimes stay open, so clipping,
  // merging and lifetime filtering all get exercised.
  std::mt19937_64 rng(7);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x80000, 0x88000);
  Schedule s{.tile_count = 16};
  for (int round = 0; round < 40; ++round) {
    const int appended = static_cast<int>(rng() % 60);
    for (int i = 0; i < appended; ++i) {
      const std::size_t from = rng() % 50;
      const std::size_t until = rng() % 4 == 0 ? kOpenLifetime : from + rng() % 20;
      s.allocations.push_back(Allocation{TensorId(s.allocations.size()), static_cast<std::uint16_t>(rng() % 16),
                                         static_cast<std::uint32_t>(0x7F000 + rng() % 0xA000),
                                         static_cast<std::uint32_t>(rng() % 0x400), from, until,
                                         AllocationKind::home()});
    }
    const auto incremental = policy.occupied_all(s, 0x80000, 0x88000);
    // A full computation over the whole lifetime range of all 16 tiles is the reference the cache
    // must match after every round.
    const auto full = occupied_intervals_by_tile(s.allocations, 16, 0, kOpenLifetime, 0x80000, 0x88000);
    ASSERT_EQ(incremental, full) << "round " << round;
  }
}

}  // namespace
}  // namespace vrk_compiler
