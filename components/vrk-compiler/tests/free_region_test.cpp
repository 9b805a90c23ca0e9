/*
 * Exercises the SRAM free-space search used when placing tensors. Each occupied list is a sorted
 * list of half-open address ranges for one tile. One group of tests merges and extends these lists
 * and allocates from them, either inside one window or across arenas tried in order. Another group
 * queries a schedule's allocations by tile and lifetime, and every such query is run both by
 * scanning the raw list and through the schedule's index, which must agree. A last group splits
 * per-tile address-window requirements into greedy passes, and several tests pin down the exact
 * error texts and shortfall figures for invalid or unsatisfiable requests.
 */
#include <gtest/gtest.h>

#include <random>

#include "intervals.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/placement.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using MP = MemoryPlacement;
using vrk_testing::ErrorIs;

// Every allocation built here carries tensor 1, so tests tell them apart only by tile, address
// range and lifetime; the default end leaves the allocation live for the rest of the program.
Allocation region_home(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                       std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(1), tile, address, size, from, until, AllocationKind::home()};
}

// Runs a search through both entry points (scanning and indexed) and
// requires them to agree.
CompileResult<std::uint32_t> find_both(const std::vector<Allocation>& allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t from, std::size_t until,
                                       const MemoryConstraint& c) {
  // Four tiles is enough, since the helper's callers use tiles 0 to 2; the schedule copy feeds the
  // indexed overload while the plain vector feeds the scanning one.
  Schedule s{.tile_count = 4};
  s.allocations = allocations;
  auto scanned = find_free_region(allocations, tile, size, from, until, c);
  auto indexed = find_free_region(s, tile, size, from, until, c);
  EXPECT_EQ(scanned, indexed);
  return scanned;
}

TEST(MergeOccupiedIntervals, SortsAndMergesTouchingAndOverlapping) {
  std::vector<OccupiedList> lists{{{0x300, 0x400}, {0x100, 0x200}, {0x200, 0x250}, {0x120, 0x130}, {0x500, 0x600}},
                                  {}};
  // Ranges are half-open, so {0x100,0x200} and {0x200,0x250} touch and fuse into 0x100..0x250, and
  // {0x120,0x130} is swallowed; the empty second list must stay empty.
  merge_occupied_intervals(lists);
  EXPECT_EQ(lists[0], (OccupiedList{{0x100, 0x250}, {0x300, 0x400}, {0x500, 0x600}}));
  EXPECT_TRUE(lists[1].empty());
}

// Ranges added to merged lists must come out as sorting and merging
// everything would leave them: before, between, over and after the kept
// ranges, touching them, repeating them, on some lists and not others.
TEST(MergedListsExtension, EqualsSortingAndMergingEverything) {
  struct Case {
    const char* name;
    OccupiedList merged;
    OccupiedList added;
    OccupiedList expected;
  };
  // Three ranges with gaps, so each case can land before, between, over or after them.
  const OccupiedList kept{{0x100, 0x200}, {0x300, 0x400}, {0x500, 0x600}};
  const Case cases[] = {
      {"into an empty list", {}, {{0x40, 0x50}, {0x10, 0x20}}, {{0x10, 0x20}, {0x40, 0x50}}},
      {"before all", kept, {{0x10, 0x20}}, {{0x10, 0x20}, {0x100, 0x200}, {0x300, 0x400}, {0x500, 0x600}}},
      {"after all", kept, {{0x700, 0x800}}, {{0x100, 0x200}, {0x300, 0x400}, {0x500, 0x600}, {0x700, 0x800}}},
      {"between", kept, {{0x220, 0x240}}, {{0x100, 0x200}, {0x220, 0x240}, {0x300, 0x400}, {0x500, 0x600}}},
      {"touching both neighbours", kept, {{0x200, 0x300}}, {{0x100, 0x400}, {0x500, 0x600}}},
      {"touching the one before", kept, {{0x400, 0x480}}, {{0x100, 0x200}, {0x300, 0x480}, {0x500, 0x600}}},
      {"over several", kept, {{0x180, 0x520}}, {{0x100, 0x600}}},
      {"repeating one", kept, {{0x300, 0x400}, {0x300, 0x400}}, kept},
      {"inside one", kept, {{0x320, 0x340}}, kept},
      {"starting where one starts", kept, {{0x300, 0x380}, {0x300, 0x480}},
       {{0x100, 0x200}, {0x300, 0x480}, {0x500, 0x600}}},
      {"unsorted, on both sides", kept, {{0x900, 0x910}, {0x0, 0x8}, {0x250, 0x260}},
       {{0x0, 0x8}, {0x100, 0x200}, {0x250, 0x260}, {0x300, 0x400}, {0x500, 0x600}, {0x900, 0x910}}},
  };
  for (const Case& c : cases) {
    // The added-to list sits beside an untouched copy of the kept ranges and an empty list, which
    // must both come out unchanged.
    std::vector<OccupiedList> lists{c.merged, kept, {}};
    // The extension gathers additions per list index, and merge() folds them into the already
    // merged lists.
    detail::MergedListsExtension extension(lists);
    for (const OccupiedInterval& range : c.added) extension.add(0, range);
    extension.merge();
    EXPECT_EQ(lists[0], c.expected) << c.name;
    EXPECT_EQ(lists[1], kept) << c.name;
    EXPECT_TRUE(lists[2].empty()) << c.name;
  }

  // The same extension over rounds of random ranges on a few lists.
  std::mt19937_64 rng(5);
  std::vector<OccupiedList> lists(4);
  std::vector<OccupiedList> everything(4);
  // One extension is reused across all rounds, so merge() must leave it ready for further
  // additions.
  detail::MergedListsExtension extension(lists);
  for (int round = 0; round < 200; ++round) {
    const int added = static_cast<int>(rng() % 12);
    for (int i = 0; i < added; ++i) {
      const auto tile = static_cast<std::uint16_t>(rng() % 4);
      const auto start = static_cast<std::uint32_t>(rng() % 0x4000);
      // The end is at least start + 1, so no generated range is empty.
      const OccupiedInterval range{start, start + 1 + static_cast<std::uint32_t>(rng() % 0x100)};
      extension.add(tile, range);
      everything[tile].push_back(range);
    }
    extension.merge();
    for (std::size_t tile = 0; tile < lists.size(); ++tile) {
      OccupiedList expected = everything[tile];
      detail::sort_and_merge(expected);
      // The reference is the sort-and-merge of every range ever added to that list, not only this
      // round's.
      ASSERT_EQ(lists[tile], expected) << "round " << round << ", list " << tile;
    }
  }
}

TEST(FindFreeRegion, RejectsInvalidConstraints) {
  // Fields are base, limit, alignment and placement; this one is valid and each case breaks one
  // rule.
  const MemoryConstraint ok{0x1000, 0x2000, 8, MP::Low};
  struct Case {
    const char* name;
    std::uint32_t size;
    std::size_t from, until;
    MemoryConstraint c;
  };
  const Case cases[] = {
      {"size 0", 0, 0, 1, ok},
      {"empty lifetime", 8, 3, 3, ok},
      {"alignment 0", 8, 0, 1, {0x1000, 0x2000, 0, MP::Low}},
      {"alignment 24", 8, 0, 1, {0x1000, 0x2000, 24, MP::Low}},
      {"base = limit", 8, 0, 1, {0x1000, 0x1000, 8, MP::Low}},
      {"larger than window", 0x1001, 0, 1, ok},
  };
  for (const Case& c : cases) {
    // The rejection comes before any occupancy check, so an empty allocation list suffices.
    auto result = find_both({}, 0, c.size, c.from, c.until, c.c);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_THAT(result, ErrorIs("SRAM allocation failed: invalid allocation constraint")) << c.name;
  }
}

TEST(FindFreeRegion, LowAndHighPlacement) {
  const std::vector<Allocation> allocations{region_home(0, 0x1000, 0x10), region_home(1, 0x1FF0, 0x10)};
  // Low on tile 0: 0x1000..0x1010 is taken, and the next 0x20-aligned start is 0x1020.
  EXPECT_EQ(find_both(allocations, 0, 0x10, 0, 1, {0x1000, 0x2000, 0x20, MP::Low}), 0x1020u);
  // The tile-1 allocation does not matter here: 0x1FF0 would end at the limit but is not
  // 0x20-aligned, so 0x1FE0 is taken.
  EXPECT_EQ(find_both(allocations, 0, 0x10, 0, 1, {0x1000, 0x2000, 0x20, MP::High}), 0x1FE0u);
  // A gap too small after alignment is passed over.
  const std::vector<Allocation> tight{region_home(0, 0x1000, 0x8), region_home(0, 0x1020, 0x8)};
  // The gap 0x1008..0x1020 gives an aligned start of 0x1010, and 0x1010 + 0x18 = 0x1028 runs into
  // the next range, so the search moves on to 0x1030.
  EXPECT_EQ(find_both(tight, 0, 0x18, 0, 1, {0x1000, 0x2000, 0x10, MP::Low}), 0x1030u);
}

TEST(FindFreeRegion, ReportsLiveBytesAndLargestGap) {
  // The range 0x0F00..0x2100 covers the whole window; only its part inside the window counts,
  // which is 4096 live bytes.
  auto full = find_both({region_home(2, 0x0F00, 0x1200)}, 2, 0x10, 0, 1, {0x1000, 0x2000, 0x20, MP::Low});
  EXPECT_THAT(full,
              ErrorIs("SRAM allocation failed: no 16-byte region for tile 2 in 0x1000..0x2000: 4096 live bytes, 0-byte "
                      "largest gap"));
  // Tile 0 holds 0x1000..0x1100 and 0x1180..0x2000, so 0x100 + 0xE80 = 3968 live bytes remain with
  // a 0x80 = 128-byte gap, short of the 256 asked for.
  auto partial = find_both({region_home(0, 0x1000, 0x100), region_home(0, 0x1180, 0xE80)}, 0, 0x100, 0, 1,
                           {0x1000, 0x2000, 8, MP::High});
  EXPECT_THAT(
      partial,
      ErrorIs("SRAM allocation failed: no 256-byte region for tile 0 in 0x1000..0x2000: 3968 live bytes, 128-byte "
              "largest gap"));
}

TEST(FindFreeRegion, OnlyAllocationsLiveDuringTheRangeBlock) {
  const MemoryConstraint c{0x1000, 0x2000, 0x10, MP::Low};
  struct Case {
    std::size_t from, until;
    std::uint32_t expected;
  };
  // The query is [5, 8): the blocker's lifetime decides.
  const Case cases[] = {{0, 5, 0x1000}, {0, 6, 0x1100}, {8, 9, 0x1000}, {7, 9, 0x1100}, {6, 6, 0x1100}, {5, 5, 0x1000}};
  for (const Case& k : cases) {
    // The blocker covers 0x1000..0x1100, so a blocked query moves to 0x1100.
    EXPECT_EQ(find_both({region_home(0, 0x1000, 0x100, k.from, k.until)}, 0, 0x40, 5, 8, c), k.expected)
        << k.from << ".." << k.until;
  }
  // Other tiles never block.
  EXPECT_EQ(find_both({region_home(1, 0x1000, 0x100)}, 0, 0x40, 5, 8, c), 0x1000u);
}

TEST(AllocateFromOccupied, LowInsertsTouchingRangesUnmerged) {
  OccupiedList list{{0x100, 0x200}};
  const MemoryConstraint c{0x100, 0x400, 0x40, MP::Low};
  // With alignment 0x40, the first free start is 0x200; the new range is inserted beside
  // {0x100,0x200} without merging.
  EXPECT_EQ(allocate_from_occupied(list, 0x80, c), 0x200u);
  EXPECT_EQ(list, (OccupiedList{{0x100, 0x200}, {0x200, 0x280}}));
  EXPECT_EQ(allocate_from_occupied(list, 0x80, c), 0x280u);
  EXPECT_EQ(list, (OccupiedList{{0x100, 0x200}, {0x200, 0x280}, {0x280, 0x300}}));
  // Only 0x300..0x400 remains, 0x100 bytes, which is too small for 0x180; the failure adds nothing
  // to the list.
  EXPECT_THAT(allocate_from_occupied(list, 0x180, c),
              ErrorIs("SRAM allocation failed: no 384-byte region in SRAM arena"));
  EXPECT_EQ(list.size(), 3u);
}

TEST(AllocateFromOccupied, HighTakesTheTopmostAlignedAddress) {
  OccupiedList list;
  const MemoryConstraint c{0x100, 0x400, 0x40, MP::High};
  // The highest start is 0x400 - 0x90 = 0x370, aligned down to 0x340; the next one below is 0x340
  // - 0x90 = 0x2B0, aligned down to 0x280.
  EXPECT_EQ(allocate_from_occupied(list, 0x90, c), 0x340u);
  EXPECT_EQ(allocate_from_occupied(list, 0x90, c), 0x280u);
  EXPECT_EQ(list, (OccupiedList{{0x280, 0x310}, {0x340, 0x3D0}}));
  // A gap between ranges is used when it is the highest that fits.
  OccupiedList gapped{{0x100, 0x180}, {0x300, 0x400}};
  // The gap 0x180..0x300 is the highest that fits 0x40, at 0x300 - 0x40 = 0x2C0, and the list
  // stays ordered by start.
  EXPECT_EQ(allocate_from_occupied(gapped, 0x40, c), 0x2C0u);
  EXPECT_EQ(gapped, (OccupiedList{{0x100, 0x180}, {0x2C0, 0x300}, {0x300, 0x400}}));
}

TEST(AllocateFromOccupiedArenas, TriesArenasInOrder) {
  const std::vector<MemoryArena> arenas{{0x80000, 0x88000}, {0x88000, 0xE8000}};
  OccupiedList list{{0x6C000, 0x70000}};  // outside every arena: ignored
  std::vector<std::uint32_t> placed;
  // Two 0x3000 blocks fill the first arena to 0x86000, and a third would end at 0x89000, past its
  // limit, so the last three go to the second arena.
  for (int i = 0; i < 5; ++i) placed.push_back(*allocate_from_occupied_arenas(list, 0x3000, arenas, 32, MP::Low));
  EXPECT_EQ(placed, (std::vector<std::uint32_t>{0x80000, 0x83000, 0x88000, 0x8B000, 0x8E000}));
  EXPECT_EQ(list.front(), (OccupiedInterval{0x6C000, 0x70000}));
  // Six ranges: the pre-existing outside range plus the five placed.
  EXPECT_EQ(list.size(), 6u);

  OccupiedList unchanged = list;
  EXPECT_THAT(allocate_from_occupied_arenas(list, 0x100000, arenas, 32, MP::Low),
              ErrorIs("SRAM allocation failed: no arena can hold a 1048576-byte SRAM allocation"));
  EXPECT_EQ(list, unchanged);

  // For a tensor the text stays the same; the error carries what each arena
  // held: ranges across an arena's bounds count only inside it.
  auto named = allocate_from_occupied_arenas(list, 0x100000, arenas, 32, MP::Low, "tensor 9", 4);
  EXPECT_THAT(named, ErrorIs("SRAM allocation failed: no arena can hold a 1048576-byte SRAM allocation"));
  ASSERT_TRUE(named.error().shortfall().has_value());
  EXPECT_EQ(
      *named.error().shortfall(),
      (SramShortfall{"tensor 9", 4, 0x100000, {{0x80000, 0x88000, 24576, 8192}, {0x88000, 0xE8000, 36864, 356352}}}));
  OccupiedList straddling{{0x60000, 0x81000}, {0x87000, 0x89000}};
  // Each straddling range contributes 0x1000 inside the first arena, 8192 in all, leaving 24576;
  // 0x88000..0x89000 gives the second arena 4096, leaving 389120.
  auto across = allocate_from_occupied_arenas(straddling, 0x60000, arenas, 32, MP::Low, "tensor 9", 4);
  EXPECT_THAT(across, ErrorIs("SRAM allocation failed: no arena can hold a 393216-byte SRAM allocation"));
  ASSERT_TRUE(across.error().shortfall().has_value());
  EXPECT_EQ(across.error().shortfall()->arenas,
            (std::vector<ArenaUse>{{0x80000, 0x88000, 8192, 24576}, {0x88000, 0xE8000, 4096, 389120}}));
  // A failing call on a different list must not have touched this one.
  EXPECT_EQ(list, unchanged);
  // Without a subject there are no figures.
  EXPECT_FALSE(allocate_from_occupied_arenas(list, 0x100000, arenas, 32, MP::Low).error().shortfall().has_value());

  const std::vector<MemoryArena> none, empty_arena{{0x100, 0x100}};
  const std::string invalid = "SRAM allocation failed: invalid SRAM arena allocation";
  // In turn: zero size, no arenas, alignment 24, and a zero-length arena each give the same
  // invalid-request text.
  EXPECT_THAT(allocate_from_occupied_arenas(list, 0, arenas, 32, MP::Low), ErrorIs(invalid));
  EXPECT_THAT(allocate_from_occupied_arenas(list, 8, none, 32, MP::Low), ErrorIs(invalid));
  EXPECT_THAT(allocate_from_occupied_arenas(list, 8, arenas, 24, MP::Low), ErrorIs(invalid));
  EXPECT_THAT(allocate_from_occupied_arenas(list, 8, empty_arena, 32, MP::Low), ErrorIs(invalid));
}

TEST(FindFreeRegionInArenas, SearchesTheArenasOfOneTile) {
  const std::vector<MemoryArena> arenas{{0x80000, 0x88000}, {0x88000, 0xE8000}};
  Schedule s{.tile_count = 2};
  s.allocations = {region_home(0, 0x80000, 0x7000), region_home(1, 0x80000, 0x8000),
                   region_home(0, 0x87000, 0x1000, 0, 3)};
  // On tile 0, 0x87000..0x88000 is held over [0,3), which overlaps [0,5), so the first arena is
  // full and the search takes the second arena's base.
  EXPECT_EQ(find_free_region_in_arenas(s, 0, 0x1000, 0, 5, arenas, 8, MP::Low), 0x88000u);
  // From phase 3 that range has ended, so it is free again.
  EXPECT_EQ(find_free_region_in_arenas(s, 0, 0x1000, 3, 5, arenas, 8, MP::Low), 0x87000u);
  EXPECT_EQ(find_free_region_in_arenas(s.allocations, 0, 0x1000, 3, 5, arenas, 8, MP::Low), 0x87000u);
  // Tile 1's first arena is full, and High in the second gives 0xE8000 - 0x1000.
  EXPECT_EQ(find_free_region_in_arenas(s, 1, 0x1000, 0, 5, arenas, 8, MP::High), 0xE7000u);
  // An empty arena list gets its own error text, unlike the invalid-request text of
  // allocate_from_occupied_arenas.
  EXPECT_THAT(find_free_region_in_arenas(s, 1, 0x1000, 0, 5, {}, 8, MP::High),
              ErrorIs("SRAM allocation failed: allocation requires an SRAM arena"));
}

// The indexed search must agree with the scanning one while the schedule
// grows, and must notice an allocation that was moved to another tile.
TEST(FindFreeRegionInArenas, IndexedSearchMatchesScanningWhileGrowing) {
  std::mt19937_64 rng(11);
  const std::vector<MemoryArena> arenas{{0x80000, 0x88000}, {0x88000, 0x90000}};
  Schedule s{.tile_count = 8};
  for (int i = 0; i < 600; ++i) {
    const auto tile = static_cast<std::uint16_t>(rng() % 8);
    const auto size = static_cast<std::uint32_t>(8 + rng() % 0x800);
    const std::size_t from = rng() % 40;
    // About one placement in five stays live to the end, the rest for 1 to 10 phases.
    const std::size_t until = rng() % 5 == 0 ? kOpenLifetime : from + 1 + rng() % 10;
    const MP placement = rng() % 2 ? MP::Low : MP::High;
    // The schedule grows between indexed queries, so the index must take in allocations pushed
    // since the last query.
    auto indexed = find_free_region_in_arenas(s, tile, size, from, until, arenas, 8, placement);
    auto scanned = find_free_region_in_arenas(s.allocations, tile, size, from, until, arenas, 8, placement);
    ASSERT_EQ(indexed, scanned) << i;
    if (indexed) {
      s.allocations.push_back(Allocation{TensorId(i), tile, *indexed, size, from, until, AllocationKind::home()});
    }
  }
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    // Every allocation moves three tiles on, so the final queries catch an index still keyed by
    // the old tiles.
    s.allocations.set_tile(i, static_cast<std::uint16_t>((s.allocations[i].tile + 3) % 8));
  }
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    ASSERT_EQ(find_free_region_in_arenas(s, tile, 0x100, 0, kOpenLifetime, arenas, 8, MP::Low),
              find_free_region_in_arenas(s.allocations, tile, 0x100, 0, kOpenLifetime, arenas, 8, MP::Low));
  }
}

// A whole-schedule tile rotation can move allocations onto a tile the index
// holds nothing for; the search must still see them.
TEST(FindFreeRegionInArenas, IndexedSearchSeesAllocationsRotatedOntoAnEmptyTile) {
  const std::vector<MemoryArena> arenas{{0x80000, 0x88000}};
  Schedule s{.tile_count = 4};
  s.allocations = {region_home(0, 0x80000, 0x1000), region_home(0, 0x81000, 0x1000)};
  // This first query on the empty tile 1 comes before the moves.
  ASSERT_EQ(find_free_region_in_arenas(s, 1, 0x100, 0, kOpenLifetime, arenas, 8, MP::Low), 0x80000u);
  for (std::size_t i = 0; i < s.allocations.size(); ++i) s.allocations.set_tile(i, 1);
  // Both 0x1000 blocks now sit on tile 1, so the first free address is 0x82000, and tile 0 is
  // empty again.
  EXPECT_EQ(find_free_region_in_arenas(s, 1, 0x100, 0, kOpenLifetime, arenas, 8, MP::Low), 0x82000u);
  EXPECT_EQ(find_free_region(s, 0, 0x100, 0, kOpenLifetime, {0x80000, 0x88000, 8, MP::Low}), 0x80000u);
}

TEST(PartitionAddressWindow, GreedyPasses) {
  using placement::WindowRequirement;
  const std::vector<WindowRequirement> requirements{
      {0, {0x5000}}, {0, {0x5000}}, {0, {0x5000}}, {1, {0x10}}};
  // Tile count 2, window 0x50000..0x58000 (32768 bytes), alignment 32.
  auto passes = placement::partition_address_window(requirements, 2, 0x50000, 0x58000, 32);
  ASSERT_TRUE(passes.has_value());
  // Two 0x5000 requirements on tile 0 exceed 0x8000, so each pass takes the first ones in order
  // that still fit; tile 1's small one joins the first pass.
  EXPECT_EQ(*passes, (std::vector<std::vector<std::size_t>>{{0, 3}, {1}, {2}}));

  // Regions are aligned one after another; an empty requirement is always selected.
  const std::vector<WindowRequirement> packed{{0, {0x10, 0x7FC0}}, {0, {}}, {0, {0x21}}, {0, {0x10}}};
  // Requirement 0 ends at 0x20 + 0x7FC0 = 0x7FE0; 0x21 would end at 0x8001, so it waits a pass,
  // while 0x10 ends at 0x7FF0 and fits.
  EXPECT_EQ(*placement::partition_address_window(packed, 1, 0x50000, 0x58000, 32),
            (std::vector<std::vector<std::size_t>>{{0, 1, 3}, {2}}));

  const std::vector<WindowRequirement> exact{{0, {0x8000}}};
  EXPECT_EQ(*placement::partition_address_window(exact, 1, 0x50000, 0x58000, 32),
            (std::vector<std::vector<std::size_t>>{{0}}));
  const std::vector<WindowRequirement> too_big{{1, {0x10}}, {0, {0x8001}}};
  EXPECT_THAT(placement::partition_address_window(too_big, 2, 0x50000, 0x58000, 32),
              ErrorIs("SRAM allocation failed: one operation requires more than 32768 bytes in tile 0 address window"));
  EXPECT_TRUE(placement::partition_address_window({}, 1, 0x50000, 0x58000, 32)->empty());
}

TEST(PartitionAddressWindow, RejectsInvalidArguments) {
  using placement::WindowRequirement;
  const std::vector<WindowRequirement> on_tile_2{{2, {0x10}}};
  const std::vector<WindowRequirement> none;
  const std::string invalid = "SRAM allocation failed: invalid per-tile address-window requirements";
  // The checks are: tile 2 with only two tiles, zero tiles, an empty window and alignment 48.
  EXPECT_THAT(placement::partition_address_window(on_tile_2, 2, 0x50000, 0x58000, 32), ErrorIs(invalid));
  EXPECT_THAT(placement::partition_address_window(none, 0, 0x50000, 0x58000, 32), ErrorIs(invalid));
  EXPECT_THAT(placement::partition_address_window(none, 1, 0x58000, 0x58000, 32), ErrorIs(invalid));
  EXPECT_THAT(placement::partition_address_window(none, 1, 0x50000, 0x58000, 48), ErrorIs(invalid));
  // These sizes sum past 32 bits, which is reported as overflow rather than as too large.
  const std::vector<WindowRequirement> huge{{0, {0xFFFFFFF0u, 0x100}}};
  EXPECT_THAT(placement::partition_address_window(huge, 1, 0x50000, 0x58000, 32),
              ErrorIs("SRAM allocation failed: address-window allocation overflow"));
}

}  // namespace
}  // namespace vrk_compiler
