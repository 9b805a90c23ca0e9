#include <gtest/gtest.h>

#include <vector>

#include "vrk_compiler/rowwise/row_shard.hpp"

namespace vrk_compiler::rowwise {
namespace {

TEST(RowShardLayout, A16ElementOffsets) {
  // 32 R floor(c / 16) + 32 r + 2 (c mod 16) = 320 + 96 + 2.
  EXPECT_EQ(a16_element_offset(10, 3, 17), 418u);
  // An A16 block of 8 rows at column 64 starts 2 x 8 x 64 bytes into an 8-row shard.
  EXPECT_EQ(a16_element_offset(8, 0, 64), 1024u);
  EXPECT_EQ(a16_element_offset(8, 7, 15), 7u * 32 + 30);
}

TEST(RowShardLayout, C16PanelRowsHoldTheColumnPairsInterleaved) {
  const std::vector<int> stored = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint16_t position = 0; position < 16; ++position) {
    SCOPED_TRACE(position);
    EXPECT_EQ(kC16PanelColumnOrder[position], stored[position]);
    // The offset of the column stored at `position` is that position's byte.
    EXPECT_EQ(c16_element_offset(4, 2, static_cast<std::uint16_t>(16 + stored[position])),
              32u * 4 + 32 * 2 + 2u * position);
    // The same row in A16 holds the columns in natural order.
    EXPECT_EQ(a16_element_offset(4, 2, static_cast<std::uint16_t>(16 + position)), 32u * 4 + 32 * 2 + 2u * position);
  }
}

}  // namespace
}  // namespace vrk_compiler::rowwise
