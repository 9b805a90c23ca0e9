// Allocation ranges grouped by tile over lists longer than one block of the
// parallel grouping, each tile's sorted and merged, and the first failing
// allocation in schedule order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/package_stages.hpp"
#include "../src/support.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using vrk_testing::ErrorIs;

vrk_compiler::Allocation ranges_allocation(std::size_t i, std::uint16_t tile, std::uint32_t address,
                                           std::uint32_t size) {
  return {.tensor = vrk_compiler::TensorId(i),
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 0,
          .live_until = 1,
          .kind = vrk_compiler::AllocationKind::home()};
}

TEST(AllocationRangesTest, EachTileSortedAndMergedAcrossBlocks) {
  std::vector<vrk_compiler::Allocation> allocations;
  std::vector<std::vector<AddressRange>> expected(5);
  for (std::size_t i = 0; i < 150000; ++i) {
    // Tile 3 stays empty; addresses fall as well as rise within a tile.
    const auto tile = static_cast<std::uint16_t>(i * 7 % 11 % 3 == 0 ? 4 : i % 3);
    const auto address = static_cast<std::uint32_t>((i * 2654435761u) % 0x80000);
    allocations.push_back(ranges_allocation(i, tile, address, static_cast<std::uint32_t>(i % 5)));
    expected[tile].emplace_back(address, address + i % 5);
  }
  for (auto& tile : expected) tile = packaging_detail::sort_and_merge(std::move(tile));
  const auto ranges = packaging_detail::allocation_ranges_by_tile(allocations, 5);
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*ranges, expected);
  // Touching ranges join; an empty range stays apart unless a range reaches
  // it; ranges that nest or repeat leave their union.
  const std::vector<vrk_compiler::Allocation> few = {
      ranges_allocation(0, 0, 0x300, 0x10), ranges_allocation(1, 0, 0x100, 0x100), ranges_allocation(2, 0, 0x200, 0x10),
      ranges_allocation(3, 0, 0x280, 0),    ranges_allocation(4, 0, 0x140, 0x10),  ranges_allocation(5, 0, 0x300, 0x8),
      ranges_allocation(6, 0, 0x210, 0),    ranges_allocation(7, 1, 0x400, 0)};
  EXPECT_EQ(packaging_detail::allocation_ranges_by_tile(few, 2).value(),
            (std::vector<std::vector<AddressRange>>{{{0x100, 0x210}, {0x280, 0x280}, {0x300, 0x310}}, {{0x400, 0x400}}}));
  EXPECT_EQ(packaging_detail::allocation_ranges_by_tile({}, 2).value(), std::vector<std::vector<AddressRange>>(2));
}

TEST(AllocationRangesTest, RepeatedRangesMergeAsTheyAre) {
  // Tiles that reuse a few ranges many times, as a schedule's buffers do:
  // the union is that of every allocation, the empty ranges and the range
  // at the top of the address space included.
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cycle;  // address and size, repeated in turn
    std::size_t repeats;
    std::vector<AddressRange> expected;
  };
  const std::vector<Row> rows = {
      {"three ranges, one touching another", {{0x2000, 0x100}, {0x1000, 0x80}, {0x2100, 0x40}}, 100,
       {{0x1000, 0x1080}, {0x2000, 0x2140}}},
      {"empty ranges apart and inside", {{0x800, 0}, {0x1000, 0x40}, {0x1020, 0}, {0x3000, 0x10}}, 40,
       {{0x800, 0x800}, {0x1000, 0x1040}, {0x3000, 0x3010}}},
      {"the top of the address space", {{0xFFFFFFFF, 0}, {0xFFFFFFF0, 0xF}, {0x10, 0x10}}, 50,
       {{0x10, 0x20}, {0xFFFFFFF0, 0xFFFFFFFF}}},
      {"only the empty range at the top", {{0xFFFFFFFF, 0}}, 70, {{0xFFFFFFFF, 0xFFFFFFFF}}},
      {"one of each, below the repeat count that counts", {{0x40, 0x40}, {0x0, 0x40}}, 1, {{0x0, 0x80}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<vrk_compiler::Allocation> allocations;
    std::vector<AddressRange> all;
    for (std::size_t r = 0; r < row.repeats; ++r)
      for (const auto& [address, size] : row.cycle) {
        allocations.push_back(ranges_allocation(allocations.size(), 1, address, size));
        all.emplace_back(address, address + size);
      }
    const auto ranges = packaging_detail::allocation_ranges_by_tile(allocations, 2);
    ASSERT_TRUE(ranges.has_value());
    EXPECT_EQ((*ranges)[1], row.expected);
    EXPECT_EQ((*ranges)[1], packaging_detail::sort_and_merge(all));
    EXPECT_TRUE((*ranges)[0].empty());
  }
}

TEST(AllocationRangesTest, FirstFailureInScheduleOrder) {
  struct Row {
    const char* name;
    std::size_t tile_failure;
    std::size_t overflow;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"tile first, in a later block", 140000, 149999, "allocation tile exceeds schedule tile count"},
      {"overflow first, in an earlier block", 140000, 70000, "allocation address overflow"},
      {"both in one block", 3, 2, "allocation address overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<vrk_compiler::Allocation> allocations(150000, ranges_allocation(0, 1, 0x1000, 0x10));
    allocations[row.tile_failure].tile = 2;
    allocations[row.overflow].address = 0xFFFFFFF8u;
    const auto ranges = packaging_detail::allocation_ranges_by_tile(allocations, 2);
    ASSERT_FALSE(ranges.has_value());
    EXPECT_THAT(ranges, ErrorIs(row.message));
  }
}

}  // namespace
}  // namespace vrk_runtime
