// The packaging body makes no check of its own on the invocation count:
// with none, the first code generation refuses it with its own text.

#include <gtest/gtest.h>

#include <vector>

#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

TEST(PackageImplInvocationsTest, NoInvocationFailsInTheFirstGeneration) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  std::vector<vrk_compiler::LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 1472; ++tile)
    programs.push_back(codegen_testing::program(tile, codegen_testing::exchange(0, codegen_testing::kIdleRow)));
  const std::vector<std::vector<std::uint8_t>> objects = {packaging_testing::read_object("static_runtime")};
  EXPECT_EQ(codegen_testing::error_text(package_graph_impl(graph, objects, {}, std::span(programs), {}, 0)),
            "static graph invocation count must be nonzero");
  // One invocation of the same programs packages.
  EXPECT_EQ(codegen_testing::error_text(package_graph_impl(graph, objects, {}, std::span(programs), {}, 1)), "ok");
}

}  // namespace
}  // namespace vrk_runtime
