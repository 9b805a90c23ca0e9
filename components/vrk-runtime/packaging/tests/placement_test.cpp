/*
 * Tests the placers of one tile's memory against golden addresses or exact failure texts.
 * Executable placement works in 0x4000-byte granules between the runtime end and the code limit
 * 0x80000, and drops every granule that an allocation or extra range touches. Data placement is
 * byte-exact at a given alignment and, in these rows, reaches up to 0xE8000. The gap packer places
 * objects best fit, largest first, at 8-aligned starts. The order test requires every placer to
 * give the same result whatever order the allocations arrive in, and the last test covers the host
 * runtime slot in the exchange window.
 */
#include "vrk_runtime/packaging/static_placement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using Ranges = std::vector<AddressRange>;

using codegen_testing::error_text;

// Each row gives allocations, the runtime (plan) end and extra ranges, and expects the free
// executable regions. For example, plan end 0x5A000 rounds up to the granule boundary 0x5C000, so
// the region runs from there to 0x80000.
TEST(ExecutableRegionsTest, GoldenRegions) {
  struct Row {
    const char* name;
    Ranges allocations;
    std::uint32_t runtime_end;
    Ranges additional;
    Ranges expected;
  };
  // In "a small allocation takes its granule", [0x60010, 0x60020) widens to [0x60000, 0x64000) and
  // splits the region in two. In "touching granules merge", the end 0x60001 widens to 0x64000, so
  // the whole of 0x58000..0x64000 is taken.
  const std::vector<Row> rows = {
      // The plan region [0x58000, 0x5A000) takes its whole granule.
      {"plan end 0x2000 above the plan base", {}, 0x5A000, {}, {{0x5C000, 0x80000}}},
      {"no plans", {}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"a small allocation takes its granule", {{0x60010, 0x60020}}, 0x5A000, {}, {{0x5C000, 0x60000}, {0x64000, 0x80000}}},
      {"additional ranges count like allocations", {}, 0x58000, {{0x7C000, 0x7C004}}, {{0x58000, 0x7C000}}},
      // Allocations above the code limit and in the interleaved range change nothing.
      {"data above 0x80000", {{0x80000, 0x88000}, {0x90000, 0xE8000}}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"touching granules merge", {{0x58000, 0x5C000}, {0x5C000, 0x60001}}, 0x58000, {}, {{0x64000, 0x80000}}},
      {"nothing free", {{0x58000, 0x80000}}, 0x58000, {}, {}},
      // An end at the top of the address space cannot wrap when widened.
      {"allocation reaching 2^32 - 1", {{0x7FFF0, 0xFFFFFFFF}}, 0x58000, {}, {{0x58000, 0x7C000}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole vector is compared, so the order and merging of the regions matter as well as
    // their bounds.
    EXPECT_EQ(executable_regions_for_tile(row.allocations, row.runtime_end, row.additional), row.expected);
  }
}

// The request is rounded up to whole granules and placed at the start of the lowest region large
// enough to hold it.
TEST(ExecutableRegionsTest, BaseIsTheFirstRegionThatFits) {
  // Regions (0x58000, 0x60000) of 0x8000 bytes and (0x70000, 0x74000) of 0x4000.
  const Ranges allocations = {{0x60000, 0x70000}, {0x74000, 0x80000}};
  // 0x4001 rounds up to 0x8000, which exactly fills the first region.
  EXPECT_EQ(executable_region_base_for_tile(allocations, 7, 0x58000, 0x4001, {}), Result<std::uint32_t>(0x58000));
  EXPECT_EQ(executable_region_base_for_tile(allocations, 7, 0x58000, 0x8000, {}), Result<std::uint32_t>(0x58000));
  // Taking the first granule through the extra ranges leaves (0x5C000, 0x60000), so a one-granule
  // request moves there.
  const Ranges first_taken = {{0x58000, 0x5C000}};
  EXPECT_EQ(executable_region_base_for_tile(allocations, 7, 0x58000, 0x4000, first_taken),
            Result<std::uint32_t>(0x5C000));
  // Two 0x4000-byte regions are left: 0x4001 bytes take two granules.
  EXPECT_EQ(error_text(executable_region_base_for_tile(allocations, 7, 0x58000, 0x4001, first_taken)),
            "no tile 7 tile-memory interval can hold 32768 bytes of executable code: 32768 executable bytes free, "
            "16384-byte largest gap");
}

// The failure text reports the rounded size, the total free executable bytes and the largest
// region: here 0x8000 + 0x4000 = 49152 free and 32768 largest. A tile of std::nullopt words the
// message as a common interval instead of naming a tile.
TEST(ExecutableRegionsTest, NoRegionMessages) {
  // Free regions of 0x8000 and 0x4000 bytes: 0x10000 = 65536 bytes fit neither.
  const Ranges allocations = {{0x60000, 0x70000}, {0x74000, 0x80000}};
  EXPECT_EQ(error_text(executable_region_base_for_tile(allocations, 7, 0x58000, 0x10000, {})),
            "no tile 7 tile-memory interval can hold 65536 bytes of executable code: 49152 executable bytes free, "
            "32768-byte largest gap");
  // The size is rounded up to a granule before it is reported.
  EXPECT_EQ(error_text(executable_region_base_for_tile(allocations, std::nullopt, 0x58000, 0xC001, {})),
            "no common tile-memory interval can hold 65536 bytes of executable code: 49152 executable bytes free, "
            "32768-byte largest gap");
  // Everything from 0x58000 to the code limit is taken, so even a 4-byte request, reported as one
  // 16384-byte granule, finds nothing.
  EXPECT_EQ(error_text(executable_region_base_for_tile({{{0x58000, 0x80000}}}, 2, 0x58000, 4, {})),
            "no tile 2 tile-memory interval can hold 16384 bytes of executable code: 0 executable bytes free, "
            "0-byte largest gap");
}

// The program is reserved first. The support image is then placed with the program's range counted
// as taken, so the two never share a granule.
TEST(ReservationTest, ProgramThenSupportImage) {
  // Plan end 0x5A000, allocation [0x60010, 0x60020): regions (0x5C000,
  // 0x60000) and (0x64000, 0x80000).
  const Ranges allocations = {{0x60010, 0x60020}};
  const auto program = reserve_program(allocations, 3, 0x5A000, 0x2000);
  ASSERT_TRUE(program.has_value()) << error_text(program);
  EXPECT_EQ(*program, (AddressRange{0x5C000, 0x60000}));
  // Passing *program as a taken range pushes the 0x1000-byte image past (0x5C000, 0x60000) into
  // the next region, where it again reserves a whole granule.
  const auto support = reserve_support_image(allocations, 3, 0x5A000, 0x1000, *program);
  ASSERT_TRUE(support.has_value()) << error_text(support);
  EXPECT_EQ(*support, (AddressRange{0x64000, 0x68000}));

  // A program that does not fill its granule still reserves all of it.
  EXPECT_EQ(reserve_program(allocations, 3, 0x5A000, 0x4004), Result<AddressRange>(AddressRange{0x64000, 0x6C000}));
  // A size of 2^32 does not fit a 32-bit size, and the failure carries the conversion error's own
  // text.
  EXPECT_EQ(error_text(reserve_support_image(allocations, 3, 0x5A000, std::size_t{1} << 32, *program)),
            "out of range integral type conversion attempted");
  // After the program only (0x64000, 0x80000) is free: 0x1C000 = 114688 bytes, which is short of
  // 0x20000.
  EXPECT_EQ(error_text(reserve_support_image(allocations, 3, 0x5A000, 0x20000, *program)),
            "no tile 3 tile-memory interval can hold 131072 bytes of executable code: 114688 executable bytes free, "
            "114688-byte largest gap");
}

// Data placement is first fit by address at the requested alignment, without granules. Allocations
// and extra ranges block exactly their bytes. In these rows nothing below 0x4C018 is used, nor
// anything from 0x50000 up to the runtime end.
TEST(DataRegionTest, FirstFit) {
  struct Row {
    const char* name;
    Ranges allocations;
    std::uint32_t runtime_end;
    std::uint32_t size;
    std::uint32_t alignment;
    Ranges additional;
    std::string expected;  // an address in hexadecimal, or the failure text
  };
  // In "too large for the low gap", the gap 0x4C018..0x50000 holds only 0x3FE8 bytes, so the block
  // starts at the runtime end 0x58100 itself, not at a granule boundary. In "exact fit", the block
  // ends at 0xE8000, the memory end.
  const std::vector<Row> rows = {
      {"first byte after the reserved head", {}, 0x58000, 16, 4, {}, "0x4c018"},
      {"alignment moves past the head", {}, 0x58000, 16, 64, {}, "0x4c040"},
      {"too large for the low gap", {}, 0x58100, 0x4000, 4, {}, "0x58100"},
      {"interleaved memory is open", {{0x58000, 0x80000}, {0x88000, 0xE8000}}, 0x58000, 0x4000, 4,
       {{0x4C000, 0x50000}}, "0x80000"},
      {"exact fit against the memory end", {{0x4C000, 0xE7FF0}}, 0x58000, 16, 16, {}, "0xe7ff0"},
      {"size 0", {}, 0x58000, 0, 4, {}, "data region size must be nonzero and alignment must be a power of two"},
      {"alignment 12", {}, 0x58000, 16, 12, {}, "data region size must be nonzero and alignment must be a power of two"},
      // Gaps: 0x4C018..0x50000 (16360) and 0xE7FF0..0xE8000 (16) after the
      // allocation [0x58000, 0xE7FF0).
      {"nothing fits", {{0x58000, 0xE7FF0}}, 0x58000, 0x5000, 8, {},
       "no tile-memory interval can hold 20480 bytes of static data on tile 9: 16376 free bytes, 16360-byte largest gap"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tile 9 shows up only in the failure text.
    const auto base = data_region_base_for_tile(row.allocations, 9, row.runtime_end, row.size, row.alignment,
                                                row.additional);
    // Success and failure are compared as one string, so a wrong address and a wrong message fail
    // the same check.
    EXPECT_EQ(base ? fmt::format("0x{:x}", *base) : base.error().message(), row.expected);
  }
}

// Packaging hands the placers each tile's allocation ranges sorted, which
// they merge with their own ranges instead of sorting everything again; any
// other order must place everything at the same addresses.
TEST(PlacementOrderTest, AllocationOrderChangesNoPlacement) {
  struct Row {
    const char* name;
    Ranges allocations;  // as given, not sorted
  };
  const std::vector<Row> rows = {
      {"none", {}},
      {"scattered", {{0x70000, 0x70100}, {0x4C100, 0x4C200}, {0x60010, 0x60020}, {0x90000, 0xA0000}}},
      // Both round to the granule at 0x60000 with different ends.
      {"one granule, ends out of order", {{0x60010, 0x61000}, {0x60000, 0x66000}, {0x6C000, 0x6C004}}},
      {"overlapping and repeated", {{0x5A000, 0x5B000}, {0x59000, 0x5C000}, {0x5A000, 0x5B000}, {0x5A000, 0x5A800}}},
      {"equal starts", {{0x62000, 0x63000}, {0x62000, 0x62010}, {0x62000, 0x7F000}}},
      {"past the memory end", {{0xE7000, 0xF0000}, {0x4C018, 0x4C020}, {0xFFFF0000, 0xFFFFFFFF}}},
  };
  // The extra ranges and objects stay the same across rows, so only the allocation order varies.
  // The objects are source ranges of 0x80, 0x8 and 0x1000 bytes.
  const Ranges additional = {{0x78000, 0x78400}, {0x5E000, 0x5E008}};
  const Ranges objects = {{0x100, 0x180}, {0x200, 0x208}, {0x300, 0x1300}};
  // Builds a transcript of every placer's result, with failures recorded by their text, so any
  // difference in a region, address, relocation or message shows up.
  const auto placements = [&](const Ranges& allocations) {
    std::vector<std::string> out;
    const auto regions = executable_regions_for_tile(allocations, 0x58800, additional);
    for (const auto& [start, end] : regions) out.push_back(fmt::format("region 0x{:x}..0x{:x}", start, end));
    // The sizes run from 4 bytes to 0x40000. The largest exceeds the whole code span
    // 0x58000..0x80000 of 0x28000 bytes, so the code request fails.
    for (const std::uint32_t size : {4u, 0x100u, 0x3000u, 0x40000u}) {
      const auto data = data_region_base_for_tile(allocations, 5, 0x58800, size, 16, additional);
      out.push_back(data ? fmt::format("data 0x{:x}", *data) : data.error().message());
      const auto code = executable_region_base_for_tile(allocations, 5, 0x58800, size, additional);
      out.push_back(code ? fmt::format("code 0x{:x}", *code) : code.error().message());
    }
    // Data objects are packed both without and with the interleaved range open.
    for (const bool interleaved : {false, true}) {
      const auto packed = pack_data_objects_for_tile(allocations, 5, 0x58800, objects, interleaved, additional);
      if (!packed) {
        out.push_back(packed.error().message());
        continue;
      }
      for (const auto& [from, to] : packed->relocations) out.push_back(fmt::format("0x{:x} -> 0x{:x}", from, to));
    }
    // Executable packing runs with no program tail offered.
    const auto executable = pack_executable_objects_for_tile(allocations, 5, 0x58800, objects, additional, {});
    if (!executable) {
      out.push_back(executable.error().message());
    } else {
      for (const auto& [from, to] : executable->relocations) out.push_back(fmt::format("0x{:x} => 0x{:x}", from, to));
    }
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ranges sorted = row.allocations;
    std::ranges::sort(sorted);
    const Ranges reversed(sorted.rbegin(), sorted.rend());
    // The order given in the row is the reference, and the sorted and reversed copies must produce
    // the same transcript.
    const std::vector<std::string> expected = placements(row.allocations);
    EXPECT_EQ(placements(sorted), expected);
    EXPECT_EQ(placements(reversed), expected);
  }
}

// Each object, largest first, goes into the gap that leaves the fewest bytes over, at an 8-aligned
// start. The result holds the source-to-destination relocations and the merged occupied ranges.
TEST(GapPackerTest, BestFitLargestFirst) {
  struct Row {
    const char* name;
    Ranges objects;
    Ranges gaps;
    Relocations relocations;
    Ranges occupied;
  };
  // In the first row, the 0x100-byte gap would leave 0xE8 bytes over, while the 24-byte gap leaves
  // none.
  const std::vector<Row> rows = {
      {"a 24-byte object takes the 24-byte gap over a larger earlier one",
       {{0x100, 0x118}},
       {{0x60000, 0x60100}, {0x70000, 0x70018}},
       {{0x100, 0x70000}},
       {{0x70000, 0x70018}}},
      {"equal leftovers: the earlier gap wins",
       {{0x100, 0x110}},
       {{0x60000, 0x60020}, {0x70000, 0x70020}},
       {{0x100, 0x60000}},
       {{0x60000, 0x60010}}},
      // 0x60004 rounds up to 0x60008; the next object starts after the first.
      {"starts are 8-aligned and padding is not reused",
       {{0x200, 0x208}, {0x100, 0x10C}},
       {{0x60004, 0x60100}},
       {{0x100, 0x60008}, {0x200, 0x60018}},
       {{0x60008, 0x60014}, {0x60018, 0x60020}}},
      // Largest first: the 16-byte object takes the 16-byte gap, the 8-byte
      // one the other; in list order both would have gone to the first gap.
      {"largest object first",
       {{0x100, 0x108}, {0x200, 0x210}},
       {{0x60000, 0x60018}, {0x70000, 0x70010}},
       {{0x100, 0x60000}, {0x200, 0x70000}},
       {{0x60000, 0x60008}, {0x70000, 0x70010}}},
      {"adjacent placements merge",
       {{0x100, 0x108}, {0x200, 0x208}},
       {{0x60000, 0x60010}},
       {{0x100, 0x60000}, {0x200, 0x60008}},
       {{0x60000, 0x60010}}},
      {"no objects", {}, {{0x60000, 0x60010}}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The tile number and the object kind appear only in failure texts.
    const auto packed = pack_objects_in_gaps(4, row.objects, row.gaps, "static data");
    ASSERT_TRUE(packed.has_value()) << error_text(packed);
    EXPECT_EQ(packed->relocations, row.relocations);
    EXPECT_EQ(packed->occupied, row.occupied);
  }
}

// Objects of equal size keep their input order, so 0x300, listed first, gets 0x60000.
TEST(GapPackerTest, EqualSizesKeepTheirOrder) {
  const Ranges objects = {{0x300, 0x308}, {0x100, 0x108}, {0x200, 0x208}};
  const auto packed = pack_objects_in_gaps(4, objects, {{0x60000, 0x60100}}, "static data");
  ASSERT_TRUE(packed.has_value()) << error_text(packed);
  EXPECT_EQ(packed->relocations, (Relocations{{0x300, 0x60000}, {0x100, 0x60008}, {0x200, 0x60010}}));
}

TEST(GapPackerTest, Failures) {
  // The 32-byte object fills the first gap; the free bytes counted are those
  // left when the 24-byte one fails.
  EXPECT_EQ(error_text(pack_objects_in_gaps(4, {{{0, 0x18}, {0x100, 0x120}}}, {{0x60000, 0x60020}, {0x70000, 0x70010}},
                                            "static executable")),
            "no tile-memory gap can hold a 24-byte static executable object on tile 4: 16 free bytes, "
            "16-byte largest gap");
  // An object whose end lies below its start has a negative size, and the conversion fails with
  // its own text.
  EXPECT_EQ(error_text(pack_objects_in_gaps(4, {{{0x10, 0x8}}}, {{0x60000, 0x60018}}, "static data")),
            "out of range integral type conversion attempted");
  // No gap at all.
  EXPECT_EQ(error_text(pack_objects_in_gaps(1, {{{0, 8}}}, {}, "static data")),
            "no tile-memory gap can hold a 8-byte static data object on tile 1: 0 free bytes, 0-byte largest gap");
}

// The tile's data packer uses the interleaved range [0x80000, 0x88000) only when its flag is true.
TEST(DataPackerTest, InterleavedOnlyWhenAllowed) {
  // Everything but the interleaved range is taken.
  const Ranges allocations = {{0x4C018, 0x50000}, {0x58000, 0x80000}, {0x88000, 0xE8000}};
  const Ranges objects = {{0x100, 0x140}};
  EXPECT_EQ(error_text(pack_data_objects_for_tile(allocations, 3, 0x58000, objects, false, {})),
            "no tile-memory gap can hold a 64-byte static data object on tile 3: 0 free bytes, 0-byte largest gap");
  const auto packed = pack_data_objects_for_tile(allocations, 3, 0x58000, objects, true, {});
  ASSERT_TRUE(packed.has_value()) << error_text(packed);
  EXPECT_EQ(packed->relocations, (Relocations{{0x100, 0x80000}}));
}

TEST(DataPackerTest, GapsBetweenReservedRanges) {
  // Gaps: (0x4C018, 0x50000), (0x58100, 0x60000) after the plan end, and
  // (0x60008, 0x80000) after an allocation ending unaligned at 0x60004.
  const Ranges allocations = {{0x60000, 0x60004}, {0x88000, 0xE8000}};
  // The sizes are 0x7EF8 and 0x3FE8. The larger is placed first and fits best in the 0x7F00-byte
  // gap at 0x58100, leaving 8 bytes over; the smaller then exactly fills the 0x3FE8-byte low gap.
  const Ranges objects = {{0x10, 0x10 + 0x7EF8}, {0x20, 0x20 + 0x3FE8}};
  // With the flag false and [0x88000, 0xE8000) allocated, nothing above 0x80000 is open.
  const auto packed = pack_data_objects_for_tile(allocations, 3, 0x58100, objects, false, {});
  ASSERT_TRUE(packed.has_value()) << error_text(packed);
  EXPECT_EQ(packed->relocations, (Relocations{{0x10, 0x58100}, {0x20, 0x4C018}}));
}

TEST(ExecutablePackerTest, ProgramTailAndGranules) {
  // Regions: (0x5C000, 0x80000) beside the reserved program [0x58000,
  // 0x5C000); the tail (0x58800, 0x5C000) leaves less over.
  const Ranges objects = {{0x58040, 0x5804C}, {0x58050, 0x58070}};
  const Ranges reserved = {{0x58000, 0x5C000}};
  const Ranges tail = {{0x58800, 0x5C000}};
  // The reserved range is counted as taken, and the tail is a free part of it offered back to
  // small objects.
  const auto packed = pack_executable_objects_for_tile({}, 2, 0x58000, objects, reserved, tail);
  ASSERT_TRUE(packed.has_value()) << error_text(packed);
  // Largest first, the 32-byte object takes 0x58800 and the 12-byte one follows at 0x58820. The
  // tail is chosen because it leaves fewer bytes over than the 0x24000-byte region above 0x5C000.
  EXPECT_EQ(packed->relocations, (Relocations{{0x58040, 0x58820}, {0x58050, 0x58800}}));
  EXPECT_EQ(packed->occupied, (Ranges{{0x58800, 0x5882C}}));
  // The elements list each granule the placed code touches, which here is only the program's
  // granule.
  EXPECT_EQ(packed->elements, (Ranges{{0x58000, 0x5C000}}));

  // Code around an allocation: the large object takes the region above it,
  // the small one the offered range; each gives its own granule element.
  const Ranges big = {{0x100, 0x100 + 0x4000}, {0x10, 0x18}};
  const Ranges allocations = {{0x5C000, 0x64000}};
  // The 8-byte tail holds the small object exactly, and the 0x4000-byte object fits only above the
  // allocation, at 0x64000.
  const auto spread = pack_executable_objects_for_tile(allocations, 2, 0x58000, big, reserved,
                                                       {{{0x58800, 0x58808}}});
  ASSERT_TRUE(spread.has_value()) << error_text(spread);
  EXPECT_EQ(spread->relocations, (Relocations{{0x10, 0x58800}, {0x100, 0x64000}}));
  EXPECT_EQ(spread->elements, (Ranges{{0x58000, 0x5C000}, {0x64000, 0x68000}}));
}

// Builds one schedule allocation on a logical tile, live from 0 to 4, with the given address, size
// and kind.
vrk_compiler::Allocation allocation(std::uint16_t logical, std::uint32_t address, std::uint32_t size,
                                    vrk_compiler::AllocationKind kind) {
  vrk_compiler::Allocation out;
  out.tile = logical;
  out.address = address;
  out.size = size;
  out.live_from = 0;
  out.live_until = 4;
  out.kind = kind;
  return out;
}

// The slot for host runtime data starts at 0x50180 by default and can hold up to 0x3E80 bytes, to
// 0x54000. Only Home allocations on the listed tiles and the reserved ranges move it. In these
// rows the moved start lands on the next 0x20 boundary: 0x50190 gives 0x501A0, and 0x501C4 gives
// 0x501E0.
TEST(LowRuntimeRangeTest, HomeAllocationsOnListedTilesMoveTheSlot) {
  using vrk_compiler::AllocationKind;
  // The listed set holds physical tiles while allocations name logical ones, so logical tile 5 is
  // mapped to make its Home allocation count.
  const std::uint16_t physical = vrk_exchange::k710_logical_to_physical(5);
  const std::set<std::uint16_t> tiles = {physical};
  struct Row {
    const char* name;
    std::vector<vrk_compiler::Allocation> allocations;
    std::uint32_t size;
    Ranges reserved;
    std::string expected;
  };
  // In "allocation off the card", logical tile 1472 equals the tile count, and the call fails
  // instead of ignoring it. In "end overflows", 0x50180 + 0xFFFFFFF0 passes 2^32.
  const std::vector<Row> rows = {
      {"empty schedule", {}, 0x1000, {}, "0x50180"},
      {"Home allocation on a listed tile", {allocation(5, 0x50180, 0x10, AllocationKind::home())}, 0x1000, {},
       "0x501a0"},
      {"alias allocation", {allocation(5, 0x50180, 0x10, AllocationKind::home_alias(vrk_compiler::TensorId(1)))},
       0x1000, {}, "0x50180"},
      {"staging allocation", {allocation(5, 0x50180, 0x10, AllocationKind::exchange_staging(1))}, 0x1000, {},
       "0x50180"},
      {"Home allocation on another tile", {allocation(6, 0x50180, 0x10, AllocationKind::home())}, 0x1000, {},
       "0x50180"},
      {"reserved range", {}, 0x20, {{0x50190, 0x501C4}}, "0x501e0"},
      {"exactly to the window end", {}, 0x3E80, {}, "0x50180"},
      {"larger than the slot", {}, 0x3E81, {}, "no exchange-window range is available for host runtime data"},
      {"allocation off the card", {allocation(1472, 0x60000, 0x10, AllocationKind::home())}, 0x20, {},
       "no exchange-window range is available for host runtime data"},
      {"end overflows", {}, 0xFFFFFFF0, {}, "low runtime allocation overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_compiler::Schedule schedule;
    schedule.tile_count = 1472;
    for (const auto& a : row.allocations) schedule.allocations.push_back(a);
    const auto slot = allocate_low_runtime_range(schedule, row.size, tiles, row.reserved);
    EXPECT_EQ(slot ? fmt::format("0x{:x}", *slot) : slot.error().message(), row.expected);
  }
}

}  // namespace
}  // namespace vrk_runtime
