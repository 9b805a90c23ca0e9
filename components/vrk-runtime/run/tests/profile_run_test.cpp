/*
 * Runs a package on a simulated card whose host program appends per-tile cycle counters after its
 * ordinary output, then decodes those counters through a ProfileLayout and checks their order and
 * values. profiled_package gives the "graph" call a third output slice that covers the profile
 * bytes. profile_layout describes where each tile's words sit in that slice. counting_program
 * writes the words that the layout expects. The three must agree on kOrdinaryBytes, kProfileTiles
 * and kTileSampleBytes, or decoding reads the wrong bytes. The decoded report is finally written
 * to an in-memory file to check that serialization succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <vector>

#include "support/sim_card.hpp"
#include "vrk_driver/driver.hpp"
#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_runtime/profile/layout.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_sim/simulator.hpp"

namespace vrk_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vrk_driver_test::data_slice;
using vrk_package::HostCall;

constexpr std::size_t kOrdinaryBytes = 200;
constexpr std::size_t kProfileTiles = 2;
constexpr std::size_t kStepsPerTile = 3;
// Three steps have four boundaries, one 4-byte word each: (3 + 1) * 4 = 16 bytes per tile, 32
// bytes for both tiles.
constexpr std::size_t kTileSampleBytes = (kStepsPerTile + 1) * 4;  // boundary form

// A package whose "graph" output holds 200 ordinary bytes followed by the
// boundary samples of two tiles, and the layout that describes them.
vrk_package::Application profiled_package() {
  auto app = vrk_driver_test::minimal_package(64);
  HostCall graph{.name = "graph", .command = 0x22, .phases = 8, .inputs = {data_slice(0, 100)}, .outputs = {},
                 .invocations = 1};
  // The third slice starts at byte 200 and spans 2 * 16 = 32 bytes, so the run's output is 232
  // bytes, the size the test asserts.
  graph.outputs = {data_slice(0, 100), data_slice(100, 100),
                   data_slice(kOrdinaryBytes, kProfileTiles * kTileSampleBytes)};
  app.host_exchange = vrk_driver_test::two_page_exchange({graph});
  app.inputs = {vrk_package::Binding{"x", "u8", {100}, {{2, 0x60000, 0, 100}}}};
  app.outputs = {vrk_package::Binding{"runtime-completion", "u32", {1},
                                      {{vrk_driver_test::kCompletionTile, vrk_driver_test::kCompletionAddress, 0, 4}}}};
  return app;
}

ProfileLayout profile_layout() {
  ProfileLayout layout;
  layout.output_offset = kOrdinaryBytes;
  for (std::size_t t = 0; t < kProfileTiles; ++t) {
    // Tiles get physical numbers 10 and 11, and offsets 0 and 16 relative to output_offset, so
    // tile 1's words begin at output byte 216.
    ProfileTileLayout tile{.physical_tile = static_cast<std::uint32_t>(10 + t),
                           .file_offset = t * kTileSampleBytes,
                           .steps = std::vector<vrk_package::ProfileStep>(kStepsPerTile),
                           .boundary_samples = true};
    // The decoder is expected to hand these indices back unchanged; the test compares each
    // sample's local_index with its position.
    for (std::size_t i = 0; i < kStepsPerTile; ++i) tile.steps[i].local_index = static_cast<std::uint32_t>(i);
    layout.tiles.push_back(std::move(tile));
  }
  return layout;
}

// The device program: the ordinary outputs as the default program makes
// them, then each tile's cycle counter at its step boundaries, rising by a
// different amount per step.
Bytes counting_program(const vrk_sim::SimCallRecord& record, std::size_t output_bytes) {
  // The default program fills only the first 200 bytes; the boundary words are appended after
  // them.
  Bytes out = vrk_sim::default_host_program(record, kOrdinaryBytes);
  std::uint32_t counter = 5000;
  for (std::size_t t = 0; t < kProfileTiles; ++t) {
    for (std::size_t w = 0; w <= kStepsPerTile; ++w) {
      // The increment is 17 * (w + 1) + t. Tile 0 rises by 17, 34, 51 and 68 from 5000. Tile 1
      // continues from 5170 with 18, 35, 52 and 69, reaching 5188, 5223, 5275 and 5344. Every
      // increment is positive, so each step's start is strictly below its end.
      counter += static_cast<std::uint32_t>(17 * (w + 1) + t);
      // Each word is stored low byte first.
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(counter >> (8 * b)));
    }
  }
  // Pads with zeros or truncates to the size the call asks for; with the package above that size
  // is exactly 232.
  out.resize(output_bytes);
  return out;
}

TEST(ProfileRun, SamplesFromTheSimulatedCardDecodeInOrder) {
  const auto app = profiled_package();
  vrk_sim::Simulator sim;
  // The scope keeps this simulator installed as the platform until the test ends.
  const auto scope = sim.install();
  sim.set_trace_registers(false);
  sim.install_application(app);
  sim.set_host_program(counting_program);
  const auto output = run_host_with_options(app, vrk_driver_test::bootloader_file(1024), sim_testing::empty_configuration(),
                                            sim.config().device_path, vrk_driver_test::pattern(100), {});
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(output->size(), kOrdinaryBytes + kProfileTiles * kTileSampleBytes);

  const auto report = profile_layout().decode(*output, 1'000'000'000);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->tiles.size(), kProfileTiles);
  for (const auto& tile : report->tiles) {
    SCOPED_TRACE(tile.physical_tile);
    ASSERT_EQ(tile.samples.size(), kStepsPerTile);
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      EXPECT_EQ(tile.samples[i].step.local_index, i);
      // Boundary words never decrease, and each step starts where the last ended.
      EXPECT_LT(tile.samples[i].start_cycle, tile.samples[i].end_cycle);
      if (i > 0) {
        // Step i spans boundary words i and i + 1, so consecutive steps share a word.
        EXPECT_EQ(tile.samples[i].start_cycle, tile.samples[i - 1].end_cycle);
      }
    }
  }
  // First tile: 5000 + 17 = 5017, + 34 = 5051, + 51 = 5102, + 68 = 5170.
  EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 5017u);
  // The third step ends at tile 0's fourth boundary word, 5170.
  EXPECT_EQ(report->tiles[0].samples[2].end_cycle, 5170u);
  EXPECT_EQ(report->tiles[1].physical_tile, 11u);

  // An anonymous in-memory file receives the report, so the write is exercised without touching
  // the filesystem.
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto written = report->write(fd);
  EXPECT_TRUE(written) << written.error().message();
}

}  // namespace
}  // namespace vrk_runtime
