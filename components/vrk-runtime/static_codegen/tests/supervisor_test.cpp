#include "vrk_runtime/static_codegen/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vrk_runtime/static_codegen/exchange_plans.hpp"
#include "vrk_runtime/static_codegen/testing/programs.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime::static_codegen {
namespace {

using namespace codegen_testing;
using vrk_compiler::LoweredTileProgram;
using vrk_testing::ErrorIs;

// Runtime routines at addresses whose call words are easy to check:
// call T via $mR is 0x18000000 | R << 20 | T >> 2.
const SymbolMap kSupervisorSymbols{
    {"vrk_stack_static_worker_barrier", 0x4C100},  // via $m7: 0x18713040
    {"vrk_stack_static_complete", 0x4C200},
    {"vrk_stack_static_repeat_call", 0x4C300},           // via $m9: 0x189130C0
    {"vrk_stack_static_host_run", 0x4C400},              // via $m9: 0x18913100
    {"vrk_stack_static_exchange_compute_run", 0x4C500},  // via $m9: 0x18913140
    {"vrk_stack_static_template_patch", 0x4C600},
    {"vrk_stack_static_sample_cycle", 0x4C700},       // via $m10: 0x18A131C0
    {"vrk_stack_static_sample_cycle_next", 0x4C704},  // via $m10: 0x18A131C1
    {"vrk_stack_mix_f16", 0x70000},                   // via $m10: 0x18A1C000
    {"vrk_stack_add_f16", 0x4D000},                   // via $m10: 0x18A13400
};

Result<Words> emit_words(const LoweredTileProgram& program, std::span<const std::uint32_t> plans,
                         std::uint32_t invocations, const HostCode& host = {}, const ProfileCode* profile = nullptr,
                         std::span<const ExchangeComputeRun> runs = {}, std::uint32_t base = 0x78000,
                         const SymbolMap& symbols = kSupervisorSymbols) {
  auto bytes = emit(program, symbols, plans, runs, {}, host, profile, base, invocations);
  if (!bytes) return std::unexpected(bytes.error());
  return words_of(*bytes);
}

// An idle and an active exchange, then a kernel with 4 inputs and 3 arguments.
LoweredTileProgram mixed_tile() {
  return program(5, exchange(0, kIdleRow, 0), exchange(0, {kSync, 0x40A00004, kReturn}, 1),
                 compute(1, "mix_f16", 0x60000, {0x61000, 0x62000, 0x63000, 0x64000}, {1, 2, 3}));
}
const Words kMixedPlans = {0x58000, 0x58010};

// The words of the mixed tile's loop body.
const Words kMixedSetUpAndSteps = {
    0x43F080A7,  // put 167, $m15
    0x43F080A4,  // put 164, $m15
    0x19800001,  // setzi $m8, 1
    0x438080A6,  // put 166, $m8
    0x41800003,  // idle exchange: sync
    0x18A16000,  //   call 0x58000 via $m10
    0x41800003,  // active exchange: sync
    0x18713040,  //   call the worker barrier via $m7
    0x18A16004,  //   call 0x58010 via $m10
    0x19260000,  // setzi $m2, 0x60000 (output)
    0x19361000,  // setzi $m3..$m6, the four inputs
    0x19462000,
    0x19563000,
    0x19664000,
    0x19700001,  // setzi $m7..$m9, the three arguments
    0x19800002,
    0x19900003,
    0x18A1C000,  // call vrk_stack_mix_f16 via $m10
};

TEST(SupervisorGoldenTest, OneInvocation) {
  Words expected = kMixedSetUpAndSteps;
  expected.insert(expected.end(), {0x1904C200, 0x43000000});  // jump vrk_stack_static_complete
  EXPECT_EQ(emit_words(mixed_tile(), kMixedPlans, 1).value(), expected);
}

TEST(SupervisorGoldenTest, ThreeInvocations) {
  Words expected = {
      0x22BBFFF8,  // add $m11, $m11, -8
      0x19000003,  // setzi $m0, 3
      0x4FB0F000,  // st32 $m0, [$m11 + $m15 + 0]; L = 0x7800C follows
  };
  expected.insert(expected.end(), kMixedSetUpAndSteps.begin(), kMixedSetUpAndSteps.end());
  expected.insert(expected.end(), {
                                      0x01B0F000,  // ld32 $m0, [$m11 + $m15 + 0]
                                      0x2200FFFF,  // add $m0, $m0, -1
                                      0x4FB0F000,  // st32 $m0, [$m11 + $m15 + 0]
                                      0x1301E01B,  // brz $m0, 0x7806C (word 27, after the jump)
                                      0x1907800C,  // setzi $m0, L
                                      0x43000000,  // br $m0
                                      0x22BB0008,  // add $m11, $m11, 8 (word 27)
                                      0x1904C200,  // jump vrk_stack_static_complete
                                      0x43000000,
                                  });
  EXPECT_EQ(emit_words(mixed_tile(), kMixedPlans, 3).value(), expected);
}

TEST(SupervisorGoldenTest, HostRuns) {
  // Active at A, A, B, then two inactive: runs of 2 at A and 1 at B, and an
  // inactive run of 2 that passes only its first address.
  const std::vector<HostPhaseCall> calls{
      {0x5A000, true, 0x5B000}, {0x5A000, true, 0x5B010}, {0x5A100, true, 0x5B020},
      {0x5A200, false, std::nullopt}, {0x5A300, false, 0x5B040}};
  TileCode code;
  ASSERT_TRUE(emit_host_phases(code, kSupervisorSymbols, calls).has_value());
  const Words expected{
      0x19200002, 0x1935B000, 0x1945A000, 0x18913100,  // count 2, table, A, host run
      0x19200001, 0x1935B020, 0x1945A100, 0x18913100,  // count 1, table, B, host run
      0x19200002, 0x1935A200, 0x189130C0,              // count 2, first address, repeat call
  };
  EXPECT_EQ(code.words, expected);
}

// A list held as runs of equal calls: the golden list above, whose two A
// calls differ in their table, and a list of repeats, whose equal calls
// collapse into one run each but still count one call apiece.
TEST(SupervisorGoldenTest, HostRunsFromRunsOfEqualCalls) {
  const HostPhaseCalls calls{{0x5A000, true, 0x5B000}, {0x5A000, true, 0x5B010}, {0x5A100, true, 0x5B020},
                             {0x5A200, false, std::nullopt}, {0x5A300, false, 0x5B040}};
  EXPECT_EQ(calls.runs().size(), 5u);
  TileCode code;
  ASSERT_TRUE(emit_host_phase_runs(code, kSupervisorSymbols, calls).has_value());
  EXPECT_EQ(code.words, (Words{0x19200002, 0x1935B000, 0x1945A000, 0x18913100, 0x19200001, 0x1935B020, 0x1945A100,
                               0x18913100, 0x19200002, 0x1935A200, 0x189130C0}));

  // 70000 inactive calls at F, 3 active at A with one table, 2 inactive.
  HostPhaseCalls repeats;
  repeats.append({0x5A400, false, std::nullopt}, 70000);
  repeats.append({0x5A000, true, 0x5B000}, 3);
  repeats.append({0x5A400, false, std::nullopt}, 2);
  EXPECT_EQ(repeats.size(), 70005u);
  EXPECT_EQ(repeats.runs().size(), 3u);
  code.words.clear();
  ASSERT_TRUE(emit_host_phase_runs(code, kSupervisorSymbols, repeats).has_value());
  EXPECT_EQ(code.words, (Words{0x19211170, 0x1935A400, 0x189130C0,               // 70000 = 0x11170, F, repeat call
                               0x19200003, 0x1935B000, 0x1945A000, 0x18913100,  // 3, table, A, host run
                               0x19200002, 0x1935A400, 0x189130C0}));
}

// Runs of equal calls stand for the list of every call: they expand to it,
// neighbouring runs differ, and they generate its words or its failure.
TEST(SupervisorTest, HostCallRunsGenerateLikeEveryCall) {
  std::mt19937 random(21);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<HostPhaseCall> calls;
    const std::size_t length = random() % 40;
    while (calls.size() < length) {
      // Repeats of one call, as a tile's list holds them.
      const bool active = random() % 3 == 0;
      const HostPhaseCall call{0x5A000 + 0x100 * static_cast<std::uint32_t>(random() % 3), active,
                               active || random() % 4 == 0
                                   ? std::optional<std::uint32_t>(0x5B000 + 0x10 * (random() % 2))
                                   : std::nullopt};
      // Now and then an active call without its table, which fails.
      const bool broken = active && round % 10 == 0 && random() % 4 == 0;
      calls.insert(calls.end(), 1 + random() % 5,
                   broken ? HostPhaseCall{call.address, true, std::nullopt} : call);
    }
    const HostPhaseCalls runs(calls);
    EXPECT_EQ(runs.size(), calls.size());
    EXPECT_EQ(runs.expanded(), calls);
    for (std::size_t k = 0; k < runs.runs().size(); ++k) {
      EXPECT_GT(runs.runs()[k].count, 0u);
      if (k > 0) {
        EXPECT_NE(runs.runs()[k].call, runs.runs()[k - 1].call);
      }
    }

    TileCode every, from_runs;
    const Result<void> expected = emit_host_phases(every, kSupervisorSymbols, calls);
    const Result<void> got = emit_host_phase_runs(from_runs, kSupervisorSymbols, runs);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_THAT(got, ErrorIs(expected.error().message()));
      continue;
    }
    EXPECT_EQ(from_runs.words, every.words);
  }
}

TEST(SupervisorGoldenTest, WeightPhasesRunOnceAndInputPhasesEveryInvocation) {
  const HostCode host{{{0x5A000, false, std::nullopt}}, {{0x5A100, false, std::nullopt}},
                      {{0x5A200, false, std::nullopt}}};
  const ProfileCode profile{0xA0000, {}, {}, std::nullopt};
  const Words expected{
      0x19200001, 0x1935A000, 0x189130C0,  // weights
      0x22BBFFF8, 0x19000002, 0x4FB0F000,  // counter; L = 0x78018
      0x19200001, 0x1935A100, 0x189130C0,  // inputs
      0x192A0000, 0x18A131C0,              // initial sample
      0x19200001, 0x1935A200, 0x189130C0,  // outputs
      0x01B0F000, 0x2200FFFF, 0x4FB0F000,
      0x13000000 | (0x78050 >> 2),         // brz $m0, word 20
      0x19078018, 0x43000000,              // jump L
      0x22BB0008, 0x1904C200, 0x43000000,
  };
  EXPECT_EQ(emit_words(program(0), {}, 2, host, &profile).value(), expected);
}

TEST(SupervisorGoldenTest, CompactRun) {
  // Plans: the idle row at 0x58000, the active row at 0x58010, the table at
  // 0x5801C with bit 0 clear for the idle plan.
  const auto tile = program(0, exchange(0, kIdleRow), compute(1, "add_f16", 0x60000, {0x61000, 0x62000}),
                            exchange(2, {kSync, 0x40A00004, kReturn}),
                            compute(3, "add_f16", 0x60000, {0x61000, 0x62000}));
  const auto plans = build_tile_exchange_plans(tile, {}, 2, {}, 1);
  ASSERT_TRUE(plans.has_value()) << error_text(plans);
  ASSERT_EQ(plans->compute_runs, (std::vector<ExchangeComputeRun>{{0, 2, 0x5801C, {0x58000, 0x58011}}}));
  const Words expected{
      0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,  // exchange set-up
      0x19200002,                                      // setzi $m2, 2 iterations
      0x1935801C,                                      // setzi $m3, the table
      0x19460000,                                      // setzi $m4, the output
      0x19561000, 0x19662000,                          // setzi $m5, $m6: the inputs
      0x1974D000,                                      // setzi $m7, vrk_stack_add_f16
      0x18913140,                                      // call the run routine via $m9
      0x1904C200, 0x43000000,
  };
  EXPECT_EQ(emit_words(tile, plans->addresses, 1, {}, nullptr, plans->compute_runs).value(), expected);
}

TEST(SupervisorTest, IdleExchangesNeedNoSetUpButTheBarrierSymbol) {
  const auto idle_only = program(0, exchange(0, kIdleRow), exchange(1, kIdleRow));
  EXPECT_EQ(emit_words(idle_only, Words{0x58000, 0x58000}, 1).value(),
            (Words{0x41800003, 0x18A16000, 0x41800003, 0x18A16000, 0x1904C200, 0x43000000}));
  SymbolMap without_barrier = kSupervisorSymbols;
  without_barrier.erase("vrk_stack_static_worker_barrier");
  EXPECT_EQ(error_text(emit_words(program(0), {}, 1, {}, nullptr, {}, 0x78000, without_barrier)),
            "static runtime has no vrk_stack_static_worker_barrier symbol");
}

TEST(SupervisorTest, SamplesOnlyForTrueFlagsAndAfterTheSyncBeforeTheBarrier) {
  const auto tile = program(0, exchange(0, {kSync, kReturn}), compute(1, "add_f16", 0x60000, {0x61000}),
                            idle(2));
  const ProfileCode profile{0xA0000, {true, false, false}, {false, false, true}, 0xA0100};
  const Words expected{
      0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,
      0x192A0000, 0x18A131C0,              // initial sample
      0x41800003, 0x18A131C1,              // sync, then the sample after it
      0x18713040, 0x18A16000,              // barrier, plan
      0x19260000, 0x19361000, 0x18A13400,  // kernel
      0x18A131C1,                          // after the idle step
      0x192A0100, 0x18A131C0,              // closing sample
      0x1904C200, 0x43000000,
  };
  EXPECT_EQ(emit_words(tile, Words{0x58000}, 1, {}, &profile).value(), expected);

  // Without any true flag the next-sample routine is never looked up.
  SymbolMap without_next = kSupervisorSymbols;
  without_next.erase("vrk_stack_static_sample_cycle_next");
  const ProfileCode quiet{0xA0000, {false, false, false}, {false, false, false}, std::nullopt};
  EXPECT_TRUE(emit_words(tile, Words{0x58000}, 1, {}, &quiet, {}, 0x78000, without_next).has_value());
  EXPECT_EQ(error_text(emit_words(tile, Words{0x58000}, 1, {}, &profile, {}, 0x78000, without_next)),
            "static runtime has no vrk_stack_static_sample_cycle_next symbol");
}

TEST(SupervisorTest, Failures) {
  const auto kernel_tile = [](Words inputs, Words arguments) {
    return program(5, compute(0, "mix_f16", 0x60000, std::move(inputs), std::move(arguments)));
  };
  const ProfileCode short_profile{0, {false}, {false, false}, std::nullopt};
  SymbolMap without_repeat = kSupervisorSymbols;
  without_repeat.erase("vrk_stack_static_repeat_call");
  struct Row {
    const char* name;
    Result<Words> result;
    const char* message;
  };
  const Row rows[] = {
      {"no invocation", emit_words(program(0), {}, 0), "static graph invocation count must be nonzero"},
      {"profile length", emit_words(program(0, idle(0), idle(1)), {}, 1, {}, &short_profile),
       "profile boundary count differs from tile step count"},
      {"missing plan", emit_words(mixed_tile(), Words{0x58000}, 1), "missing exchange plan address"},
      {"unused plan", emit_words(mixed_tile(), Words{0x58000, 0x58010, 0x58020}, 1), "unused exchange plan address"},
      {"no inputs", emit_words(kernel_tile({}, {}), {}, 1),
       "kernel mix_f16 on tile 5 needs 0 input/argument registers; at most 7 are available"},
      {"eight operands", emit_words(kernel_tile({1, 2, 3, 4, 5}, {6, 7, 8}), {}, 1),
       "kernel mix_f16 on tile 5 needs 8 input/argument registers; at most 7 are available"},
      {"argument registers past $m255", emit_words(kernel_tile(Words(253, 0x61000), {}), {}, 1),
       "kernel input register overflow"},
      {"inputs past 8 bits", emit_words(kernel_tile(Words(256, 0x61000), {}), {}, 1),
       "out of range integral type conversion attempted"},
      {"argument past 20 bits", emit_words(kernel_tile({0x61000}, {0x100000}), {}, 1),
       "exchange schedule is not encodable: setzi operand"},
      {"missing kernel", emit_words(program(5, compute(0, "gelu_f16", 0x60000, {0x61000})), {}, 1),
       "static runtime has no vrk_stack_gelu_f16 symbol"},
      {"unaligned plan", emit_words(mixed_tile(), Words{0x58000, 0x58012}, 1),
       "exchange schedule is not encodable: call operand"},
      {"active host run without table",
       emit_words(program(0), {}, 1, HostCode{{}, {{0x5A000, true, std::nullopt}}, {}}),
       "active host run has no descriptor table"},
      {"empty host list needs the repeat routine",
       emit_words(program(0), {}, 1, {}, nullptr, {}, 0x78000, without_repeat),
       "static runtime has no vrk_stack_static_repeat_call symbol"},
      {"loop head past 32 bits", emit_words(program(0), {}, 2, {}, nullptr, {}, 0xFFFFFFF8),
       "generated code address overflow"},
      {"loop head past 20 bits", emit_words(program(0), {}, 2, {}, nullptr, {}, 0xFFFF4),
       "exchange schedule is not encodable: setzi operand"},
      {"invocations past 20 bits", emit_words(program(0), {}, 0x100000),
       "exchange schedule is not encodable: setzi operand"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_text(row.result), row.message);
  }
}

TEST(SupervisorTest, FirstGenerationSymbols) {
  const auto tile = program(0, compute(0, "mix_f16", 1, {2}), idle(1), compute(2, "gelu_f16", 1, {2}),
                            compute(3, "mix_f16", 1, {2}));
  const SymbolMap symbols = first_generation_symbols(tile);
  EXPECT_EQ(symbols.size(), 10u);
  for (const char* name : {"vrk_stack_static_worker_barrier", "vrk_stack_static_complete", "vrk_stack_static_host_run",
                           "vrk_stack_static_repeat_call", "vrk_stack_static_exchange_compute_run",
                           "vrk_stack_static_template_patch", "vrk_stack_static_sample_cycle",
                           "vrk_stack_static_sample_cycle_next", "vrk_stack_mix_f16", "vrk_stack_gelu_f16"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(symbols.contains(name));
    EXPECT_EQ(symbols.at(name), 0x4C010u);
  }
}

TEST(SupervisorTest, StepPhasesAndRanges) {
  const auto tile = program(0, exchange(4, kIdleRow), exchange(4, kIdleRow, 1), compute(5, "a", 1, {2}), idle(6),
                            compute(8, "a", 1, {2}));
  EXPECT_EQ(step_phase(tile.steps[1]), 4u);
  EXPECT_EQ(step_phase(tile.steps[2]), 5u);
  EXPECT_EQ(step_phase(tile.steps[3]), 6u);
  EXPECT_EQ(phase_step_ranges(tile, {0, 5}, {4, 9}).value(),
            (std::vector<IndexRange>{{0, 2}, {2, 3}, {3, 4}, {4, 4}, {4, 5}}));
  EXPECT_EQ(error_text(phase_step_ranges(tile, {0, 5}, {4, 7})), "static template steps are not ordered by phase");
}

// Random programs: exchange steps (active or idle), kernel calls of 1 to 7
// operands and idle computes, with runs wherever the planner finds them; a
// run-friendly program calls one two-input kernel throughout.
LoweredTileProgram random_program(std::mt19937& random, bool run_friendly = false) {
  LoweredTileProgram tile;
  tile.tile = static_cast<std::uint16_t>(random() % 1472);
  const std::size_t steps = random() % 40;
  for (std::size_t phase = 0; phase < steps; ++phase) {
    // A run-friendly program mostly alternates exchanges and computes.
    const std::uint32_t kind = run_friendly ? (phase % 2 == 0 ? 0 : (random() % 6 == 0 ? 1 : 2)) : random() % 4;
    switch (kind) {
      case 0:
        append(tile, exchange(phase, random() % 2 ? kIdleRow : Words{kSync, 0x40A00000u + static_cast<std::uint32_t>(phase), kReturn}));
        break;
      case 1:
        append(tile, idle(phase));
        break;
      default: {
        if (run_friendly) {
          append(tile, compute(phase, "add_f16", 0x60000, {0x61000, 0x62000}));
          break;
        }
        const std::size_t inputs = 1 + random() % 7;
        const std::size_t arguments = random() % (8 - inputs);
        Words in(inputs), args(arguments);
        for (auto& w : in) w = 0x60000 + 4 * (random() % 4);
        for (auto& w : args) w = random() % 0x100000;
        append(tile, compute(phase, random() % 2 ? "mix_f16" : "add_f16", 0x60000, in, args));
      }
    }
  }
  return tile;
}

std::size_t exchange_count(const LoweredTileProgram& tile) {
  std::size_t n = 0;
  for (const auto& step : tile.steps) n += step.exchange() ? 1 : 0;
  return n;
}

TEST(SupervisorTest, StepCodeSizeCountsTheStepSection) {
  std::mt19937 random(5);
  std::size_t runs_seen = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    LoweredTileProgram tile = random_program(random, round % 3 == 0);
    const auto plans = build_tile_exchange_plans(tile, {}, exchange_count(tile), {}, 1);
    ASSERT_TRUE(plans.has_value()) << error_text(plans);
    runs_seen += plans->compute_runs.size();
    const Words words = emit_words(tile, plans->addresses, 1, {}, nullptr, plans->compute_runs).value();
    const StepCodeSize size = step_code_size(tile, plans->compute_runs);
    // Outside the step section: the exchange set-up (when any exchange is
    // active) and the completion jump.
    const bool active = std::ranges::any_of(tile.steps, [](const auto& s) {
      return s.exchange() && is_active_row(s.exchange()->row);
    });
    const std::size_t control = 4 * ((active ? 4 : 0) + 2);
    EXPECT_EQ(size.exchange + size.compute + size.fused_run + control, 4 * words.size());

    std::size_t calls = 0, argument_words = 0, fused = 0, covered = 0;
    for (const auto& run : plans->compute_runs) fused += run.iterations, covered += 2 * run.iterations;
    for (std::size_t s = 0; s < tile.steps.size(); ++s) {
      const bool in_run = std::ranges::any_of(plans->compute_runs, [s](const auto& run) {
        return s >= run.start_step && s < run.start_step + 2 * run.iterations;
      });
      if (const auto* compute = tile.steps[s].compute(); compute && !in_run)
        ++calls, argument_words += compute->command->arguments.size();
    }
    EXPECT_EQ(size.compute_calls, calls);
    EXPECT_EQ(size.compute_argument_words, argument_words);
    EXPECT_EQ(size.fused_compute_calls, fused);
    EXPECT_EQ(size.fused_run, 28 * plans->compute_runs.size());
  }
  EXPECT_GT(runs_seen, 50u);
}

// The length never depends on an address or symbol value.
TEST(SupervisorTest, LengthIsIndependentOfAddressesAndSymbols) {
  std::mt19937 random(9);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    LoweredTileProgram tile = random_program(random, round % 2 == 0);
    const auto plans = build_tile_exchange_plans(tile, {}, exchange_count(tile), {}, 1);
    ASSERT_TRUE(plans.has_value());
    std::vector<HostPhaseCall> host_calls;
    for (int i = 0; i < 6; ++i)
      host_calls.push_back({0x5A000 + 0x100 * static_cast<std::uint32_t>(random() % 2), random() % 2 == 0,
                            0x5B000});
    const HostCode host{host_calls, host_calls, host_calls};
    const std::uint32_t invocations = 1 + random() % 3;
    const auto first = emit(tile, first_generation_symbols(tile), plans->addresses, plans->compute_runs, {}, host,
                            nullptr, 0, invocations);
    ASSERT_TRUE(first.has_value()) << error_text(first);

    SymbolMap symbols = first_generation_symbols(tile);
    for (auto& [name, address] : symbols) address = 0x4C000 + 4 * (random() % 0x1000);
    Words addresses = plans->addresses;
    for (auto& a : addresses) a = 0x58000 + 8 * (random() % 0x1000);
    std::vector<ExchangeComputeRun> runs = plans->compute_runs;
    for (auto& run : runs) run.table_address = 0x60000 + 4 * (random() % 0x100);
    for (auto& call : host_calls) call.address += 0x1000, call.run_table = 0x5C000;
    const HostCode moved{host_calls, host_calls, host_calls};
    const auto later = emit(tile, symbols, addresses, runs, {}, moved, nullptr, 0x50000 + 4 * (random() % 0x1000),
                            invocations);
    ASSERT_TRUE(later.has_value()) << error_text(later);
    EXPECT_EQ(first->size(), later->size());
  }
}

}  // namespace
}  // namespace vrk_runtime::static_codegen
