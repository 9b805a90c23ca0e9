// Static-data placement asked for a block so large that its end passes 32
// bits: refused with the overflow text instead of wrapping into a fit.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "vrk_runtime/packaging/static_placement.hpp"

namespace vrk_runtime {
namespace {

TEST(PlacementLimitsTest, DataRegionEndPastThirtyTwoBits) {
  struct Row {
    const char* name;
    std::uint32_t size;
    std::string expected;
  };
  // The candidate end is tested at every reserved range: from the cursor
  // 0x4C018 after the reserved head, 0x4C018 + 0xFFFB3FE7 = 2^32 - 1 still
  // fits, and the request then fails on its size; one byte more passes 32
  // bits. Free: 0x4C018..0x50000 (16360) and 0x58000..0xE8000 (589824).
  const std::vector<Row> rows = {
      {"end at 2^32 - 1", 0xFFFB3FE7,
       "no tile-memory interval can hold 4294655975 bytes of static data on tile 2: 606184 free bytes, "
       "589824-byte largest gap"},
      {"end past 2^32", 0xFFFB3FE8, "data region address overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto base = data_region_base_for_tile({}, 2, 0x58000, row.size, 4, {});
    EXPECT_EQ(base ? fmt::format("0x{:x}", *base) : base.error().message(), row.expected);
  }
}

}  // namespace
}  // namespace vrk_runtime
