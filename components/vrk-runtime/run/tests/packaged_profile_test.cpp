// Profiled packages from the packager, built with the stand-in kit's runtime
// object, and run on the simulated card.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/packaging/testing/device_objects.hpp"
#include "vrk_runtime/profile/packaging.hpp"
#include "vrk_runtime/profile/profiled_package.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_sim/simulator.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Objects = std::vector<Bytes>;
using packaging_testing::home;
using vrk_testing::ErrorIs;

std::uint32_t physical(std::uint16_t logical) { return vrk_exchange::k710_logical_to_physical(logical); }

// A card-wide graph without phases whose host bindings give an
// "initialize" call with two weight transfers and a "graph" call with one
// input and two outputs (0x40 bytes each).
ExecutableGraph host_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  const auto bind = [&](std::string name, std::size_t tensor, std::uint16_t logical, std::uint32_t address,
                        std::uint32_t size) {
    graph.schedule.allocations.push_back(home(tensor, logical, address, size));
    return vrk_package::Binding{std::move(name), "u8", {size},
                                {{.tile = physical(logical), .tile_address = address, .file_offset = 0, .size = size}}};
  };
  graph.host_weights = {bind("w0", 1, 10, 0x70000, 0x100), bind("w1", 2, 11, 0x70000, 0x80)};
  graph.host_inputs = {bind("x", 3, 20, 0x71000, 0x100)};
  graph.host_outputs = {bind("y0", 4, 30, 0x72000, 0x40), bind("y1", 5, 31, 0x72000, 0x40)};
  return graph;
}

Objects runtime_objects() { return {packaging_testing::read_object("static_runtime")}; }

ProfileSelection aggregate() {
  return ProfileSelection{ProfileSelection::Granularity{ProfileGranularity::Graph, std::nullopt}};
}

TEST(ProfiledPackagingEntryPoints, ZeroInvocationsFailBeforeAnyWork) {
  // An empty region list would fail the partition check, and no objects
  // could be linked: the count is checked first.
  const ExecutableGraph graph = host_graph();
  const char* expected = "profiled graph invocation count must be nonzero";
  EXPECT_THAT(package_graph_repeated_with_templates_profiled_regions(graph, {}, {}, {}, 0), ErrorIs(expected));
  EXPECT_EQ(package_graph_repeated_with_templates_profiled_with_regions(graph, {}, {}, {}, ProfileGranularity::Step, 0)
                .error()
                .message(),
            expected);
}

// Packaging the card takes seconds under the sanitizers: both tests share
// one package, its "graph" call run three times.
const Result<std::pair<vrk_package::Application, ProfileLayout>>& packaged_graph() {
  static const auto packaged = package_graph_with_profile_options(host_graph(), runtime_objects(), aggregate(), {}, 3);
  return packaged;
}

TEST(ProfiledPackaging, TheAggregateProfileRidesBehindTheHostOutputs) {
  const auto& packaged = packaged_graph();
  ASSERT_TRUE(packaged) << packaged.error().message();
  const auto& [app, layout] = *packaged;
  EXPECT_EQ(layout.output_offset, 0x80u);
  ASSERT_EQ(layout.tiles.size(), 1472u);
  const auto profile = std::ranges::find(app.outputs, "runtime-profile", &vrk_package::Binding::name);
  ASSERT_NE(profile, app.outputs.end());
  EXPECT_EQ(profile->dtype, "u32");
  EXPECT_EQ(profile->shape, (std::vector<std::uint32_t>{1472 * 2}));
  ASSERT_EQ(profile->slices.size(), 1472u);
  for (const std::uint16_t logical : {0, 1, 1471}) {
    SCOPED_TRACE(logical);
    EXPECT_EQ(profile->slices[logical],
              (vrk_package::RegionSlice{physical(logical), 0xE7FF8, 8u * logical, 8}));
    EXPECT_EQ(layout.tiles[logical].physical_tile, physical(logical));
    EXPECT_FALSE(layout.tiles[logical].boundary_samples);
  }
  EXPECT_EQ(app.host_exchange.calls.back().invocations, 3u);
}

// The package on the simulated card: the output is the host outputs and the
// samples of every invocation; the last one's samples decode.
TEST(ProfiledPackaging, RunsOnTheSimulatedCardAndDecodes) {
  const auto& packaged = packaged_graph();
  ASSERT_TRUE(packaged) << packaged.error().message();
  const auto& [app, layout] = *packaged;

  vrk_sim::Simulator sim;
  const auto scope = sim.install();
  sim.set_trace_registers(false);
  sim.install_application(app);
  Bytes input = vrk_driver_test::pattern(3 * 0x100, 1);
  const Bytes resident = vrk_driver_test::pattern(0x180, 2);
  input.insert(input.end(), resident.begin(), resident.end());
  const Bytes configuration = {'V', 'R', 'K', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  const auto output = run_host_with_options(app, vrk_driver_test::bootloader_file(1024), configuration,
                                            sim.config().device_path, input, {});
  ASSERT_TRUE(output) << output.error().message();
  const std::size_t per_invocation = 0x80 + 1472 * 8;
  ASSERT_EQ(output->size(), 3 * per_invocation);
  const std::span<const std::uint8_t> last(output->data() + 2 * per_invocation, per_invocation);
  const auto report = layout.decode(last, 1'000'000'000);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->tiles.size(), 1472u);
  EXPECT_EQ(report->tiles[5].samples.size(), 1u);
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(report->write(fd));
}

}  // namespace
}  // namespace vrk_runtime
