// Host plans laid out after exchange plans that end at the top of the
// 32-bit range: the program that no longer fits is refused, not wrapped.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {
namespace {

TEST(HostPlanLimitsTest, ProgramPastThirtyTwoBits) {
  const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  StaticHostLayout layout;
  // Physical tile 5 requests for itself: its phase runs a host program.
  layout.outputs = {{HostDirection::ToHost, 5, 0x60000, 4096, 64, std::nullopt}};
  const std::vector<StaticHostTransfer> transfers = layout.outputs;
  vrk_compiler::LoweredTileProgram program;
  const auto& physical = topology.logical_to_physical();
  program.tile = static_cast<std::uint16_t>(std::ranges::find(physical, std::uint16_t{5}) - physical.begin());

  struct Row {
    const char* name;
    std::uint32_t plan_end;
    std::string expected;
  };
  // The follower takes [0xFFFFFFC0, 0xFFFFFFCC); the program would start at
  // 0xFFFFFFD0 and needs more than the 48 bytes left.
  const std::vector<Row> rows = {
      {"plans ending 64 bytes below 2^32", 0xFFFFFFC0, "static host plan address overflow"},
      {"plans ending lower", 0xFFFF0000, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TileExchangePlans exchange;
    exchange.end = row.plan_end;
    const auto plans = build_tile_host_plans(topology, program, exchange, layout, transfers);
    EXPECT_EQ(plans ? std::string("ok") : plans.error().message(), row.expected);
  }
}

}  // namespace
}  // namespace vrk_runtime
