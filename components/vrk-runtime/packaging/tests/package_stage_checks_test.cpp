// Packaging calls that end before any link: crafted lowered programs, an
// empty program list, the choice of the completion tile, host bindings no
// host exchange can carry, and the debug events of the stages they pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"

namespace vrk_runtime {
namespace {

using codegen_testing::error_text;
using vrk_compiler::LoweredTileProgram;

ExecutableGraph stage_checks_card_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1472;
  return graph;
}

vrk_package::Binding stage_checks_binding(std::string name, std::uint32_t physical_tile, std::uint32_t address,
                                          std::uint64_t size) {
  return {std::move(name), "u8", {static_cast<std::uint32_t>(size)},
          {{.tile = physical_tile, .tile_address = address, .file_offset = 0, .size = size}}};
}

// Packages with the given lowered programs and no device objects: every
// call below fails before the first link.
Result<vrk_package::Application> stage_checks_package(const ExecutableGraph& graph,
                                                      const std::vector<LoweredTileProgram>& programs) {
  return package_graph_impl(graph, {}, {}, std::span<const LoweredTileProgram>(programs), {}, 1);
}

TEST(PackageStageChecksTest, FailuresBeforeTheFirstLink) {
  struct Row {
    const char* name;
    ExecutableGraph graph;
    std::vector<LoweredTileProgram> programs;
    std::string message;
  };
  std::vector<Row> rows;
  {
    // Tile 0 takes part in one exchange, tile 1 in none.
    std::vector<LoweredTileProgram> programs;
    programs.push_back(codegen_testing::program(0, codegen_testing::exchange(0, codegen_testing::kIdleRow)));
    programs.push_back(codegen_testing::program(1, codegen_testing::idle(0)));
    rows.push_back({"programs with different exchange counts", stage_checks_card_graph(), std::move(programs),
                    "per-tile programs disagree on exchange launch count"});
  }
  rows.push_back({"no program and no outputs binding", stage_checks_card_graph(), {},
                  "static graph has no tile for diagnostic completion"});
  {
    // The first `outputs` binding with slices names a tile that no program has.
    ExecutableGraph graph = stage_checks_card_graph();
    graph.outputs = {{"unplaced", "u32", {0}, {}}, stage_checks_binding("probe", 5, 0x90000, 4)};
    rows.push_back({"completion on a tile without a program", std::move(graph), {},
                    "diagnostic completion tile is outside the schedule"});
  }
  {
    // Tile 4096 has no host hierarchy: the layout stage refuses the
    // transfer whatever the log level.
    ExecutableGraph graph = stage_checks_card_graph();
    graph.host_inputs = {stage_checks_binding("far", 4096, 0x50200, 64)};
    rows.push_back({"host input on a tile outside the host exchange", std::move(graph), {},
                    "host exchange address or length is not encodable"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_base::log::Capture quiet("off");
    EXPECT_EQ(error_text(stage_checks_package(row.graph, row.programs)), row.message);
  }
}

// Two tiles of the card fail the per-tile exchange-plan stage in different
// ways: the lower tile's error is reported, whichever finishes first.
TEST(PackageStageChecksTest, ParallelStageReportsTheLowestFailingTile) {
  const codegen_testing::Words plan_row = {codegen_testing::kSync, codegen_testing::kReturn};
  const std::vector<StaticTemplateRegion> regions = {{"t", {{0, 1}, {1, 2}}}};
  // Instance 0 has two epochs in its phase, instance 1 none in its own.
  const auto incomplete = [&](std::uint16_t tile) {
    return codegen_testing::program(tile, codegen_testing::exchange(0, plan_row), codegen_testing::exchange(0, plan_row, 1),
                                    codegen_testing::idle(1));
  };
  // Instance 0's phase mixes an exchange and a command.
  const auto mixed = [&](std::uint16_t tile) {
    return codegen_testing::program(tile, codegen_testing::exchange(0, plan_row),
                                    codegen_testing::compute(0, "add_f16", 0x90000, {0x91000}),
                                    codegen_testing::exchange(1, plan_row));
  };
  struct Row {
    const char* name;
    bool incomplete_first;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"incomplete sequence on the lower tile", true, "template exchange sequence is incomplete"},
      {"mixed phase on the lower tile", false, "template t changes phase kind in phase 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<LoweredTileProgram> programs;
    for (std::uint16_t tile = 0; tile < 1472; ++tile) {
      if (tile == 300) programs.push_back(row.incomplete_first ? incomplete(tile) : mixed(tile));
      else if (tile == 1400) programs.push_back(row.incomplete_first ? mixed(tile) : incomplete(tile));
      else programs.push_back(codegen_testing::program(tile, codegen_testing::exchange(0, plan_row), codegen_testing::exchange(1, plan_row)));
    }
    vrk_base::log::Capture quiet("off");
    EXPECT_EQ(error_text(package_graph_impl(stage_checks_card_graph(), {}, {}, std::span<const LoweredTileProgram>(programs),
                                            regions, 1)),
              row.message);
  }
}

// Without a tile the plan and host-plan ends report the plan base; each
// transfer is logged with its request tile, the staged one with its copy
// destination. All three are debug events.
TEST(PackageStageChecksTest, DebugEventsOfAnEmptyProgramList) {
  ExecutableGraph graph = stage_checks_card_graph();
  // Physical tile 6 requests through tile 4 (6 AND 0x3d); the input lies
  // above the host exchange window and goes through the slot 0x50180.
  graph.host_inputs = {stage_checks_binding("staged", 6, 0x60000, 64)};
  graph.host_outputs = {stage_checks_binding("result", 6, 0x61000, 64)};

  const auto events_at = [&](const char* filter) {
    vrk_base::log::Capture capture(filter);
    EXPECT_EQ(error_text(stage_checks_package(graph, {})), "static graph has no tile for diagnostic completion");
    std::vector<std::string> events;
    for (const std::string& line : capture.lines()) {
      const auto level = line.find("DEBUG ");
      if (level != std::string::npos) events.push_back(line.substr(level + 6));
    }
    return events;
  };
  EXPECT_EQ(events_at("off,vrk_runtime::packaging=debug"),
            (std::vector<std::string>{
                "deduplicated device exchange plans minimum_plan_end=0x58000 maximum_plan_end=0x58000",
                "planned static host transfer index=0 direction=ToTile physical_tile=6 xreq_physical_tile=4 "
                "tile_address=0x50180 host_offset=0x1000 bytes=64 copy_destination=0x60000",
                "planned static host transfer index=1 direction=ToHost physical_tile=6 xreq_physical_tile=4 "
                "tile_address=0x61000 host_offset=0x1000 bytes=64",
                "packed host exchange plans minimum_end=0x58000 maximum_end=0x58000",
            }));
  EXPECT_TRUE(events_at("off,vrk_runtime::packaging=info").empty());
}

}  // namespace
}  // namespace vrk_runtime
