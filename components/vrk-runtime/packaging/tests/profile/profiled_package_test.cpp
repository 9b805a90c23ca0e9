/*
 * Checks that both profiled packaging entry points refuse an invocation count of zero with one
 * error. It covers the region-based call and the annotated call at each granularity, on a graph
 * with no phases, objects or programs.
 */
#include "vrk_runtime/profile/profiled_package.hpp"
#include "vrk_testing/matchers.hpp"

#include <gtest/gtest.h>

namespace vrk_runtime {
namespace {

using vrk_testing::ErrorIs;

TEST(ProfiledPackageTest, ZeroInvocationsAreRefusedBeforeAnyWork) {
  // A graph that could not even be lowered: the check comes first.
  ExecutableGraph graph;
  graph.schedule.tile_count = 7;
  const std::vector<StaticProfileRegion> regions{{"embedding", {0, 1}}};
  const auto by_regions = package_graph_repeated_with_templates_profiled_regions(graph, {}, {}, regions, 0);
  ASSERT_FALSE(by_regions.has_value());
  EXPECT_THAT(by_regions, ErrorIs("profiled graph invocation count must be nonzero"));
  // SCOPED_TRACE names the granularity in a failure, since both iterations expect the same
  // message.
  for (const ProfileGranularity granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(granularity.text());
    const auto annotated =
        package_graph_repeated_with_templates_profiled_with_regions(graph, {}, {}, regions, granularity, 0);
    ASSERT_FALSE(annotated.has_value());
    EXPECT_THAT(annotated, ErrorIs("profiled graph invocation count must be nonzero"));
  }
}

}  // namespace
}  // namespace vrk_runtime
