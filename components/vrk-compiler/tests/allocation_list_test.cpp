#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace vrk_compiler {
namespace {

using MP = MemoryPlacement;

// Four tiles, allocation i on tile i at 0x1000 + 0x10 i.
Schedule four_tiles() {
  Schedule s{.tile_count = 4};
  for (std::uint16_t i = 0; i < 4; ++i) {
    s.allocations.push_back(
        Allocation{TensorId(i), i, 0x1000u + 0x10u * i, 0x10, 0, kOpenLifetime, AllocationKind::home()});
  }
  return s;
}

// Every schedule-form answer must equal the answer of the list forms, which
// scan the allocations as they are now.
void expect_caches_agree(const Schedule& s, const MemoryPolicy& policy) {
  const MemoryConstraint low{0x1000, 0x2000, 0x10, MP::Low};
  const MemoryConstraint high{0x1000, 0x2000, 0x10, MP::High};
  const std::vector<MemoryArena> arenas{{0x1000, 0x2000}};
  for (std::uint16_t tile = 0; tile < s.tile_count; ++tile) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    EXPECT_EQ(find_free_region(s, tile, 0x10, 0, kOpenLifetime, low),
              find_free_region(s.allocations, tile, 0x10, 0, kOpenLifetime, low));
    EXPECT_EQ(find_free_region(s, tile, 0x10, 0, kOpenLifetime, high),
              find_free_region(s.allocations, tile, 0x10, 0, kOpenLifetime, high));
    EXPECT_EQ(find_free_region_in_arenas(s, tile, 0x10, 0, kOpenLifetime, arenas, 0x10, MP::Low),
              find_free_region_in_arenas(s.allocations, tile, 0x10, 0, kOpenLifetime, arenas, 0x10, MP::Low));
  }
  EXPECT_EQ(policy.occupied_all(s, 0x1000, 0x2000),
            occupied_intervals_by_tile(s.allocations, s.tile_count, 0, kOpenLifetime, 0x1000, 0x2000));
  std::optional<TensorId> largest;
  for (const Allocation& a : s.allocations) largest = std::max(largest.value_or(a.tensor), a.tensor);
  EXPECT_EQ(s.allocations.largest_tensor(), largest);

  // The tensor and lifetime indexes, against passes over the list as it is now.
  const std::vector<TensorId> tensors{TensorId(3), TensorId(0), TensorId(20), TensorId(3), TensorId(6)};
  std::vector<std::size_t> of_tensors;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    if (std::ranges::find(tensors, s.allocations[i].tensor) != tensors.end()) of_tensors.push_back(i);
    if (s.allocations[i].live_until == kOpenLifetime) open.push_back(i);
  }
  EXPECT_EQ(allocations_of_tensors(s, tensors), of_tensors);
  EXPECT_EQ(allocations_with_open_lifetime(s), open);
  // One tile past the schedule's, where an allocation may lie before validation.
  for (std::uint16_t tile = 0; tile <= s.tile_count; ++tile) {
    SCOPED_TRACE(testing::Message() << "allocations on tile " << tile);
    std::vector<std::size_t> on_tile;
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
      if (s.allocations[i].tile == tile) on_tile.push_back(i);
    }
    EXPECT_EQ(allocations_on_tile(s, tile), on_tile);
  }
  // Later phases raise the lifetime index's threshold, earlier ones rebuild it.
  for (std::size_t phase : {3, 1, 5, 0, 2, 2, 9}) {
    SCOPED_TRACE(testing::Message() << "phase " << phase);
    std::vector<std::size_t> live_after;
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
      if (s.allocations[i].live_until > phase) live_after.push_back(i);
    }
    EXPECT_EQ(allocations_live_after(s, phase), live_after);
    EXPECT_EQ(allocations_with_open_lifetime(s), open);
  }
  // The bytes in a set of arenas live before a phase, asked in an order that
  // rebuilds the sums for other arenas and ends with the set it starts with,
  // so that the next call finds them warm after a change.
  struct ArenaQuestion {
    std::vector<MemoryArena> arenas;
    std::size_t phase;
  };
  const std::vector<MemoryArena> low_half{{0x1000, 0x1400}, {0x1800, 0x1C00}};
  for (const ArenaQuestion& q : {ArenaQuestion{arenas, 3}, ArenaQuestion{arenas, 1}, ArenaQuestion{low_half, 2},
                                  ArenaQuestion{low_half, 9}, ArenaQuestion{{}, 5}, ArenaQuestion{arenas, 0},
                                  ArenaQuestion{arenas, kOpenLifetime}, ArenaQuestion{arenas, 4}}) {
    SCOPED_TRACE(testing::Message() << "bytes before phase " << q.phase << " in " << q.arenas.size() << " arenas");
    std::vector<std::uint64_t> bytes(s.tile_count, 0);
    for (const Allocation& a : s.allocations) {
      const bool inside = std::ranges::any_of(q.arenas, [&](const MemoryArena& arena) {
        return arena.base <= a.address && a.address < arena.limit;
      });
      if (inside && a.live_during(0, q.phase) && a.tile < s.tile_count) bytes[a.tile] += a.size;
    }
    EXPECT_EQ(bytes_in_arenas_live_before(s, q.arenas, q.phase), bytes);
  }
  struct Window {
    std::size_t from, until;
    std::uint32_t base, limit;
  };
  for (const Window& w :
       {Window{0, kOpenLifetime, 0x1000, 0x2000}, Window{0, kOpenLifetime, 0x1010, 0x1030},
        Window{2, kOpenLifetime, 0x1000, 0x2000}, Window{1, 3, 0x1000, 0x1800}, Window{0, 2, 0, 0x2000},
        Window{0, kOpenLifetime, 0x1000, 0x2000}, Window{4, kOpenLifetime, 0x1000, 0x2000}}) {
    SCOPED_TRACE(testing::Message() << "window " << w.from << ".." << w.until << " 0x" << std::hex << w.base);
    EXPECT_EQ(occupied_intervals_by_tile(s, w.from, w.until, w.base, w.limit),
              occupied_intervals_by_tile(s.allocations, s.tile_count, w.from, w.until, w.base, w.limit));
  }
}

// Windowed questions (a later range of phases, one tile or all of them),
// asked of the schedule and of its list, from each of `phases` in turn.
void expect_windows_agree(const Schedule& s, std::initializer_list<std::size_t> phases) {
  struct Window {
    std::uint32_t base, limit;
  };
  for (std::size_t from : phases) {
    for (std::size_t until : {from + 1, from + 4, kOpenLifetime}) {
      for (const Window& w : {Window{0x1000, 0x2000}, Window{0x1080, 0x1400}}) {
        SCOPED_TRACE(testing::Message() << "window " << from << ".." << until << " 0x" << std::hex << w.base);
        ASSERT_EQ(occupied_intervals_by_tile(s, from, until, w.base, w.limit),
                  occupied_intervals_by_tile(s.allocations, s.tile_count, from, until, w.base, w.limit));
        const std::vector<MemoryArena> arenas{{w.base, w.limit}};
        for (std::uint16_t tile = 0; tile <= s.tile_count; ++tile) {
          for (MP placement : {MP::Low, MP::High}) {
            ASSERT_EQ(find_free_region_in_arenas(s, tile, 0x10, from, until, arenas, 0x10, placement),
                      find_free_region_in_arenas(s.allocations, tile, 0x10, from, until, arenas, 0x10, placement))
                << "tile " << tile;
          }
          // The whole window fits only an empty tile; the failure tells the
          // live bytes and the largest gap.
          const std::uint32_t all = w.limit - w.base;
          ASSERT_EQ(find_free_region_in_arenas(s, tile, all, from, until, arenas, 0x10, MP::Low, "probe"),
                    find_free_region_in_arenas(s.allocations, tile, all, from, until, arenas, 0x10, MP::Low, "probe"))
              << "tile " << tile;
        }
      }
    }
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
      if (s.allocations[i].live_until == kOpenLifetime) open.push_back(i);
    }
    ASSERT_EQ(allocations_with_open_lifetime(s), open);
    // The open allocations inside some ranges: all of those, in order, and
    // no allocation that is not open. Ranges over whole-program data, over
    // none, and up to an empty allocation's address.
    const std::vector<OccupiedList> range_sets[] = {
        {{{0x1000, 0x1400}}, {}},
        {{}, {{0x1480, 0x14A0}, {0x1600, 0x1700}}},
        {{{0x1000, 0x2000}}, {{0x1000, 0x2000}}},
        {{{0x1DB0, 0x1DC0}}, {}},  // up to allocation 110, left empty by a row below
        {{}, {}},
    };
    for (const std::vector<OccupiedList>& ranges : range_sets) {
      const std::vector<std::size_t> found = open_allocations_inside(s, ranges);
      ASSERT_TRUE(std::ranges::is_sorted(found));
      ASSERT_TRUE(std::ranges::includes(open, found));
      for (const std::size_t i : open) {
        const Allocation& a = s.allocations[i];
        const std::uint32_t end = a.address + a.size;
        const bool inside = a.tile < ranges.size() && std::ranges::any_of(ranges[a.tile], [&](const auto& r) {
          return r.first <= a.address && end <= r.second;
        });
        if (inside) {
          ASSERT_TRUE(std::ranges::binary_search(found, i)) << "allocation " << i << " at phase " << from;
        }
      }
    }
  }
}

TEST(AllocationList, WindowedQueriesFollowEveryLifetimeChange) {
  // Two tiles with several index runs each, as layers leave them: the first
  // 64 allocations end by phase 10; later ones mix whole-program data (live
  // from phase 0, open: 70, 75, ...), data open from a later phase (70, 77,
  // 84, ... when not whole-program) and data of a few phases. Allocations
  // 30..63 share their bytes with no other.
  Schedule s{.tile_count = 2};
  for (std::uint32_t i = 0; i < 150; ++i) {
    const std::size_t from = i / 10;
    const bool whole_program = i >= 70 && i % 5 == 0;
    const bool open = whole_program || (i >= 70 && i % 7 == 0);
    s.allocations.push_back(Allocation{TensorId(i), static_cast<std::uint16_t>(i % 2), 0x1000u + 0x20u * (i % 120),
                                       0x10 + 0x10 * (i % 3), whole_program ? 0 : from,
                                       open ? kOpenLifetime : from + 1 + i % 4, AllocationKind::home()});
  }
  // Each change comes while the indexes are warm (the per-tile one from
  // phase 12, past every early lifetime, the lifetime one at phase 6) and
  // matters to the questions from there on.
  struct Row {
    const char* name;
    std::function<void(AllocationList&)> change;
  };
  const Row rows[] = {
      {"a whole-program lifetime ends", [](AllocationList& a) { a.set_lifetime(80, 0, 8); }},
      {"a whole-program lifetime starts later", [](AllocationList& a) { a.set_lifetime(90, 10, kOpenLifetime); }},
      {"an early lifetime becomes whole-program", [](AllocationList& a) { a.set_lifetime(35, 0, kOpenLifetime); }},
      {"an early lifetime reaches far", [](AllocationList& a) { a.set_lifetime(33, 0, 30); }},
      {"a later open lifetime becomes whole-program",
       [](AllocationList& a) { a.set_lifetime(77, 0, kOpenLifetime); }},
      {"a whole-program allocation moves", [](AllocationList& a) { a.set_address(100, 0x1F00); }},
      {"a whole-program allocation changes tile", [](AllocationList& a) { a.set_tile(105, 0); }},
      {"a whole-program allocation becomes empty",
       [](AllocationList& a) { a.update(110, [](Allocation& x) { x.size = 0; }); }},
      {"open lifetimes end",
       [](AllocationList& a) {
         a.set_lifetime(84, 8, 9);
         a.set_lifetime(140, 14, 20);
       }},
      {"a running lifetime ends sooner", [](AllocationList& a) { a.set_lifetime(73, 7, 8); }},
      {"an ended whole-program lifetime opens again",
       [](AllocationList& a) {
         a.set_lifetime(80, 0, 8);
         a.set_lifetime(80, 0, kOpenLifetime);
       }},
      {"open lifetimes end in one pass over the list",
       [](AllocationList& a) {
         a.update_each([](Allocation& x) {
           if (x.live_until == kOpenLifetime && x.tensor.value % 2 == 0) x.live_until = x.live_from + 11;
         });
       }},
      {"more lifetimes end than the list remembers",
       [](AllocationList& a) {
         a.set_lifetime(85, 0, 9);  // forgotten by the end
         for (std::size_t until = 5000; until > 14; --until) a.set_lifetime(147, 14, until);
       }},
      {"whole-program data appended",
       [](AllocationList& a) {
         a.push_back(Allocation{TensorId(200), 1, 0x1800, 0x40, 0, kOpenLifetime, AllocationKind::home()});
       }},
      {"the last allocation leaves", [](AllocationList& a) { a.pop_back(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule changed{.tile_count = s.tile_count};
    changed.allocations = s.allocations;
    expect_windows_agree(changed, {0, 6, 12, 6});
    row.change(changed.allocations);
    expect_windows_agree(changed, {12, 6, 7, 9, 12});
    // Allocations appended after the change, asked about from the last phase.
    changed.allocations.push_back(
        Allocation{TensorId(300), 0, 0x1100, 0x10, 0, kOpenLifetime, AllocationKind::home()});
    changed.allocations.push_back(Allocation{TensorId(301), 1, 0x1300, 0x10, 13, 16, AllocationKind::home()});
    expect_windows_agree(changed, {12, 14, 40});
  }
}

TEST(AllocationList, FarOffTensorNumbersKeepTheirAllocationsTogether) {
  // Numbers far beyond the list's length, one of them coming within reach
  // of the dense table as the list grows, and allocations of each before
  // and after that.
  Schedule s{.tile_count = 1};
  const auto add = [&](std::uint32_t tensor) {
    s.allocations.push_back(Allocation{TensorId(tensor), 0, 0x1000, 0x10, 0, 1, AllocationKind::home()});
  };
  const std::vector<TensorId> asked{TensorId(5000), TensorId(0xFFFFFFFFu), TensorId(3), TensorId(9000)};
  const auto expect_found = [&] {
    std::vector<std::size_t> scan;
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
      if (std::ranges::find(asked, s.allocations[i].tensor) != asked.end()) scan.push_back(i);
    }
    EXPECT_EQ(allocations_of_tensors(s, asked), scan);
  };
  add(5000);
  add(3);
  expect_found();
  add(0xFFFFFFFFu);
  add(5000);
  expect_found();
  for (std::uint32_t i = 0; i < 3000; ++i) add(i % 700);  // 5000 is now below the dense bound
  add(5000);
  add(9000);
  add(0xFFFFFFFFu);
  expect_found();
  add(5000);
  add(3);
  expect_found();
}

TEST(AllocationList, TensorsAreFoundAcrossMillionsOfAllocations) {
  // The tensor index grows in pieces of a million entries: chains that
  // cross from one piece into the next, asked about before and after.
  constexpr std::uint32_t kCount = (1u << 21) + 5;
  Schedule s{.tile_count = 1};
  s.allocations.reserve(kCount);
  const auto add = [&](std::uint32_t tensor) {
    s.allocations.push_back(Allocation{TensorId(tensor), 0, 0x1000, 0x10, 0, 1, AllocationKind::home()});
  };
  for (std::uint32_t i = 0; i < kCount - 3; ++i) add(i % 1000 == 0 ? 7 : i);
  EXPECT_EQ(allocations_of_tensors(s, std::vector{TensorId(1)}), (std::vector<std::size_t>{1}));
  add(7);
  add(1);
  add(kCount - 7);
  std::vector<std::size_t> sevens;
  for (std::size_t i = 0; i < kCount - 3; i += 1000) sevens.push_back(i);
  sevens.push_back(7);
  sevens.push_back(kCount - 3);
  std::ranges::sort(sevens);
  EXPECT_EQ(allocations_of_tensors(s, std::vector{TensorId(7)}), sevens);
  EXPECT_EQ(allocations_of_tensors(s, std::vector{TensorId(1), TensorId(kCount - 7)}),
            (std::vector<std::size_t>{1, kCount - 7, kCount - 2, kCount - 1}));
}

TEST(AllocationList, MovingAnAllocationOntoAnotherTileReachesBothCaches) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  Schedule s = four_tiles();
  // Warm both caches before the change.
  ASSERT_EQ(find_free_region(s, 1, 0x10, 0, kOpenLifetime, {0x1000, 0x2000, 0x10, MP::Low}), 0x1000u);
  ASSERT_EQ(policy.occupied_all(s, 0x1000, 0x2000)[1], (OccupiedList{{0x1010, 0x1020}}));

  // Allocation 2 moves onto tile 1 at 0x1000: tile 1 now holds 0x1000..0x1020.
  s.allocations.set_tile(2, 1);
  s.allocations.set_address(2, 0x1000);
  EXPECT_EQ(find_free_region(s, 1, 0x10, 0, kOpenLifetime, {0x1000, 0x2000, 0x10, MP::Low}), 0x1020u);
  EXPECT_EQ(find_free_region(s, 2, 0x10, 0, kOpenLifetime, {0x1000, 0x2000, 0x10, MP::Low}), 0x1000u);
  EXPECT_EQ(policy.occupied_all(s, 0x1000, 0x2000)[1], (OccupiedList{{0x1000, 0x1020}}));
  EXPECT_TRUE(policy.occupied_all(s, 0x1000, 0x2000)[2].empty());
  expect_caches_agree(s, policy);
}

TEST(AllocationList, EveryKindOfChangeKeepsTheCachesRight) {
  struct Row {
    const char* name;
    std::function<void(AllocationList&)> change;
  };
  const Row rows[] = {
      {"tile", [](AllocationList& a) { a.set_tile(2, 1); }},
      {"address", [](AllocationList& a) { a.set_address(3, 0x1800); }},
      {"tile and address", [](AllocationList& a) { a.set_tile(2, 1), a.set_address(2, 0x1000); }},
      {"lifetime ends before the program", [](AllocationList& a) { a.set_lifetime(1, 0, 0); }},
      {"lifetime narrowed", [](AllocationList& a) { a.set_lifetime(1, 2, 3); }},
      {"lifetime starting later, ending as before", [](AllocationList& a) { a.set_lifetime(1, 3, kOpenLifetime); }},
      {"lifetime starting earlier, ending as before",
       [](AllocationList& a) {
         a.push_back(Allocation{TensorId(7), 2, 0x1200, 0x10, 4, kOpenLifetime, AllocationKind::home()});
         a.set_lifetime(4, 1, kOpenLifetime);
       }},
      {"lifetimes starting later through update_each",
       [](AllocationList& a) { a.update_each([](Allocation& x) { x.live_from += x.tile; }); }},
      {"an allocation off the schedule's tiles",
       [](AllocationList& a) {
         a.push_back(Allocation{TensorId(8), 4, 0x1000, 0x10, 0, kOpenLifetime, AllocationKind::home()});
       }},
      {"every tile through update_each",
       [](AllocationList& a) {
         a.update_each([](Allocation& x) { x.tile = static_cast<std::uint16_t>((x.tile + 1) % 4); });
       }},
      {"size through update", [](AllocationList& a) { a.update(0, [](Allocation& x) { x.size = 0x800; }); }},
      {"largest tensor renumbered below the others",
       [](AllocationList& a) { a.update(3, [](Allocation& x) { x.tensor = TensorId(0); }); }},
      {"a tensor renumbered above the largest",
       [](AllocationList& a) { a.update(1, [](Allocation& x) { x.tensor = TensorId(70); }); }},
      {"every tensor through update_each",
       [](AllocationList& a) { a.update_each([](Allocation& x) { x.tensor = TensorId(10 - x.tensor.value); }); }},
      {"pop of the largest tensor", [](AllocationList& a) { a.pop_back(); }},
      {"splice of another list",
       [](AllocationList& a) {
         AllocationList other{Allocation{TensorId(30), 2, 0x1400, 0x10, 0, kOpenLifetime, AllocationKind::home()},
                              Allocation{TensorId(6), 1, 0x1400, 0x10, 2, 5, AllocationKind::home()}};
         a.append(std::move(other));
       }},
      {"lifetimes closed at several phases",
       [](AllocationList& a) {
         a.set_lifetime(0, 0, 2);
         a.set_lifetime(2, 1, 4);
         a.set_lifetime(3, 0, 1);
       }},
      {"a lifetime reaching further",
       [](AllocationList& a) {
         a.set_lifetime(1, 0, 3);
         a.push_back(Allocation{TensorId(6), 1, 0x1400, 0x10, 2, 5, AllocationKind::home()});
         a.set_lifetime(4, 2, kOpenLifetime);
       }},
      {"splice onto an emptied list",
       [](AllocationList& a) {
         a.clear();
         AllocationList other{Allocation{TensorId(2), 2, 0x1400, 0x10, 0, kOpenLifetime, AllocationKind::home()}};
         a.append(std::move(other));
       }},
      {"pop and append another",
       [](AllocationList& a) {
         a.pop_back();
         a.push_back(Allocation{TensorId(9), 0, 0x1400, 0x10, 0, kOpenLifetime, AllocationKind::home()});
       }},
      {"clear and refill",
       [](AllocationList& a) {
         a.clear();
         for (std::uint16_t i = 0; i < 5; ++i) {
           a.push_back(Allocation{TensorId(i), 3, 0x1100u + 0x10u * i, 0x10, 0, kOpenLifetime, AllocationKind::home()});
         }
       }},
      {"assignment of another list of the same length",
       [](AllocationList& a) {
         a = AllocationList{
             Allocation{TensorId(1), 0, 0x1F00, 0x10, 0, kOpenLifetime, AllocationKind::home()},
             Allocation{TensorId(2), 0, 0x1E00, 0x10, 0, kOpenLifetime, AllocationKind::home()},
             Allocation{TensorId(3), 0, 0x1D00, 0x10, 0, kOpenLifetime, AllocationKind::home()},
             Allocation{TensorId(4), 3, 0x1C00, 0x10, 0, kOpenLifetime, AllocationKind::home()},
         };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
    Schedule s = four_tiles();
    expect_caches_agree(s, policy);
    row.change(s.allocations);
    expect_caches_agree(s, policy);
    // A lifetime ending and the same one reopened while the caches are warm.
    const std::size_t last = s.allocations.size() - 1;
    const Allocation kept = s.allocations[last];
    s.allocations.set_lifetime(last, kept.live_from, kept.live_from + 1);
    expect_caches_agree(s, policy);
    s.allocations.set_lifetime(last, kept.live_from, kept.live_until);
    expect_caches_agree(s, policy);
    // Appending after the change extends the rebuilt state.
    s.allocations.push_back(Allocation{TensorId(20), 1, 0x1040, 0x10, 0, kOpenLifetime, AllocationKind::home()});
    expect_caches_agree(s, policy);
  }
}

TEST(AllocationList, RevisionsMoveOnlyForWhatTheCachesRead) {
  Schedule s = four_tiles();
  AllocationList& a = s.allocations;
  const auto tiles = a.tile_revision();
  const auto placement = a.placement_revision();

  a.push_back(Allocation{TensorId(5), 0, 0x1100, 0x10, 0, kOpenLifetime, AllocationKind::home()});
  a.set_lifetime(0, 3, 9);  // still live at some phase
  a.update(1, [](Allocation& x) { x.tensor = TensorId(40); });
  a.set_address(2, a[2].address);  // no change at all
  EXPECT_EQ(a.tile_revision(), tiles);
  EXPECT_EQ(a.placement_revision(), placement);

  a.set_address(2, 0x1800);
  EXPECT_EQ(a.tile_revision(), tiles);
  EXPECT_NE(a.placement_revision(), placement);

  const auto placement2 = a.placement_revision();
  a.set_tile(3, 0);
  EXPECT_NE(a.tile_revision(), tiles);
  EXPECT_NE(a.placement_revision(), placement2);
}

TEST(AllocationList, TensorAndLifetimeRevisionsMoveOnlyForWhatTheIndexesRead) {
  Schedule s = four_tiles();
  AllocationList& a = s.allocations;
  const auto tensors = a.tensor_revision();
  const auto lifetimes = a.lifetime_revision();
  const auto starts = a.start_revision();

  const auto earlier0 = a.earlier_revision();
  a.push_back(Allocation{TensorId(5), 0, 0x1100, 0x10, 0, 4, AllocationKind::home()});
  a.set_tile(1, 3);
  a.set_address(2, 0x1800);
  a.set_lifetime(4, 1, 4);  // starts later, ends as before
  EXPECT_EQ(a.earlier_revision(), earlier0);
  a.set_lifetime(0, 3, 9);  // ends earlier than before
  EXPECT_NE(a.earlier_revision(), earlier0);
  EXPECT_EQ(a.tensor_revision(), tensors);
  EXPECT_EQ(a.lifetime_revision(), lifetimes);
  EXPECT_NE(a.start_revision(), starts);

  const auto starts2 = a.start_revision();
  const auto earlier1 = a.earlier_revision();
  a.set_lifetime(0, 3, 10);
  EXPECT_EQ(a.tensor_revision(), tensors);
  EXPECT_NE(a.lifetime_revision(), lifetimes);
  EXPECT_EQ(a.start_revision(), starts2);
  EXPECT_EQ(a.earlier_revision(), earlier1);
  const auto earlier = a.earlier_revision();
  a.set_lifetime(4, 0, 4);  // starts earlier
  EXPECT_EQ(a.start_revision(), starts2);
  EXPECT_NE(a.earlier_revision(), earlier);

  const auto lifetimes2 = a.lifetime_revision();
  a.update(1, [](Allocation& x) { x.tensor = TensorId(40); });
  EXPECT_NE(a.tensor_revision(), tensors);
  EXPECT_EQ(a.lifetime_revision(), lifetimes2);
  EXPECT_EQ(a.start_revision(), starts2);

  const auto tensors2 = a.tensor_revision();
  const auto earlier2 = a.earlier_revision();
  a.pop_back();
  EXPECT_NE(a.earlier_revision(), earlier2);
  EXPECT_NE(a.tensor_revision(), tensors2);
  EXPECT_NE(a.lifetime_revision(), lifetimes2);
  EXPECT_NE(a.start_revision(), starts2);
}

TEST(AllocationList, CopiesStartNewRevisionsMovesKeepThem) {
  AllocationList a{Allocation{TensorId(1), 0, 0x1000, 0x10, 0, kOpenLifetime, AllocationKind::home()}};
  const auto tiles = a.tile_revision();
  const AllocationList copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_NE(copy.tile_revision(), tiles);
  AllocationList moved = std::move(a);
  EXPECT_EQ(moved.tile_revision(), tiles);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty and reusable
  EXPECT_NE(a.tile_revision(), tiles);
}

TEST(AllocationList, ReadsAsAVectorAndASpan) {
  Schedule s = four_tiles();
  const std::vector<Allocation>& items = s.allocations;
  const std::span<const Allocation> span = s.allocations;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(span.size(), 4u);
  EXPECT_EQ(&span[2], &s.allocations[2]);
  std::uint32_t sum = 0;
  for (const Allocation& a : s.allocations) sum += a.address;
  EXPECT_EQ(sum, 4 * 0x1000u + 0x10 * 6u);
}

TEST(AllocationList, RemembersTheLowestLifetimeExtendedSinceARevision) {
  AllocationList a;
  for (std::uint16_t i = 0; i < 5000; ++i)
    a.push_back(Allocation{TensorId(i), 0, 0x1000u, 0x10, 0, 2, AllocationKind::home()});
  const auto r0 = a.lifetime_revision();
  EXPECT_EQ(a.lowest_extended_since(r0), SIZE_MAX);
  a.set_lifetime(5, 0, 4);
  const auto r1 = a.lifetime_revision();
  a.set_lifetime(2, 0, 9);
  const auto r2 = a.lifetime_revision();
  a.set_lifetime(6, 0, 9);
  a.set_lifetime(7, 0, 1);  // ends earlier: no revision
  EXPECT_EQ(a.lowest_extended_since(r0), 2u);
  EXPECT_EQ(a.lowest_extended_since(r1), 2u);
  EXPECT_EQ(a.lowest_extended_since(r2), 6u);
  EXPECT_EQ(a.lowest_extended_since(a.lifetime_revision()), SIZE_MAX);

  // Thousands of extensions at rising indices: the oldest are forgotten, and
  // a revision from before them can no longer be answered but by 0.
  std::uint64_t late = 0;
  for (std::size_t i = 10; i < 5000; ++i) {
    if (i == 4900) late = a.lifetime_revision();
    a.set_lifetime(i, 0, 3);
  }
  EXPECT_EQ(a.lowest_extended_since(r2), 0u);
  EXPECT_EQ(a.lowest_extended_since(late), 4900u);
  const AllocationList moved = std::move(a);
  EXPECT_EQ(moved.lowest_extended_since(late), 4900u);

  AllocationList b = moved;  // a copy remembers nothing from before it
  EXPECT_EQ(b.lowest_extended_since(late), 0u);
  const auto before_each = b.lifetime_revision();
  b.update_each([](Allocation& x) { x.live_until += 1; });
  EXPECT_EQ(b.lowest_extended_since(before_each), 0u);
}

TEST(AllocationList, RemembersTheLifetimesMovedEarlierSinceARevision) {
  using Changes = std::vector<std::size_t>;
  const auto indices_since = [](const AllocationList& list, std::uint64_t revision) -> std::optional<Changes> {
    const auto changes = list.moved_earlier_since(revision);
    if (!changes) return std::nullopt;
    Changes indices;
    for (const auto& [made, index] : *changes) indices.push_back(index);
    return indices;
  };
  AllocationList a;
  for (std::uint16_t i = 0; i < 10; ++i)
    a.push_back(Allocation{TensorId(i), 0, 0x1000u, 0x10, 2, 9, AllocationKind::home()});
  const auto r0 = a.earlier_revision();
  EXPECT_EQ(indices_since(a, r0), Changes{});
  a.set_lifetime(5, 2, 4);  // ends earlier
  const auto r1 = a.earlier_revision();
  a.set_lifetime(3, 3, 12);  // starts later, ends later: not remembered
  a.set_lifetime(7, 0, 9);   // starts earlier
  a.set_lifetime(5, 2, 3);
  EXPECT_EQ(indices_since(a, r0), (Changes{5, 7, 5}));
  EXPECT_EQ(indices_since(a, r1), (Changes{7, 5}));
  EXPECT_EQ(indices_since(a, a.earlier_revision()), Changes{});

  // Thousands of changes: the oldest are forgotten, and a revision from
  // before them can no longer be answered.
  std::uint64_t late = 0;
  for (std::size_t until = 5000; until > 3; --until) {
    if (until == 10) late = a.earlier_revision();
    a.set_lifetime(9, 2, until);
  }
  EXPECT_EQ(indices_since(a, r1), std::nullopt);
  EXPECT_EQ(indices_since(a, late), Changes(7, 9));
  const AllocationList moved = std::move(a);
  EXPECT_EQ(indices_since(moved, late), Changes(7, 9));

  AllocationList b = moved;  // a copy remembers nothing from before it
  EXPECT_EQ(indices_since(b, late), std::nullopt);
  const auto before_each = b.earlier_revision();
  b.update_each([](Allocation& x) { x.live_until -= 1; });  // one change of the list, at no index
  EXPECT_NE(b.earlier_revision(), before_each);
  EXPECT_EQ(indices_since(b, before_each), std::nullopt);
  EXPECT_EQ(indices_since(b, b.earlier_revision()), Changes{});
}

TEST(AllocationList, LifetimesExtendedPastTheIndexThresholdAreFoundAgain) {
  Schedule s{.tile_count = 1};
  for (std::uint16_t i = 0; i < 6; ++i)
    s.allocations.push_back(Allocation{TensorId(i), 0, 0x1000u + 0x10u * i, 0x10, 0, 10, AllocationKind::home()});
  const auto scan = [&](std::size_t phase) {
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
      if (s.allocations[i].live_until > phase) live.push_back(i);
    }
    return live;
  };
  ASSERT_EQ(allocations_live_after(s, 4), scan(4));
  // Allocations 1 and 3 end by the threshold and leave the index.
  s.allocations.set_lifetime(1, 0, 2);
  s.allocations.set_lifetime(3, 0, 3);
  ASSERT_EQ(allocations_live_after(s, 4), (std::vector<std::size_t>{0, 2, 4, 5}));
  // Each extension, then an appended allocation, against a scan.
  const auto extend_and_check = [&](std::size_t index, std::size_t live_until, std::size_t phase) {
    s.allocations.set_lifetime(index, 0, live_until);
    EXPECT_EQ(allocations_live_after(s, phase), scan(phase));
    s.allocations.push_back(Allocation{TensorId(9), 0, 0x1100, 0x10, 0, phase + 1, AllocationKind::home()});
    EXPECT_EQ(allocations_live_after(s, phase), scan(phase));
  };
  extend_and_check(1, 4, 4);  // still ending by the threshold
  extend_and_check(3, 8, 5);
  extend_and_check(1, 7, 5);  // below the last one extended
  // Both end by a raised threshold; the higher one is extended again.
  s.allocations.set_lifetime(1, 0, 6);
  s.allocations.set_lifetime(3, 0, 4);
  ASSERT_EQ(allocations_live_after(s, 6), scan(6));
  extend_and_check(3, 9, 6);
}


TEST(AllocationList, OpenLifetimesClosedAfterTheIndexCountedThemStayInOrder) {
  // Open and closing lifetimes interleaved in the list, so that the index's
  // answers come from both kinds.
  Schedule s{.tile_count = 1};
  for (std::uint16_t i = 0; i < 8; ++i) {
    const std::size_t live_until = i % 2 == 0 ? kOpenLifetime : 4 + i;
    s.allocations.push_back(
        Allocation{TensorId(i), 0, 0x1000u + 0x10u * i, 0x10, 0, live_until, AllocationKind::home()});
  }
  const auto scan = [&](std::size_t phase) {
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < s.allocations.size(); ++i) {
      if (s.allocations[i].live_until > phase) live.push_back(i);
    }
    return live;
  };
  const auto open_scan = [&] { return scan(kOpenLifetime - 1); };
  // Each row closes open lifetimes while the index is warm at `warm`, then
  // asks about the phases in turn (raising the threshold, never lowering it).
  struct Row {
    std::size_t warm;
    std::vector<std::pair<std::size_t, std::size_t>> closed;  // allocation, phase its lifetime ends at
    std::vector<std::size_t> phases;
  };
  const Row rows[] = {
      {2, {{0, 1}}, {2, 3}},                     // ends by the threshold
      {2, {{2, 9}}, {2, 8, 9, 10}},              // ends after it, between closing ones
      {3, {{6, 20}, {0, 5}, {4, 3}}, {3, 4, 6, 19, 20}},
      {0, {{0, 7}, {2, 7}, {4, 7}, {6, 7}}, {1, 6, 7}},  // no open lifetime left
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "warm at " << row.warm << ", " << row.closed.size() << " closed");
    const AllocationList kept = s.allocations;
    ASSERT_EQ(allocations_live_after(s, row.warm), scan(row.warm));
    ASSERT_EQ(allocations_with_open_lifetime(s), open_scan());
    for (const auto& [index, until] : row.closed) s.allocations.set_lifetime(index, 0, until);
    for (std::size_t phase : row.phases) {
      SCOPED_TRACE(testing::Message() << "phase " << phase);
      EXPECT_EQ(allocations_with_open_lifetime(s), open_scan());
      EXPECT_EQ(allocations_live_after(s, phase), scan(phase));
      s.allocations.push_back(
          Allocation{TensorId(30), 0, 0x1400, 0x10, phase, phase % 2 == 0 ? kOpenLifetime : phase + 2,
                     AllocationKind::home()});
      EXPECT_EQ(allocations_live_after(s, phase), scan(phase));
    }
    s.allocations = kept;
  }
}

}  // namespace
}  // namespace vrk_compiler
