/*
 * Tests host binding sizes: the empty binding, the largest-end rule, and which overflow message
 * each failure path gives.
 */
#include "vrk_runtime/bindings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using vrk_package::Binding;
using vrk_package::RegionSlice;
using vrk_testing::ErrorIs;

// A binding of type f16 with an empty shape; slices are given as tile, tile address, file offset
// and size.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "f16", {}, std::move(slices)};
}

TEST(BindingSizeTest, LargestSliceEnd) {
  EXPECT_EQ(binding_size(binding("empty", {})), Result<std::uint64_t>(0));
  // Gaps and overlaps are allowed: only the largest end counts.
  EXPECT_EQ(binding_size(binding("x", {{6, 0x60000, 200, 100}, {6, 0x61000, 0, 100}, {6, 0x62000, 50, 20}})),
            Result<std::uint64_t>(300));
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(binding_size(binding("x", {{6, 0x60000, max, 1}})), ErrorIs("host binding size overflow"));
  const std::vector<Binding> two = {binding("a", {{6, 0, 0, 100}}), binding("b", {{6, 0, 100, 8}})};
  // a's slice ends at 100 and b's at 100 + 8 = 108, so the set needs 208 bytes.
  EXPECT_EQ(bindings_size(two), Result<std::uint64_t>(208));
  // Each size is 2^63 and fits alone, but the two sum to 2^64, one past the largest u64.
  const std::vector<Binding> huge = {binding("a", {{6, 0, 0, max / 2 + 1}}), binding("b", {{6, 0, 0, max / 2 + 1}})};
  EXPECT_THAT(bindings_size(huge), ErrorIs("binding set size overflow"));
  const std::vector<Binding> bad = {binding("a", {{6, 0, 0, 8}}), binding("b", {{6, 0, max, 1}})};
  EXPECT_THAT(bindings_size(bad), ErrorIs("host binding size overflow"));
}

}  // namespace
}  // namespace vrk_runtime
