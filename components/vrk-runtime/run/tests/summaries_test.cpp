#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"
#include "vrk_runtime/run/device_run.hpp"

namespace vrk_runtime {
namespace {

using vrk_driver::DriverError;
using vrk_package::Application;
using vrk_package::Binding;
using vrk_package::RegionSlice;

// Tile exception codes sit in bits 4 to 7 of a status word.
constexpr std::uint32_t kInvalidPcStatus = 10u << 4;    // TEXCPT_INVALID_PC
constexpr std::uint32_t kInvalidAddrStatus = 8u << 4;   // TEXCPT_INVALID_ADDR
constexpr std::uint32_t kDebugUnitError = 0x7;          // instruction status: failed
constexpr std::uint16_t kOffTheWindow = 6000;           // its debug registers lie past the window

// Fourteen tiles and one whose registers cannot be read, in these states:
//   0, 2..10  stopped (ten: more than the eight listed)
//   1         inactive supervisor; its milestone is read through worker 1
//   11        exception, status readable
//   12        exception, the status read fails
//   13        active, workers 2 and 4 trapped (worker 2's status read
//             fails), worker 5 inactive, the others running
//   6000      the state read fails
struct ScriptedCard : vrk_driver_test::Card {
  ScriptedCard() {
    sim.set_trace_registers(false);
    for (std::uint32_t t = 0; t < 14; ++t) app.tiles.push_back(vrk_driver_test::minimal_tile(app, t));
    app.tiles.push_back(vrk_driver_test::minimal_tile(app, kOffTheWindow));
    for (std::uint16_t t = 0; t < 14; ++t) supervisor(t).state = 2;
    supervisor(1).state = 0;
    supervisor(11) = {.state = 3, .program_counter = 0x4c2a0, .status = kInvalidPcStatus};
    supervisor(12) = {.state = 3, .program_counter = 0x4c300, .status = kInvalidPcStatus};
    sim.script_instruction_status(12, {}, kDebugUnitError);
    supervisor(13).state = 1;
    sim.tile(13).contexts[2] = {.state = 3, .program_counter = 0x4d010, .status = kInvalidAddrStatus};
    sim.tile(13).contexts[4] = {.state = 3, .program_counter = 0x4d000, .status = kInvalidAddrStatus};
    sim.tile(13).contexts[5].state = 0;
    // Milestones: the word after each tile's completion word (0x4c100 + 4).
    sim.write_tile_word(1, 0x4c104, 0xbeef);
    sim.write_tile_word(3, 0x4c104, 0x12345678);
  }

  vrk_sim::SimContext& supervisor(std::uint16_t tile) { return sim.tile(tile).contexts[0]; }

  Application app;
};

TEST(SupervisorStateSummary, GoldenFromAScriptedCard) {
  ScriptedCard card;
  // Worker 2 of tile 13 is the tile's first instruction of the summary.
  card.sim.script_instruction_status(13, {}, kDebugUnitError);
  const std::string summary = supervisor_state_summary(card.device, card.app);
  EXPECT_EQ(summary,
            "0=1 [1], 1=1 [13], 2=10 [0, 2, 3, 4, 5, 6, 7, 8], 3=2 [11, 12], errors=1, "
            "supervisor_exceptions=[\"11:TEXCPT_INVALID_PC@0x4c2a0\", "
            "\"12:status=error(invalid device data: TDI instruction failed with status 0x7),pc=0x4c300\"], "
            "active_contexts=[\"13:[1, 1, 3, 1, 3, 0, 1]/[\\\"c2:status=Err(Invalid(\\\\\\\"TDI instruction failed "
            "with status 0x7\\\\\\\")),pc=Ok(315408)\\\", \\\"c4:TEXCPT_INVALID_ADDR@0x4d000\\\"]\"], "
            "milestones=[\"0:0x0\", \"1:0xbeef\", \"2:0x0\", \"3:0x12345678\", \"4:0x0\", \"5:0x0\", \"6:0x0\", "
            "\"7:0x0\"]");
  // The inactive supervisor's word came through worker context 1, and every
  // context is as the summary found it.
  EXPECT_EQ(card.sim.tile(1).context_select, 1u);
  EXPECT_EQ(card.supervisor(1).state, 0u);
  EXPECT_EQ(card.supervisor(13).state, 1u);
  EXPECT_EQ(card.supervisor(0).state, 2u);
  EXPECT_EQ(card.sim.tile(13).contexts[2].state, 3u);
}

TEST(HostSourceSummary, TheFirstSixteenSlicesWithoutTheCompletionWord) {
  ScriptedCard card;
  // 10 input slices and 7 output slices after the completion word: 16 shown.
  Binding input{"in", "u32", {10}, {}};
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::uint32_t tile = i == 9 ? kOffTheWindow : i;
    input.slices.push_back(RegionSlice{tile, 0x60000 + 0x10 * i, 4 * i, 4});
    if (tile < 14) card.sim.write_tile_word(static_cast<std::uint16_t>(tile), 0x60000 + 0x10 * i, 0xa0 + i);
  }
  Binding completion{"runtime-completion", "u32", {1}, {{5, 0x4c100, 0, 4}}};
  Binding output{"out", "u32", {7}, {}};
  for (std::uint32_t i = 0; i < 7; ++i) output.slices.push_back(RegionSlice{1, 0x70000 + 4 * i, 4 * i, 4});
  card.sim.write_tile_word(1, 0x70000, 0xfeedf00d);
  card.app.inputs = {input};
  card.app.outputs = {completion, output};
  EXPECT_EQ(host_source_summary(card.device, card.app),
            "in@0:0x60000=0x000000a0, in@1:0x60010=0x000000a1, in@2:0x60020=0x000000a2, "
            "in@3:0x60030=0x000000a3, in@4:0x60040=0x000000a4, in@5:0x60050=0x000000a5, "
            "in@6:0x60060=0x000000a6, in@7:0x60070=0x000000a7, in@8:0x60080=0x000000a8, "
            "in@6000:0x60090=error(invalid device data: configuration offset 0x8dc00), "
            "out@1:0x70000=0xfeedf00d, out@1:0x70004=0x00000000, out@1:0x70008=0x00000000, "
            "out@1:0x7000c=0x00000000, out@1:0x70010=0x00000000, out@1:0x70014=0x00000000");
  card.app.inputs.clear();
  card.app.outputs = {completion};
  EXPECT_EQ(host_source_summary(card.device, card.app), "");
}

TEST(GeneratedCallError, NamesTheCallTheDriverErrorAndBothSummaries) {
  ScriptedCard card;
  card.app.tiles.resize(1);
  const auto call = vrk_driver_test::streamed_call("graph", 0, 1, 0, 2, 1, 4);
  const auto error = generated_call_error(card.device, card.app, call, DriverError::Timeout("stalled"));
  EXPECT_EQ(error.message(),
            "generated host call graph: device timeout: stalled; supervisor states: 0=0 [], 1=0 [], 2=1 [0], 3=0 [], "
            "errors=0, supervisor_exceptions=[], active_contexts=[], milestones=[\"0:0x0\"]; device outputs: ");
}

TEST(CompletionReached, OnlyStateThreeCounts) {
  vrk_driver_test::Card card;
  for (const std::uint32_t state : {0u, 1u, 2u, 3u}) {
    card.sim.tile(7).contexts[0].state = state;
    const auto reached = completion_reached(card.device, 7);
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, state == 3);
  }
  EXPECT_FALSE(completion_reached(card.device, kOffTheWindow));
}

}  // namespace
}  // namespace vrk_runtime
