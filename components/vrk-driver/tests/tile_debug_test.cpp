/*
 * Tests the driver's tile debug path against the simulator. A read of tile memory, program counter
 * or status stops a context by setting its bit in the tile's run-break register, feeds
 * instructions through debug registers, and polls a status register. It then lets the context run
 * again by restoring the old mask and writing the resume register. Each test gets an initialized
 * device with a cleared trace, and break_and_resume_writes filters the simulator's write log down
 * to reg(1) and reg(6). Other tests cover already stopped or inactive contexts, busy and failing
 * status, timeouts, and refusals made before any register access.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vrk_driver/testing/sim_fixture.hpp"

namespace vrk_driver_test {
namespace {

using vrk_driver::DriverError;
using vrk_sim::StopBehaviour;

constexpr std::uint16_t kTile = 3;

class TileDebugTest : public SimTest {
 protected:
  TileDebugTest() : device(open_initialized_device()) {}

  std::uint32_t reg(std::uint32_t r, std::uint16_t tile = kTile) const {
    // Truncates the offset to 32 bits so it compares with the simulator's logged offsets; for tile
    // 3, register 1 is 0x300c4 and register 6 is 0x300d8.
    return static_cast<std::uint32_t>(vrk_driver::tile_debug_offset(tile, r));
  }

  // Writes to the run-break and resume registers of the tile.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> break_and_resume_writes() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const auto& write : sim.register_writes()) {
      if (write.first == reg(1) || write.first == reg(6)) writes.push_back(write);
    }
    return writes;
  }

  vrk_driver::Device device;
};

TEST_F(TileDebugTest, MemoryReadThroughARunningSupervisorIsTheGoldenSequence) {
  sim.write_tile_word(kTile, 0x4C010, 0xCAFEF00D);
  auto word = device.read_tile_word(kTile, 0x4C010);
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(*word, 0xCAFEF00Du);
  // The read first stops context 0 by setting bit 0 of the mask, waits for its state to change,
  // and loads the address into the data register. Each of the three instructions is then preceded
  // by two fixed stores and followed by status reads, which give 0x8 while busy and 0 when done.
  // The data register then holds the word, the old mask goes back, and context 0 is resumed.
  std::vector<std::string> expected{
      "load 0x300c4 -> 0x0",     // run-break mask
      "load 0x300c0 -> 0x1555",  // contexts 0..6 running
      "store 0x300c4 = 0x1",     // break the supervisor
      "load 0x300c0 -> 0x1556",  // stopped
      "store 0x300dc = 0x4c010",  // address into the data register
  };
  for (const std::uint32_t instruction : {0x41010070u, 0x01F01000u, 0x43008070u}) {
    expected.push_back("store 0x300e4 = 0x6");
    expected.push_back("store 0x300d0 = 0x0");
    expected.push_back(fmt::format("store 0x300cc = 0x{:x}", instruction));
    expected.push_back("load 0x300e0 -> 0x8");
    expected.push_back("load 0x300e0 -> 0x0");
  }
  expected.push_back("load 0x300dc -> 0xcafef00d");
  expected.push_back("store 0x300c4 = 0x0");  // old mask back
  expected.push_back("store 0x300d8 = 0x1");  // resume
  EXPECT_EQ(sim.trace_lines(), expected);
  EXPECT_EQ(sim.tile(kTile).contexts[0].state, 1u);
}

TEST_F(TileDebugTest, StoppedContextsAreUsedAsTheyAre) {
  struct Case {
    std::uint32_t context;
    std::uint32_t state;
    bool inactive_is_quiescent;
  };
  // States 2 and 3 of context 0 count as already stopped, and context 4 with inactive_is_quiescent
  // set is used in state 2 or 0, so no row writes the run-break or resume register.
  for (const Case c : {Case{0, 2, false}, Case{0, 3, false}, Case{4, 2, true}, Case{4, 0, true}}) {
    sim.tile(kTile).contexts[c.context].state = c.state;
    // 0xe7ffc is the last aligned word below 0xe8000, which RefusalsTouchNothing shows is refused.
    sim.write_tile_word(kTile, 0xE7FFC, 0x12345678);
    sim.clear_trace();
    auto word = device.read_tile_word_from_context(kTile, c.context, 0xE7FFC, c.inactive_is_quiescent);
    EXPECT_EQ(outcome(word), "ok");
    if (word) {
      EXPECT_EQ(*word, 0x12345678u);
    }
    EXPECT_TRUE(break_and_resume_writes().empty()) << c.context << " state " << c.state;
    sim.tile(kTile).contexts[c.context].state = 1;
  }
}

TEST_F(TileDebugTest, RunBreakAlreadySetIsRestoredWithoutResume) {
  sim.tile(kTile).run_break = 0x1;  // requested, but the supervisor has not reached it yet
  ASSERT_TRUE(device.read_tile_word(kTile, 0x4C000));
  // The bit was already set, so the read writes 0x1 and later restores 0x1. Because the break was
  // not its own, no resume is written.
  EXPECT_EQ(break_and_resume_writes(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{reg(1), 0x1}, {reg(1), 0x1}}));
  EXPECT_EQ(sim.tile(kTile).resume_writes, 0u);
}

TEST_F(TileDebugTest, OtherBreakBitsSurviveTheRead) {
  sim.tile(kTile).run_break = 0x40;
  ASSERT_TRUE(device.read_tile_program_counter(kTile, 2));
  // Context 2 adds bit 0x4 to the existing 0x40, giving 0x44. The mask goes back to 0x40, and the
  // resume register gets only 0x4.
  EXPECT_EQ(break_and_resume_writes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                           {reg(1), 0x44}, {reg(1), 0x40}, {reg(6), 0x4}}));
}

TEST_F(TileDebugTest, BusyStatusIsPolledUntilItsErrorShows) {
  // Status 0x9 has the busy bit 0x8 set, so polling continues through both scripted reads. The
  // third read gives 0x1 with the busy bit clear, and that value is reported.
  sim.script_instruction_status(kTile, {0x9, 0x9}, 0x1);
  auto executed = device.execute_tile_instruction(kTile, 0, 0x41000000);
  EXPECT_EQ(outcome(executed), "invalid device data: TDI instruction failed with status 0x1");
  std::size_t status_reads = 0;
  for (const auto& event : sim.trace()) {
    status_reads += event.kind == vrk_sim::TraceEvent::Kind::Load && event.a == reg(8);
  }
  EXPECT_EQ(status_reads, 3u);
}

TEST_F(TileDebugTest, InstructionThatStaysBusyTimesOut) {
  sim.script_instruction_status(kTile, {}, 0x8);
  // Register tracing is off so the long polling loop is not logged.
  sim.set_trace_registers(false);
  const auto start = sim.now();
  EXPECT_EQ(outcome(device.execute_tile_instruction(kTile, 0, 0x41000000)), "device timeout: TDI instruction");
  // The timeout is 100 ms on the simulator's clock, and the upper bound checks that it is not
  // overshot by a full millisecond.
  EXPECT_GE(sim.now() - start, std::chrono::milliseconds(100));
  EXPECT_LT(sim.now() - start, std::chrono::milliseconds(101));
}

TEST_F(TileDebugTest, FailedReadStillLetsTheContextRunAgain) {
  sim.script_instruction_status(kTile, {}, 0x2);
  EXPECT_EQ(outcome(device.read_tile_word(kTile, 0x4C000)),
            "invalid device data: TDI instruction failed with status 0x2");
  // Even after status 0x2, the mask is restored to 0 and context 0 is resumed.
  EXPECT_EQ(break_and_resume_writes(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{reg(1), 0x1}, {reg(1), 0x0}, {reg(6), 0x1}}));
  EXPECT_EQ(sim.tile(kTile).contexts[0].state, 1u);
}

TEST_F(TileDebugTest, ContextThatDoesNotStopTimesOutAndKeepsTheBreak) {
  struct Case {
    const char* name;
    std::uint32_t state;
    StopBehaviour stop;
  };
  // An inactive supervisor is stopped like a running one, and never answers.
  for (const Case c : {Case{"unstoppable", 1, StopBehaviour::Never}, Case{"inactive", 0, StopBehaviour::Immediate}}) {
    auto& context = sim.tile(kTile).contexts[0];
    context.state = c.state;
    context.stop = c.stop;
    sim.tile(kTile).run_break = 0;
    sim.clear_trace();
    sim.set_trace_registers(false);
    EXPECT_EQ(outcome(device.read_tile_word(kTile, 0x4C000)), "device timeout: stopping tile context") << c.name;
    // The break bit set by the read stays in place, and no resume is written.
    EXPECT_EQ(sim.tile(kTile).run_break, 0x1u) << c.name;
    EXPECT_EQ(sim.tile(kTile).resume_writes, 0u) << c.name;
    sim.set_trace_registers(true);
  }
}

TEST_F(TileDebugTest, InactiveWorkerIsReadWithoutAStop) {
  sim.tile(kTile).contexts[1].state = 0;
  sim.write_tile_word(kTile, 0x50180, 77);
  // Context 1 is a worker; RefusalsTouchNothing shows this call refuses context 0.
  auto word = device.read_tile_word_from_inactive_context(kTile, 1, 0x50180);
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(*word, 77u);
  EXPECT_TRUE(break_and_resume_writes().empty());
}

TEST_F(TileDebugTest, ProgramCounterAndStatusReads) {
  auto& context = sim.tile(kTile).contexts[5];
  context.program_counter = 0x4C010;
  context.status = 0x1A5;
  auto pc = device.read_tile_program_counter(kTile, 5);
  ASSERT_TRUE(pc);
  EXPECT_EQ(*pc, 0x4C010u);
  auto status = device.read_tile_worker_status(kTile, 5);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0x1A5u);
  EXPECT_EQ(vrk_driver::TileException::from_status(*status).architecture_name(), "TEXCPT_INVALID_PC");
  // Each of the two reads runs two instructions, and the first one differs in its low bit between
  // the program counter read and the status read.
  EXPECT_EQ(sim.tile(kTile).executed,
            (std::vector<std::uint32_t>{0x41000000, 0x43008070, 0x41000001, 0x43008070}));
  EXPECT_EQ(context.state, 1u);
}

TEST_F(TileDebugTest, RefusalsTouchNothing) {
  struct Case {
    const char* name;
    std::function<std::expected<std::uint32_t, DriverError>()> call;
    const char* message;
  };
  // Ranges differ by call: context status refuses 7; state and word reads refuse 16, while 15 is
  // readable; worker-only calls refuse context 0; and tile addresses must be aligned and lie from
  // 0x4c000 up to below 0xe8000.
  const Case cases[] = {
      {"address below the window", [&] { return device.read_tile_word(kTile, 0x4BFFC); },
       "invalid device data: invalid tile memory address 0x4bffc"},
      {"address past the window", [&] { return device.read_tile_word(kTile, 0xE8000); },
       "invalid device data: invalid tile memory address 0xe8000"},
      {"unaligned address", [&] { return device.read_tile_word_from_context(kTile, 1, 0x4C002, false); },
       "invalid device data: invalid tile memory address 0x4c002"},
      {"status of context 7", [&] { return device.read_tile_context_status(kTile, 7); },
       "invalid device data: tile context out of range"},
      {"worker status of context 0", [&] { return device.read_tile_worker_status(kTile, 0); },
       "invalid device data: worker status requires a worker context"},
      {"inactive read through context 0", [&] { return device.read_tile_word_from_inactive_context(kTile, 0, 0x4C000); },
       "invalid device data: inactive SRAM diagnostic requires a worker context"},
      {"state of context 16", [&] { return device.tile_context_state(kTile, 16); },
       "invalid device data: tile context out of range"},
      {"word through context 16", [&] { return device.read_tile_word_from_context(kTile, 16, 0x4C000, false); },
       "invalid device data: tile context out of range"},
      {"inactive read through context 32", [&] { return device.read_tile_word_from_inactive_context(kTile, 32, 0x4C000); },
       "invalid device data: tile context out of range"},
      {"program counter of context 0xffffffff", [&] { return device.read_tile_program_counter(kTile, 0xFFFFFFFF); },
       "invalid device data: tile context out of range"},
      {"stopped-context word through context 16",
       [&] { return device.read_tile_word_in_context(kTile, 16, 0x4C000); },
       "invalid device data: tile context out of range"},
      {"instruction in context 16",
       [&]() -> std::expected<std::uint32_t, DriverError> {
         // Wraps the void result in a uint32 expected so it fits the table's call type.
         auto executed = device.execute_tile_instruction(kTile, 16, 0x41000000);
         if (!executed) return std::unexpected(executed.error());
         return 0;
       },
       "invalid device data: tile context out of range"},
      {"generic context 16",
       [&] {
         // The range error is returned, not the callback's 1.
         return device.with_stopped_tile_context(kTile, 16, [] { return std::expected<std::uint32_t, DriverError>(1); });
       },
       "invalid device data: tile context out of range"},
  };
  for (const auto& c : cases) {
    sim.clear_trace();
    EXPECT_EQ(outcome(c.call()), c.message) << c.name;
    // Every refusal comes before any register load or store.
    EXPECT_TRUE(sim.trace().empty()) << c.name;
  }
}

TEST_F(TileDebugTest, ContextFieldsBeyondTheWorkersAreStillReadable) {
  sim.tile(kTile).contexts[15].state = 3;
  auto state = device.tile_context_state(kTile, 15);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, 3u);
}

// The offsets here fit 0x30000 + tile * 0x40 + register * 4, as in the traces above. Tile 5120
// starts at 0x80000, which is refused, while tile 5119 register 15 is 0x7fffc, the last word below
// it. Register 0x40000000 on tile 0 gives 0x100030000, which the error prints in full.
TEST_F(TileDebugTest, TileRegistersMustLieInTheWindow) {
  EXPECT_EQ(outcome(device.tile_context_state(5120, 0)), "invalid device data: configuration offset 0x80000");
  EXPECT_TRUE(device.read_tile_debug(5119, 15));
  // A register number that would wrap 32 bits is refused, not aliased.
  EXPECT_EQ(outcome(device.write_tile_debug(0, 0x40000000, 1)),
            "invalid device data: configuration offset 0x100030000");
}

}  // namespace
}  // namespace vrk_driver_test
