/*
 * Tests profile_graph, which returns a copy of an executable graph with profiling added and leaves
 * the caller's graph unchanged. It produces per-tile ProfileCode, holding the first sample
 * address, an optional aggregate end, and per-step sync and step flags. It also produces a
 * ProfileLayout that decode reads, one home allocation per tile for samples under new tensor ids,
 * and a "runtime-profile" u32 host output appended after the graph's own. Sample storage is placed
 * at the highest free 8-byte-aligned address below 0xE8000 on each tile. Region partition errors,
 * allocation failures and code that is too large are reported as errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrk_runtime/profile/packaging.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::ComputePhase;
using vrk_compiler::KernelCommand;
using vrk_compiler::OpId;
using vrk_compiler::TensorId;
using vrk_package::RegionSlice;
using vrk_testing::ErrorIs;

using vrk_compiler::kOpenLifetime;

KernelCommand profiled_command(std::uint16_t tile, std::size_t output, std::string operation) {
  KernelCommand out;
  out.tile = tile;
  out.output = TensorId(output);
  out.specialization = vrk_compiler::SpecializationKey{.operation = vrk_compiler::KeyText::owned(operation)};
  return out;
}

// Two tiles (logical 1 is physical 2), four compute phases: tile 0 computes
// in phases 0 and 2, tile 1 in phase 3; everyone idles in phase 1.
ExecutableGraph small_graph() {
  // Tile 0 has steps in phases 0 to 3, and so does tile 1: three idle phases and the copy.
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(ComputePhase{OpId(0), {profiled_command(0, 5, "add_f16")}});
  schedule.phases.push_back(ComputePhase{OpId(1), {}});
  schedule.phases.push_back(ComputePhase{OpId(2), {profiled_command(0, 5, "gelu")}});
  schedule.phases.push_back(ComputePhase{OpId(3), {profiled_command(1, 41, "copy")}});
  schedule.allocations = {Allocation{TensorId(5), 0, 0x60000, 64, 0, kOpenLifetime, AllocationKind::home()},
                          Allocation{TensorId(41), 1, 0x60000, 64, 0, kOpenLifetime, AllocationKind::home()}};
  // The host output holds 24 bytes: 16 on physical tile 0 at offset 0, and 8 on physical tile 2 at
  // offset 16.
  graph.host_outputs = {vrk_package::Binding{"out", "f16", {8}, {{0, 0x60000, 0, 16}, {2, 0x60000, 16, 8}}}};
  return graph;
}

// Regions are optional; when given, they are used to annotate the granularity's steps.
ProfileSelection granularity(ProfileGranularity value, std::optional<std::vector<StaticProfileRegion>> regions = {}) {
  return ProfileSelection{ProfileSelection::Granularity{value, std::move(regions)}};
}

TEST(ProfileGraph, TheWholeGraphAggregateTakesOnePairPerTile) {
  const ExecutableGraph graph = small_graph();
  const auto profiled = profile_graph(graph, granularity(ProfileGranularity::Graph));
  ASSERT_TRUE(profiled) << profiled.error().message();
  // 8 bytes at the top of the window.
  ASSERT_EQ(profiled->profile_code.size(), 2u);
  for (const ProfileCode& code : profiled->profile_code) {
    // Two words: 0xE8000 - 8 = 0xE7FF8 is the first word, and 0xE7FFC is the second.
    EXPECT_EQ(code.initial, 0xE7FF8u);
    EXPECT_EQ(code.aggregate_end, 0xE7FFCu);
    EXPECT_THAT(code.after_sync, ::testing::Each(false));
    EXPECT_THAT(code.after_step, ::testing::Each(false));
  }
  // The flags have one entry per lowered step, even when every entry is false.
  EXPECT_EQ(profiled->profile_code[0].after_step.size(), profiled->programs[0].steps.size());
  const ProfileLayout& layout = profiled->layout;
  EXPECT_EQ(layout.output_offset, 24u);  // the host output's 24 bytes come first
  ASSERT_EQ(layout.tiles.size(), 2u);
  // Tile 1's 8 bytes follow tile 0's 8 bytes. It has one synthetic "graph" step, read in the pair
  // form.
  EXPECT_EQ(layout.tiles[1], (ProfileTileLayout{.physical_tile = 2,
                                                .file_offset = 8,
                                                .steps = {vrk_package::ProfileStep{.local_index = 0,
                                                                                   .phase = 0,
                                                                                   .epoch = 0,
                                                                                   .operation = "graph",
                                                                                   .kind = vrk_package::ProfileStepKind::Compute,
                                                                                   .kernel = "",
                                                                                   .metadata = {}}},
                                                .boundary_samples = false}));
  // Sample storage: tensor base 42 (one above 41) plus the logical tile.
  const auto& allocations = profiled->graph.schedule.allocations;
  ASSERT_EQ(allocations.size(), 4u);
  // The new ids are the largest existing id, 41, plus one plus the logical tile: 42 and 43.
  EXPECT_EQ(allocations[2], (Allocation{TensorId(42), 0, 0xE7FF8, 8, 0, kOpenLifetime, AllocationKind::home()}));
  EXPECT_EQ(allocations[3], (Allocation{TensorId(43), 1, 0xE7FF8, 8, 0, kOpenLifetime, AllocationKind::home()}));
  // "runtime-profile" after the graph's own host outputs, slices in logical
  // tile order naming physical tiles.
  ASSERT_EQ(profiled->graph.host_outputs.size(), 2u);
  // Shape {4} is 2 tiles × 2 words.
  EXPECT_EQ(profiled->graph.host_outputs[1],
            (vrk_package::Binding{"runtime-profile", "u32", {4}, {{0, 0xE7FF8, 0, 8}, {2, 0xE7FF8, 8, 8}}}));
  EXPECT_TRUE(profiled->graph.outputs.empty());
  // The caller's graph is only read.
  EXPECT_EQ(graph.schedule, small_graph().schedule);
  EXPECT_EQ(graph.host_outputs.size(), 1u);
}

TEST(ProfileGraph, RegionStepsTakeBoundaryWordsAtTheTopOfTheWindow) {
  const std::vector<StaticProfileRegion> regions = {{"embedding", {0, 3}}, {"output", {3, 4}}};
  ExecutableGraph graph = small_graph();
  graph.host_outputs.clear();
  const auto profiled = profile_graph(graph, ProfileSelection{ProfileSelection::Regions{regions}});
  ASSERT_TRUE(profiled) << profiled.error().message();
  // Two steps, three words: 0xE8000 - 12 = 0xE7FF4, rounded down to 8.
  EXPECT_EQ(profiled->profile_code[0].initial, 0xE7FF0u);
  EXPECT_FALSE(profiled->profile_code[0].aggregate_end);
  EXPECT_EQ(profiled->layout.output_offset, 0u);
  EXPECT_EQ(profiled->layout.tiles[0].steps.size(), 2u);
  EXPECT_TRUE(profiled->layout.tiles[0].boundary_samples);
  EXPECT_EQ(profiled->graph.host_outputs.back().slices,
            (std::vector<RegionSlice>{{0, 0xE7FF0, 0, 12}, {2, 0xE7FF0, 12, 12}}));
  // Shape 6 is 2 tiles × 3 words, and each slice holds 12 bytes.
  EXPECT_EQ(profiled->graph.host_outputs.back().shape, (std::vector<std::uint32_t>{6}));
}

TEST(ProfileGraph, StorageGoesBelowWhatOccupiesTheTop) {
  ExecutableGraph graph = small_graph();
  // Tensor 7 fills [0xE7000, 0xE8000) on tile 1 only during phases 2 to 3, yet the samples still
  // go below it.
  graph.schedule.allocations.push_back(Allocation{TensorId(7), 1, 0xE7000, 0x1000, 2, 3, AllocationKind::home()});
  const auto profiled = profile_graph(graph, granularity(ProfileGranularity::Step));
  ASSERT_TRUE(profiled) << profiled.error().message();
  // Tile 1: idle, idle, idle, copy: four steps, five words, 20 bytes below 0xE7000.
  EXPECT_EQ(profiled->layout.tiles[1].steps.size(), 4u);
  // 0xE7000 - 20 = 0xE6FEC, rounded down to 8 gives 0xE6FE8. Tile 0 has the full window, and
  // 0xE8000 - 20 rounds down to 0xE7FE8.
  EXPECT_EQ(profiled->profile_code[1].initial, 0xE6FE8u);
  EXPECT_EQ(profiled->profile_code[1].after_step, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(profiled->profile_code[0].initial, 0xE7FE8u);
}

TEST(ProfileGraph, PhaseStepsAnnotatedWithTheirRegions) {
  const std::vector<StaticProfileRegion> regions = {{"embedding", {0, 2}}, {"layers", {2, 4}}};
  // With Phase granularity, each of tile 0's four steps ends with a semantic_region entry.
  const auto profiled = profile_graph(small_graph(), granularity(ProfileGranularity::Phase, regions));
  ASSERT_TRUE(profiled) << profiled.error().message();
  const auto& steps = profiled->layout.tiles[0].steps;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].metadata.back(), (vrk_package::ProfileMetadata{"semantic_region", "embedding"}));
  EXPECT_EQ(steps[3].metadata.back(), (vrk_package::ProfileMetadata{"semantic_region", "layers"}));
}

TEST(ProfileGraph, Errors) {
  struct Row {
    const char* name;
    ProfileSelection selection;
    std::string expected;
  };
  // Step with an empty region list fails when phase 0 is annotated. A gap, or an empty region
  // list, fails the partition check.
  const std::vector<Row> rows = {
      {"step with an empty region list", granularity(ProfileGranularity::Step, std::vector<StaticProfileRegion>{}),
       "profile phase 0 is outside the semantic regions"},
      {"regions with a gap", ProfileSelection{ProfileSelection::Regions{{{"a", {0, 3}}, {"b", {4, 4}}}}},
       "profile regions must be nonempty and exactly partition the graph phases"},
      {"no regions", ProfileSelection{ProfileSelection::Regions{}},
       "profile regions must be nonempty and exactly partition the graph phases"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto profiled = profile_graph(small_graph(), row.selection);
    EXPECT_EQ(profiled ? std::string("ok") : profiled.error().message(), row.expected);
  }
}

TEST(ProfileGraph, NoRoomForTheSamples) {
  ExecutableGraph graph = small_graph();
  // 0x60010 + 0x87FF0 = 0xE8000, and tensor 41 holds [0x60000, 0x60040), which leaves tile 1 no
  // 8-byte gap anywhere in the window.
  graph.schedule.allocations.push_back(
      Allocation{TensorId(8), 1, 0x60010, 0x87FF0, 0, kOpenLifetime, AllocationKind::home()});
  const auto profiled = profile_graph(graph, granularity(ProfileGranularity::Graph));
  ASSERT_FALSE(profiled);
  EXPECT_THAT(profiled.error().message(), ::testing::StartsWith("SRAM allocation failed: no 8-byte region for tile 1 in "
                                                                "0x60000..0xe8000"));
}

TEST(ProfileGraph, StepCodeThatCannotFitFailsBeforeTheCopy) {
  // Tile 1 keeps one code granule, [0x58000, 0x5C000), and has 2100 kernel
  // calls of 8 bytes each: without templates its program cannot fit, and
  // profiling says so before it copies the graph. Templates may shrink the
  // program: with them, only packaging can tell.
  ExecutableGraph graph = small_graph();
  graph.schedule.allocations.push_back(
      Allocation{TensorId(8), 1, 0x5C000, 0x24000, 0, kOpenLifetime, AllocationKind::home()});
  // Phase 3 becomes 2100 copies of tile 1's copy command.
  auto& calls = std::get<ComputePhase>(graph.schedule.phases[3]).commands;
  calls.resize(2100, calls.front());
  const auto profiled = profile_graph(graph, granularity(ProfileGranularity::Phase));
  ASSERT_FALSE(profiled);
  // 2100 calls × 8 bytes = 16800, and 2103 steps are the three idle phases plus the 2100 calls.
  // 16800 already exceeds the 16384 free bytes.
  EXPECT_THAT(profiled, ErrorIs("tile 1 needs at least 16800 bytes of code for its 2103 steps without templates or compact runs, as a "
            "profile packages them: no tile 1 tile-memory interval can hold 32768 bytes of executable code: 16384 "
            "executable bytes free, 16384-byte largest gap"));
  const StaticTemplateRegion templates[] = {{"halves", {{0, 2}, {2, 4}}}};
  // The call with template regions and Graph granularity succeeds.
  EXPECT_TRUE(profile_graph(graph, granularity(ProfileGranularity::Graph), templates));
}

}  // namespace
}  // namespace vrk_runtime
