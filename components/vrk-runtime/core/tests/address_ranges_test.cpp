/*
 * Tests the rounding helpers, the half-open overlap rule and allocation_range's overflow check,
 * and that rounding which cannot be done ends the process.
 */
#include "vrk_runtime/address_ranges.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using vrk_testing::ErrorIs;

TEST(AddressRangesTest, RoundingAndRanges) {
  EXPECT_EQ(align_up(0x58001u, 8), 0x58008u);
  EXPECT_EQ(align_up(0x58008u, 8), 0x58008u);
  // 0x5BFFF lies just under the boundary 0x5C000, so it drops to 0x58000; an exact multiple stays
  // where it is.
  EXPECT_EQ(align_down(0x5BFFFu, 0x4000), 0x58000u);
  EXPECT_EQ(align_down(0x5C000u, 0x4000), 0x5C000u);
  EXPECT_TRUE(ranges_overlap(0x100, 0x200, 0x1FF, 0x300));
  EXPECT_FALSE(ranges_overlap(0x100, 0x200, 0x200, 0x300));  // touching
  EXPECT_FALSE(ranges_overlap(0x200, 0x300, 0x100, 0x200));
  EXPECT_TRUE(ranges_overlap(0x100, 0x300, 0x180, 0x190));
}

TEST(AddressRangesTest, AllocationRange) {
  vrk_compiler::Allocation allocation;
  allocation.address = 0x60010;
  allocation.size = 0x10;
  EXPECT_EQ(allocation_range(allocation).value(), (std::pair<std::uint32_t, std::uint32_t>{0x60010, 0x60020}));
  allocation.address = 0xFFFFFFF0;
  allocation.size = 0x10;
  EXPECT_THAT(allocation_range(allocation), ErrorIs("allocation address overflow"));
  // 0xFFFFFFF0 + 0xF is 0xFFFFFFFF, the largest end that fits, one byte short of the overflow
  // above.
  allocation.size = 0xF;
  EXPECT_EQ(allocation_range(allocation).value().second, 0xFFFFFFFFu);
}

TEST(AddressRangesDeathTest, AlignUpPastThirtyTwoBitsEndsTheProcess) {
  // 0xFFFFFFF9 would round up to 0x100000000, one past 32 bits; 12 is not a power of two.
  EXPECT_EXIT(align_up(0xFFFFFFF9, 8), testing::ExitedWithCode(101), "assertion failed");
  EXPECT_EXIT(align_down(0x100u, 12), testing::ExitedWithCode(101), "assertion failed");
}

}  // namespace
}  // namespace vrk_runtime
