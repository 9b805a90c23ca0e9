/*
 * Checks how a Schedule lowers into one program per tile against the cached 1472-tile topology.
 * Each non-empty exchange phase gives every tile one exchange step. Each compute phase gives a
 * tile its commands in schedule order, or else one idle step, and inputs resolve to staging or
 * home addresses. Small helpers build allocations, commands and schedules, and turn results into
 * "ok" or an error message so cases compare one string. Errors are pinned to the first failure in
 * schedule order, and the plain lowering and the one that releases the phases are held to the same
 * programs and messages at any worker count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gemm_example.hpp"
#include "vrk_base/log.hpp"
#include "vrk_compiler/blocked_gemm.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {
namespace {

// Built on the first call and kept for the process, so every lowering in these tests uses one
// topology object; the Failures cases rely on it having 1472 tiles.
const vrk_exchange::Topology& k710_topology() {
  static const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  return topology;
}

using Words = std::vector<std::uint32_t>;

// The row that tiles outside an exchange phase are expected to get; tests compare it word by word
// and also use it to pick out the one shared row instance among the lowered steps.
const Words kInactiveRow = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// A home of 0x100 bytes, live from phase 0 with an open end, so it is found at any phase; an
// output or input on that tile needs one, or lowering reports a missing home.
Allocation program_home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{TensorId(tensor), tile, address, 0x100, 0, kOpenLifetime, AllocationKind::home()};
}

// A staging buffer filled by exchange phase `phase` and live over [phase, phase + 1). A compute
// phase reading it at phase + 1 gets this address, since the upper end of a staging lifetime
// counts as covering the reading phase: staging from phase 0 serves compute phase 1 in
// InputAddressesFollowTheStagingLifetime.
Allocation program_staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase) {
  return Allocation{TensorId(tensor), tile, address, 0x100, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

// The last argument is the output's number, so a lowered command can be traced back to the command
// it came from; the key and metadata are fixed so a lowered command can be compared whole.
KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs = {}) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId(output);
  c.inputs = std::move(inputs);
  c.arguments = {7, 8, static_cast<std::uint32_t>(output)};
  c.specialization = SpecializationKey{"add_f16", {16, 32}, 6, "residual-add", 8};
  c.metadata = {{"label", "add"}, {"row_start", "16"}};
  return c;
}

CompileResult<std::vector<LoweredTileProgram>> lower_programs(const Schedule& s) {
  return s.lower_tile_programs(k710_topology());
}

// Turns a result into "ok" or its message, so success and failure cases compare as one string.
std::string program_error(const Schedule& s) {
  auto result = lower_programs(s);
  return result ? std::string("ok") : result.error().message();
}

// The same through the lowering that releases a copy's phases.
std::string releasing_program_error(Schedule s) {
  // The schedule is taken by value because this lowering empties its phases; the caller's case
  // stays whole for the plain lowering.
  auto result = s.lower_tile_programs_releasing_phases(k710_topology());
  return result ? std::string("ok") : result.error().message();
}

// Whether every phase of `s` is left without its commands or transfers, their
// room freed.
bool phases_released(const Schedule& s) {
  // Capacity, not size, is tested, so a phase that was only cleared but kept its storage counts as
  // not released; a phase without compute() is taken to be an exchange phase.
  return std::ranges::all_of(s.phases, [](const Phase& phase) {
    if (const ComputePhase* compute = phase.compute()) return compute->commands.capacity() == 0;
    return phase.exchange()->transfers.capacity() == 0;
  });
}

// A row's words, to compare by value.
Words words(ExchangeRow row) { return Words(row.begin(), row.end()); }

const LoweredTileStep::Exchange& exchange_step(const LoweredTileProgram& program, std::size_t i) {
  // at() throws on an index past the steps, which the test reports as a failure instead of reading
  // out of range.
  const auto* step = program.steps.at(i).exchange();
  // EXPECT rather than ASSERT, since a gtest ASSERT returns void and cannot sit in a helper
  // returning a reference; on a missing step the static empty Exchange is returned, so the
  // caller's checks fail without dereferencing null.
  EXPECT_NE(step, nullptr) << "step " << i << " of tile " << program.tile;
  static const LoweredTileStep::Exchange none{};
  return step != nullptr ? *step : none;
}

TEST(LowerTilePrograms, NoPhasesGiveEmptyProgramsInTileOrder) {
  const Schedule s{.tile_count = 5};
  // Records log lines at info level while it lives; exactly two are expected, the second being the
  // summary naming the tile count.
  vrk_base::log::Capture capture("info");
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 5u);
  for (std::uint16_t t = 0; t < 5; ++t) {
    EXPECT_EQ((*programs)[t].tile, t);
    EXPECT_TRUE((*programs)[t].steps.empty());
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("INFO lowered per-tile programs tiles=5"), std::string::npos) << lines[1];
}

// The 2-to-0 transfer of one word: each of the two tiles gets its row closed
// at the phase's horizon of 171 cycles, every other tile the inactive row.
TEST(LowerTilePrograms, TwoToZeroTransferGolden) {
  Schedule s{.tile_count = 1472};
  // One transfer of 4 bytes of tensor 1 from tile 2 to tile 0, in exchange phase 0.
  s.phases = {ExchangePhase{{Transfer{2, 0, TensorId(1), 4}}}};
  // The sender holds the tensor at its home; the receiver gets a staging buffer for phase 0.
  s.allocations = {program_home(1, 2, 0x60000), program_staging(1, 0, 0x50040, 0)};
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472u);
  // Receiver: 113 + 58 = 171 cycles, nothing to add but the return.
  EXPECT_EQ(words(exchange_step((*programs)[0], 0).row),
            (Words{0x41800003, 0x641C0040, 0x64000640, 0x61914010, 0x40A00005, 0x43A00000}));
  // Sender: 140 cycles, then a delay of 30 (31 cycles) up to 171.
  EXPECT_EQ(words(exchange_step((*programs)[2], 0).row), (Words{0x41800003, 0x40A0008A, 0x780C0001, 0x40A0001E, 0x43A00000}));
  // Tile 1, between the two, and the last tile stand for all tiles outside the transfer.
  EXPECT_EQ(words(exchange_step((*programs)[1], 0).row), kInactiveRow);
  EXPECT_EQ(words(exchange_step((*programs)[1471], 0).row), kInactiveRow);
}

TEST(LowerTilePrograms, ExchangePhaseGivesEveryTileOneStepSharingTheInactiveRow) {
  Schedule s{.tile_count = 6};
  // The exchange sits at phase 1 between two compute phases without commands, which become idle
  // compute steps on every tile.
  s.phases = {ComputePhase{OpId(0), {}}, ExchangePhase{{Transfer{0, 1, TensorId(3), 64}}}, ComputePhase{OpId(2), {}}};
  s.allocations = {program_home(3, 0, 0x60000), program_staging(3, 1, 0x50000, 1)};
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 6u);
  // Tile 2 takes no part, so its row is the shared inactive one; its storage address is what the
  // other outside tiles are compared with.
  const ExchangeRow shared = exchange_step((*programs)[2], 1).row;
  ASSERT_FALSE(shared.empty());
  EXPECT_EQ(words(shared), kInactiveRow);
  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(testing::Message() << "tile " << program.tile);
    ASSERT_EQ(program.steps.size(), 3u);
    ASSERT_NE(program.steps[0].idle_compute(), nullptr);
    ASSERT_NE(program.steps[2].idle_compute(), nullptr);
    const LoweredTileStep::Exchange& step = exchange_step(program, 1);
    EXPECT_EQ(step.phase, 1u);
    EXPECT_EQ(step.epoch, 0u);
    // Tiles 0 and 1 are the transfer's sender and receiver, and get rows of their own.
    if (program.tile <= 1) {
      EXPECT_NE(step.row.data(), shared.data());
      EXPECT_NE(words(step.row), kInactiveRow);
      EXPECT_EQ(step.row.front(), 0x41800003u);
      EXPECT_EQ(step.row.back(), 0x43A00000u);
    } else {
      EXPECT_EQ(step.row.data(), shared.data());  // the one instance, not a copy
      EXPECT_EQ(step.row.size(), shared.size());
      EXPECT_EQ(&step, &exchange_step((*programs)[2], 1));  // so is the epoch's idle exchange
    }
  }
}

TEST(LowerTilePrograms, EmptyExchangePhaseLeavesNoStep) {
  Schedule s{.tile_count = 3};
  // The empty exchange phase at index 0 adds no step; only the compute phase remains, as the
  // command on tile 1 or an idle step elsewhere.
  s.phases = {ExchangePhase{}, ComputePhase{OpId(1), {command(1, 4)}}};
  s.allocations = {program_home(4, 1, 0x1000)};
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(testing::Message() << "tile " << program.tile);
    ASSERT_EQ(program.steps.size(), 1u);
    EXPECT_EQ(program.steps[0].exchange(), nullptr);
  }
}

TEST(LowerTilePrograms, ComputePhaseGivesCommandsOrIdleSteps) {
  Schedule s{.tile_count = 7};
  // Commands on tiles 5, 2, 3 and 2: tile 2 gets two, and tiles 0, 1, 4 and 6 get none.
  s.phases = {ComputePhase{OpId(0), {command(5, 10), command(2, 11), command(3, 12), command(2, 13)}}};
  s.allocations = {program_home(10, 5, 0x1000), program_home(11, 2, 0x2000), program_home(12, 3, 0x3000),
                   program_home(13, 2, 0x4000)};
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  // A tile without commands gets one idle step naming the op and phase 0.
  for (std::uint16_t tile : {0, 1, 4, 6}) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    ASSERT_EQ((*programs)[tile].steps.size(), 1u);
    const auto* idle = (*programs)[tile].steps[0].idle_compute();
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(*idle, (LoweredTileStep::IdleCompute{OpId(0), 0}));
  }
  // Tile 2: its two commands in command order, no idle step.
  ASSERT_EQ((*programs)[2].steps.size(), 2u);
  ASSERT_NE((*programs)[2].steps[0].compute(), nullptr);
  ASSERT_NE((*programs)[2].steps[1].compute(), nullptr);
  EXPECT_EQ((*programs)[2].steps[0].compute()->command->output, TensorId(11));
  // The second step is the command for tensor 13, whose home on tile 2 is 0x4000; command order is
  // kept, not address or tensor order.
  EXPECT_EQ((*programs)[2].steps[1].compute()->command->output_address, 0x4000u);
  ASSERT_EQ((*programs)[5].steps.size(), 1u);
  // The arguments of command(5, 10): 7, 8 and the output number 10.
  const std::uint32_t arguments[] = {7, 8, 10};
  // output_address comes from tensor 10's home on tile 5; the key, metadata and arguments are
  // carried over from the command as they were.
  const LoweredComputeCommand expected{.op = OpId(0),
                                       .phase = 0,
                                       .output_address = 0x1000,
                                       .output = TensorId(10),
                                       .arguments = arguments,
                                       .specialization = SpecializationKey{"add_f16", {16, 32}, 6, "residual-add", 8},
                                       .metadata = {{"label", "add"}, {"row_start", "16"}}};
  ASSERT_NE((*programs)[5].steps[0].compute(), nullptr);
  EXPECT_EQ(*(*programs)[5].steps[0].compute()->command, expected);
}

// Tensor 8 is staged on tile 1 by exchange phase 0 (lifetime [0, 1)) and read
// by compute phases 1 and 3.
TEST(LowerTilePrograms, InputAddressesFollowTheStagingLifetime) {
  struct Case {
    const char* name;
    bool input_home;
    std::vector<std::uint32_t> addresses;
    std::string error;
  };
  // With a home, phase 1 reads the staging buffer, whose lifetime [0, 1) covers reading phase 1,
  // while phase 3 is past it and reads the home at 0x2000. Without a home, phase 1 still finds the
  // staging buffer but phase 3 has nothing, so the whole lowering fails.
  const Case cases[] = {
      {"with a home", true, {0x50000, 0x2000}, "ok"},
      {"without a home", false, {}, "SRAM allocation failed: missing home allocation for tensor 8 on tile 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s{.tile_count = 2};
    s.phases = {ExchangePhase{{Transfer{0, 1, TensorId(8), 64}}},
                ComputePhase{OpId(1), {command(1, 9, {TensorId(8)})}},
                ExchangePhase{},
                ComputePhase{OpId(3), {command(1, 9, {TensorId(9), TensorId(8)})}}};
    s.allocations = {program_home(8, 0, 0x60000), program_staging(8, 1, 0x50000, 0), program_home(9, 1, 0x1000)};
    if (c.input_home) s.allocations.push_back(program_home(8, 1, 0x2000));
    const auto programs = lower_programs(s);
    // The error string, or "ok", is checked before any step is looked at.
    ASSERT_EQ(programs ? std::string("ok") : programs.error().message(), c.error);
    if (!programs) continue;
    const LoweredTileProgram& tile1 = (*programs)[1];
    ASSERT_EQ(tile1.steps.size(), 3u);
    ASSERT_NE(tile1.steps[1].compute(), nullptr);
    ASSERT_NE(tile1.steps[2].compute(), nullptr);
    EXPECT_EQ(words(tile1.steps[1].compute()->command->input_addresses), Words{c.addresses[0]});
    // Inputs keep their listed order: tensor 9's home 0x1000, then tensor 8's address for phase 3.
    EXPECT_EQ(words(tile1.steps[2].compute()->command->input_addresses), (Words{0x1000, c.addresses[1]}));
  }
}

TEST(LowerTilePrograms, Failures) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::string error;
  };
  // Builds a schedule from parts so each case fits in one initializer; cases hold it by value, and
  // each lowering gets its own copy.
  auto schedule = [](std::uint16_t tiles, std::vector<Phase> phases, std::vector<Allocation> allocations) {
    Schedule s{.tile_count = tiles};
    s.phases = std::move(phases);
    s.allocations = std::move(allocations);
    return s;
  };
  // The cases pin which failure wins: the first in schedule order, by phase and then by command,
  // not the one on the lowest tile, whether it is a missing home or a tile beyond tile_count. In
  // "first failing command of a phase" the command on tile 1400 (tensor 2) is second in the list,
  // ahead of tile 3's missing tensor 3, and so is named.
  const Case cases[] = {
      // The topology has 1472 tiles; the schedule only 4.
      {"command on tile tile_count",
       schedule(4, {ComputePhase{OpId(0), {command(4, 1)}}}, {program_home(1, 4, 0x1000)}),
       "invalid graph: compute command tile 4 exceeds tile count 4"},
      {"output without home",
       schedule(4, {ComputePhase{OpId(0), {command(2, 1)}}}, {program_staging(1, 2, 0x50000, 0)}),
       "SRAM allocation failed: missing home allocation for tensor 1 on tile 2"},
      {"output home on another tile",
       schedule(4, {ComputePhase{OpId(0), {command(2, 1)}}}, {program_home(1, 3, 0x1000)}),
       "SRAM allocation failed: missing home allocation for tensor 1 on tile 2"},
      {"exchange failure", schedule(1473, {}, {}), "invalid graph: exchange topology has too few tiles"},
      // The exchange lowering runs before any compute phase is looked at.
      {"exchange before compute",
       schedule(4, {ComputePhase{OpId(0), {command(4, 1)}}, ExchangePhase{{Transfer{1, 1, TensorId(1), 4}}}}, {}),
       "invalid graph: invalid exchange transfer"},
      // Tiles build their programs apart; the first failing command in
      // schedule order decides, whichever tile it is on.
      {"first failing command of a phase",
       schedule(1472, {ComputePhase{OpId(0), {command(5, 1), command(1400, 2), command(3, 3)}}},
                {program_home(1, 5, 0x1000)}),
       "SRAM allocation failed: missing home allocation for tensor 2 on tile 1400"},
      {"first failing command among neighbouring tiles",
       schedule(1472, {ComputePhase{OpId(0), {command(2, 1), command(1, 2)}}}, {}),
       "SRAM allocation failed: missing home allocation for tensor 1 on tile 2"},
      {"earlier phase before lower tile",
       schedule(1472,
                {ComputePhase{OpId(0), {command(900, 1)}}, ExchangePhase{},
                 ComputePhase{OpId(2), {command(0, 2), command(900, 3)}}},
                {program_home(1, 900, 0x1000)}),
       "SRAM allocation failed: missing home allocation for tensor 2 on tile 0"},
      {"failing command before a command beyond the tiles",
       schedule(4, {ComputePhase{OpId(0), {command(1, 1)}}, ComputePhase{OpId(1), {command(9, 2)}}}, {}),
       "SRAM allocation failed: missing home allocation for tensor 1 on tile 1"},
      {"command beyond the tiles before a failing command",
       schedule(4, {ComputePhase{OpId(0), {command(0, 1), command(9, 2), command(1, 3)}}},
                {program_home(1, 0, 0x1000)}),
       "invalid graph: compute command tile 9 exceeds tile count 4"},
      {"input without home",
       schedule(4, {ComputePhase{OpId(0), {command(3, 1, {TensorId(2)})}}}, {program_home(1, 3, 0x1000)}),
       "SRAM allocation failed: missing home allocation for tensor 2 on tile 3"},
      // A command's output is looked up before its inputs, in order.
      {"output and input without homes",
       schedule(4, {ComputePhase{OpId(0), {command(3, 1, {TensorId(2)})}}}, {}),
       "SRAM allocation failed: missing home allocation for tensor 1 on tile 3"},
      {"second input without home",
       schedule(4, {ComputePhase{OpId(0), {command(3, 1, {TensorId(2), TensorId(4), TensorId(5)})}}},
                {program_home(1, 3, 0x1000), program_home(2, 3, 0x2000)}),
       "SRAM allocation failed: missing home allocation for tensor 4 on tile 3"},
      // Exchange phases lower apart too: the first failing one decides.
      {"first failing exchange phase",
       schedule(1472,
                {ExchangePhase{{Transfer{1, 2, TensorId(1), 4}}}, ComputePhase{OpId(1), {}},
                 ExchangePhase{{Transfer{1, 1, TensorId(1), 4}}}},
                {}),
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 1 on tile 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain and the releasing lowering must agree on each message.
    EXPECT_EQ(program_error(c.schedule), c.error);
    EXPECT_EQ(releasing_program_error(c.schedule), c.error);
  }
}

// The programs are built on oneTBB's workers; how many there are never shows.
TEST(LowerTilePrograms, ProgramsDoNotDependOnTheWorkerCount) {
  // The example plan gives a full-sized schedule; lowered with one worker, it yields the reference
  // programs.
  const auto plan = plan_blocked_gemm(gemm_testing::example_gemm());
  ASSERT_TRUE(plan) << plan.error().message();
  std::optional<std::vector<LoweredTileProgram>> one_worker;
  {
    // The limit lasts only for this block; the reference programs are moved out before it ends.
    vrk_parallel::WorkerLimit limit(1);
    auto programs = lower_programs(plan->schedule);
    ASSERT_TRUE(programs) << programs.error().message();
    one_worker = std::move(*programs);
  }
  for (std::size_t workers : {2, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    vrk_parallel::WorkerLimit limit(workers);
    const auto programs = lower_programs(plan->schedule);
    ASSERT_TRUE(programs) << programs.error().message();
    // Whole programs are compared, so rows, steps and commands must all match the one-worker
    // lowering.
    EXPECT_TRUE(*programs == *one_worker);
  }
}

// Enough commands that filing by tile splits them into several chunks: three
// phases of 70,000 commands on tiles in scrambled order. Each tile's steps
// hold its commands in schedule order, and a command beyond the tiles is
// reported by its place in schedule order, whichever chunk holds it.
TEST(LowerTilePrograms, ManyCommandsKeepScheduleOrderOnEveryTile) {
  constexpr std::uint16_t kTiles = 1472;
  constexpr std::size_t kPerPhase = 70000;
  Schedule s{.tile_count = kTiles};
  // Every tile has a home for tensor 1, which every command outputs, so no command fails for want
  // of one.
  for (std::uint16_t t = 0; t < kTiles; ++t) s.allocations.push_back(program_home(1, t, 0x1000));
  std::vector<std::vector<std::uint32_t>> expected(kTiles);  // each tile's arguments[2], in order
  std::uint32_t number = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    ComputePhase phase{OpId(p), {}};
    phase.commands.reserve(kPerPhase);
    for (std::size_t i = 0; i < kPerPhase; ++i, ++number) {
      // Multiplying by 7919 and reducing mod 1472 scatters consecutive commands over the tiles:
      // number 1 goes to tile 559 and number 2 to 1118. As 7919 shares no factor with 1472 = 2^6 *
      // 23, each run of 1472 numbers covers every tile once, so each tile gets 142 or 143 of the
      // 210,000 commands.
      const auto tile = static_cast<std::uint16_t>((number * 7919u) % kTiles);
      KernelCommand c;
      c.tile = tile;
      c.output = TensorId(1);
      // The running number, unique across all three phases, is what each tile's steps are checked
      // against.
      c.arguments = {number};
      c.specialization = SpecializationKey{"add_f16", {}, 6, "", 8};
      phase.commands.push_back(std::move(c));
      expected[tile].push_back(number);
    }
    s.phases.push_back(std::move(phase));
  }
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    std::vector<std::uint32_t> numbers;
    for (const LoweredTileStep& step : (*programs)[t].steps) {
      ASSERT_NE(step.compute(), nullptr) << "tile " << t;
      numbers.push_back(step.compute()->command->arguments[0]);
    }
    ASSERT_EQ(numbers, expected[t]) << "tile " << t;
  }
  // Releasing lowers the phases in several runs, to the same programs.
  Schedule released = s;
  const auto released_programs = released.lower_tile_programs_releasing_phases(k710_topology());
  ASSERT_TRUE(released_programs) << released_programs.error().message();
  EXPECT_TRUE(*released_programs == *programs);
  EXPECT_TRUE(phases_released(released));

  // A failing command in a later phase (another run) is found after the
  // earlier ones were lowered, the first in schedule order.
  Schedule failing = s;
  // Both commands lose their home, tensor 3 at 69999 and tensor 2 at 69998; the earlier of the
  // two, 69998, is the one named.
  failing.phases[2].compute()->commands[69999].output = TensorId(3);
  failing.phases[2].compute()->commands[69998].output = TensorId(2);
  const std::string missing = fmt::format("SRAM allocation failed: missing home allocation for tensor 2 on tile {}",
                                          failing.phases[2].compute()->commands[69998].tile);
  EXPECT_EQ(program_error(failing), missing);
  EXPECT_EQ(releasing_program_error(failing), missing);
  // A failure in the first run stops before the runs after it.
  Schedule failing_first = s;
  // Only the fourth command of phase 0 fails, inside the first run.
  failing_first.phases[0].compute()->commands[3].output = TensorId(2);
  const std::string missing_first = fmt::format(
      "SRAM allocation failed: missing home allocation for tensor 2 on tile {}",
      failing_first.phases[0].compute()->commands[3].tile);
  EXPECT_EQ(program_error(failing_first), missing_first);
  EXPECT_EQ(releasing_program_error(failing_first), missing_first);

  // Commands beyond the tiles in the second and third phases (other chunks).
  s.phases[2].compute()->commands[5].tile = kTiles + 2;
  s.phases[1].compute()->commands[60000].tile = kTiles + 1;
  EXPECT_EQ(program_error(s), "invalid graph: compute command tile 1473 exceeds tile count 1472");
  EXPECT_EQ(releasing_program_error(s), "invalid graph: compute command tile 1473 exceeds tile count 1472");
}

// Lowering that releases the phases lowers the same programs, with the
// commands' keys and metadata moved along, and leaves every phase empty and
// the allocations as they were. The programs need nothing of the schedule:
// they, and a copy of one, outlive it and the other programs.
TEST(LowerTilePrograms, ReleasingThePhasesLowersTheSamePrograms) {
  auto plan = plan_blocked_gemm(gemm_testing::example_gemm());
  ASSERT_TRUE(plan) << plan.error().message();
  // Gives each command owned text for its role and a metadata entry naming its output, so the
  // programs carry strings that differ per command and must come along when keys and metadata are
  // moved out.
  for (Phase& phase : plan->schedule.phases) {
    if (ComputePhase* compute = phase.compute()) {
      for (KernelCommand& c : compute->commands) {
        SpecializationKey key = c.specialization;
        key.role = KeyText::owned("role of tensor " + std::to_string(c.output.value));
        c.specialization = key;
        c.metadata["output"] = std::to_string(c.output.value);
      }
    }
  }
  // Lowered from the schedule left whole, as the reference.
  const auto expected = lower_programs(plan->schedule);
  ASSERT_TRUE(expected) << expected.error().message();
  std::vector<LoweredTileProgram> programs;
  {
    // The copy is destroyed at the end of this block, before the programs are compared, so
    // anything they still pointed into would show.
    Schedule s = plan->schedule;
    auto released = s.lower_tile_programs_releasing_phases(k710_topology());
    ASSERT_TRUE(released) << released.error().message();
    programs = std::move(*released);
    EXPECT_TRUE(phases_released(s));
    EXPECT_EQ(s.phases.size(), plan->schedule.phases.size());
    // Releasing touches only the phases; their count and the allocations stay as they were.
    EXPECT_TRUE(s.allocations == plan->schedule.allocations);
  }
  EXPECT_TRUE(programs == *expected);
  // A program with a compute command, so the copy holds a key and metadata to check.
  const auto busy = std::ranges::find_if(programs, [](const LoweredTileProgram& program) {
    return std::ranges::any_of(program.steps, [](const LoweredTileStep& step) {
      return step.compute() != nullptr && step.compute()->command != nullptr;
    });
  });
  ASSERT_NE(busy, programs.end());
  const LoweredTileProgram copy = *busy;
  const std::size_t tile = copy.tile;
  // Empties `programs` (see ReleasingLeavesNoPrograms); the copy made before must still equal the
  // reference tile's program.
  release_tile_programs(programs);
  EXPECT_EQ(copy, (*expected)[tile]);
}

TEST(LowerTilePrograms, ReleasingLeavesNoPrograms) {
  const auto plan = plan_blocked_gemm(gemm_testing::example_gemm());
  ASSERT_TRUE(plan) << plan.error().message();
  auto programs = lower_programs(plan->schedule);
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472u);
  release_tile_programs(*programs);
  EXPECT_TRUE(programs->empty());
}

TEST(LowerTilePrograms, EveryProgramHasOneExchangeStepPerNonEmptyExchangePhase) {
  Schedule s{.tile_count = 40};
  // Sources: tensor 1 at its home on tile 0, tensor 2 on tile 33.
  s.allocations = {program_home(1, 0, 0x60000), program_home(2, 33, 0x60000)};
  // Phases 0, 4 and 6 move data between varying tiles; phase 2 moves nothing.
  s.phases = {ExchangePhase{{Transfer{0, 7, TensorId(1), 64}, Transfer{0, 9, TensorId(1), 64}}},
              ComputePhase{OpId(1), {command(7, 1)}},
              ExchangePhase{},
              ComputePhase{OpId(3), {}},
              ExchangePhase{{Transfer{33, 2, TensorId(2), 8}}},
              ComputePhase{OpId(5), {}},
              ExchangePhase{{Transfer{0, 39, TensorId(1), 4}, Transfer{33, 0, TensorId(2), 8}}},
              ComputePhase{OpId(7), {}}};
  // Phase 1's command on tile 7 outputs tensor 1, which needs a home there besides the staging
  // buffer.
  s.allocations.push_back(program_home(1, 7, 0x1000));
  // A staging buffer for each receiving tile, at the phase of its transfer.
  for (auto [tensor, tile, phase] : {std::tuple{1, 7, 0}, {1, 9, 0}, {2, 2, 4}, {1, 39, 6}, {2, 0, 6}}) {
    s.allocations.push_back(program_staging(tensor, static_cast<std::uint16_t>(tile), 0x50000, phase));
  }
  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(testing::Message() << "tile " << program.tile);
    std::vector<std::size_t> exchange_phases;
    std::vector<std::size_t> step_phases;  // as the steps carry them, whichever epoch's store holds the row
    std::size_t compute_like = 0;
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* exchange = step.exchange()) {
        exchange_phases.push_back(exchange->phase);
        step_phases.push_back(step.exchange_phase());
      } else {
        ++compute_like;
      }
    }
    // Phase 2 moved nothing and gives no step; all 40 tiles must show the same three phases,
    // whether they take part in a transfer or not.
    EXPECT_EQ(exchange_phases, (std::vector<std::size_t>{0, 4, 6}));
    EXPECT_EQ(step_phases, exchange_phases);
    // One step per compute phase: the command on tile 7 in phase 1, or an idle step.
    EXPECT_EQ(compute_like, 4u);
  }
}

// The 256 x 768 x 768 FP16 product in 64 x 64 blocks on all 1472 tiles.
TEST(LowerTilePrograms, BlockedGemmExampleLowersToLockstepProgramsOnEveryTile) {
  const auto plan = plan_blocked_gemm(gemm_testing::example_gemm());
  ASSERT_TRUE(plan) << plan.error().message();
  const Schedule& s = plan->schedule;
  // Indices of the non-empty exchange phases, the only ones expected to appear as steps.
  std::vector<std::size_t> busy_exchanges;
  std::size_t compute_phases = 0;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const ExchangePhase* exchange = s.phases[p].exchange(); exchange && !exchange->transfers.empty()) {
      busy_exchanges.push_back(p);
    }
    if (s.phases[p].is_compute()) ++compute_phases;
  }
  ASSERT_FALSE(busy_exchanges.empty());

  const auto programs = lower_programs(s);
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472u);

  // Per exchange phase: the one shared inactive row, and the cycles all own rows run.
  std::map<std::size_t, const std::uint32_t*> inactive;
  std::map<std::size_t, std::uint32_t> horizon;
  for (const LoweredTileProgram& program : *programs) {
    SCOPED_TRACE(testing::Message() << "tile " << program.tile);
    std::vector<std::size_t> exchange_phases;
    std::size_t compute_like = 0;
    for (const LoweredTileStep& step : program.steps) {
      const auto* exchange = step.exchange();
      if (exchange == nullptr) {
        ++compute_like;
        continue;
      }
      exchange_phases.push_back(exchange->phase);
      ASSERT_FALSE(exchange->row.empty());
      // Tiles outside a phase must share one row instance; the first one seen for a phase is
      // recorded, and the rest are compared with its address.
      if (words(exchange->row) == kInactiveRow) {
        auto [it, first] = inactive.try_emplace(exchange->phase, exchange->row.data());
        EXPECT_EQ(it->second, exchange->row.data()) << "phase " << exchange->phase;
        continue;
      }
      // The cycles a row runs, derived from its words; every own row of a phase must give the same
      // count, which keeps the tiles in lockstep.
      const std::uint32_t cycles = vrk_exchange::plan_event_cycles(words(exchange->row)).value();
      auto [it, first] = horizon.try_emplace(exchange->phase, cycles);
      EXPECT_EQ(it->second, cycles) << "phase " << exchange->phase;
      EXPECT_EQ(exchange->row.back(), vrk_exchange::kReturnWord);
    }
    ASSERT_EQ(exchange_phases, busy_exchanges);
    // At least one step per compute phase; a tile with several commands in a phase has more.
    EXPECT_GE(compute_like, compute_phases);
  }
  // Some tile sits out every phase, and every phase has a tile at work.
  EXPECT_EQ(inactive.size(), busy_exchanges.size());
  EXPECT_EQ(horizon.size(), busy_exchanges.size());
  EXPECT_EQ(inactive.begin()->second, inactive.rbegin()->second);  // one instance for the whole lowering
}

}  // namespace
}  // namespace vrk_compiler
