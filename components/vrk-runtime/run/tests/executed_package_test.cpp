// Card-wide packages of a small graph, packaged with the kit-assembled device
// objects and run through the device run on the simulated card that executes
// their tile images, against the schedule interpreter on the same inputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "support/sim_card.hpp"
#include "support/small_graph.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/profile/profiled_package.hpp"

namespace vrk_runtime {
namespace {

using sim_testing::Bytes;
using sim_testing::Card;
using sim_testing::small_graph;
using sim_testing::small_graph_objects;
using vrk_package::Application;

vrk_sim::SimConfig executing(std::vector<vrk_sim::TileBarrierFault> faults = {}) {
  vrk_sim::SimConfig config;
  config.execute_tiles = true;
  config.machine.faults = std::move(faults);
  return config;
}

// The packages the tests share: packaging the card takes seconds under the
// sanitizers, so each is built once, on first use.
struct Packaged {
  Application app;
  std::optional<ProfileLayout> layout;
  std::uint32_t invocations = 1;
};

enum class Variant { Templated, Compact, GraphProfiled, PhaseProfiled, StepProfiled, GraphProfiledPlain };

Packaged build(Variant variant) {
  const auto& g = small_graph();
  const auto& objects = small_graph_objects();
  Packaged out;
  switch (variant) {
    case Variant::Templated: {
      auto app = package_graph_repeated_with_templates(g.graph, objects, g.templates, 3);
      VRK_ASSERT_MSG(app.has_value(), app ? "" : app.error().message());
      out.app = std::move(*app);
      out.invocations = 3;
      break;
    }
    case Variant::Compact: {
      auto app = package_graph_repeated(g.graph, objects, 1);
      VRK_ASSERT_MSG(app.has_value(), app ? "" : app.error().message());
      out.app = std::move(*app);
      break;
    }
    default: {
      const ProfileGranularity level = variant == Variant::PhaseProfiled  ? ProfileGranularity::Phase
                                       : variant == Variant::StepProfiled ? ProfileGranularity::Step
                                                                          : ProfileGranularity::Graph;
      // Steps at the granularity, named by the region of their phase; only
      // the graph profile keeps the template.
      const std::span<const StaticTemplateRegion> templates =
          variant == Variant::GraphProfiled ? std::span<const StaticTemplateRegion>(g.templates)
                                            : std::span<const StaticTemplateRegion>();
      auto profiled =
          package_graph_repeated_with_templates_profiled_with_regions(g.graph, objects, templates, g.regions, level, 1);
      VRK_ASSERT_MSG(profiled.has_value(), profiled ? "" : profiled.error().message());
      out.app = std::move(profiled->first);
      out.layout = std::move(profiled->second);
      break;
    }
  }
  return out;
}

const Packaged& packaged(Variant variant) {
  static std::map<Variant, std::unique_ptr<Packaged>> cache;
  auto& slot = cache[variant];
  if (!slot) slot = std::make_unique<Packaged>(build(variant));
  return *slot;
}

// The completion word's tile and address.
std::pair<std::uint16_t, std::uint32_t> completion_of(const Application& app) {
  const auto binding = std::ranges::find(app.outputs, "runtime-completion", &vrk_package::Binding::name);
  VRK_ASSERT(binding != app.outputs.end() && !binding->slices.empty());
  return {static_cast<std::uint16_t>(binding->slices.front().tile), binding->slices.front().tile_address};
}

// Every supervisor stopped at its completion (state 3, no exception) and the
// completion word reads 1.
void expect_completed(const Card& card, const Application& app) {
  const vrk_sim::Machine* machine = card.sim.machine();
  ASSERT_NE(machine, nullptr);
  std::size_t completed = 0;
  for (const std::uint16_t physical : machine->physical_tiles()) {
    const vrk_sim::MachineTile& tile = machine->tile(physical);
    completed += tile.state == 3 && tile.status == 0;
  }
  EXPECT_EQ(completed, app.tiles.size());
  const auto [tile, address] = completion_of(app);
  EXPECT_EQ(card.sim.tile_word(tile, address), 1u);
}

struct RunRow {
  const char* name;
  Variant variant;
  std::vector<const char*> routines;  // runtime routines the package must run
};

void PrintTo(const RunRow& row, std::ostream* out) { *out << row.name; }

// A profile report's boundary words never decrease within a tile, and the
// report is written.
void expect_report(const ProfileLayout& layout, std::span<const std::uint8_t> output, std::size_t tiles) {
  const auto report = layout.decode(output, 1'000'000'000);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->tiles.size(), tiles);
  std::size_t samples = 0;
  for (const vrk_package::TileProfile& tile : report->tiles) {
    SCOPED_TRACE(tile.physical_tile);
    std::uint32_t last = 0;
    for (const vrk_package::CycleSample& sample : tile.samples) {
      EXPECT_LE(last, sample.start_cycle);
      EXPECT_LE(sample.start_cycle, sample.end_cycle);
      last = sample.end_cycle;
      ++samples;
    }
  }
  EXPECT_GE(samples, tiles);
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto written = report->write(fd);
  EXPECT_TRUE(written) << written.error().message();
}

class ExecutedPackage : public ::testing::TestWithParam<RunRow> {};

// The device's outputs are the interpreter's, byte for byte; every
// supervisor completes; the package took the runtime path it was built for;
// a profiled package's samples decode.
TEST_P(ExecutedPackage, ReturnsWhatTheInterpreterComputes) {
  const Packaged& p = packaged(GetParam().variant);
  const Bytes input = sim_testing::small_graph_input(p.invocations);
  const auto expected = sim_testing::interpreted_outputs(input, p.invocations);
  ASSERT_TRUE(expected) << expected.error().message();

  Card card(p.app, executing());
  const auto output = card.run(p.app, input);
  EXPECT_THAT(card.sim.device_faults(), ::testing::IsEmpty());
  ASSERT_TRUE(output) << output.error().message().substr(0, 400);
  expect_completed(card, p.app);
  Bytes ordinary = *output;
  if (p.layout) {
    // One invocation: the host outputs, then the samples.
    ASSERT_GE(ordinary.size(), p.layout->output_offset);
    ordinary.resize(p.layout->output_offset);
  }
  ASSERT_EQ(ordinary.size(), expected->size());
  EXPECT_TRUE(ordinary == *expected) << "the device's outputs differ from the interpreter's";
  const auto& calls = card.sim.machine()->native_calls();
  for (const char* routine : GetParam().routines) {
    const auto found = calls.find(routine);
    EXPECT_TRUE(found != calls.end() && found->second > 0) << routine << " never ran";
  }
  if (p.layout) expect_report(*p.layout, *output, p.app.tiles.size());
}

constexpr const char* kPatch = "vrk_stack_static_template_patch";
constexpr const char* kCompactRun = "vrk_stack_static_exchange_compute_run";
constexpr const char* kSample = "vrk_stack_static_sample_cycle";

INSTANTIATE_TEST_SUITE_P(
    Variants, ExecutedPackage,
    ::testing::Values(RunRow{"templated_three_invocations", Variant::Templated, {kPatch}},
                      RunRow{"compact_runs", Variant::Compact, {kCompactRun}},
                      RunRow{"graph_profile_with_template", Variant::GraphProfiled, {kPatch, kSample}},
                      RunRow{"graph_profile", Variant::GraphProfiledPlain, {kSample}},
                      RunRow{"phase_profile", Variant::PhaseProfiled, {kSample}},
                      RunRow{"step_profile", Variant::StepProfiled, {kSample}}),
    [](const auto& info) { return std::string(info.param.name); });

std::uint16_t physical(std::uint16_t logical) { return vrk_exchange::k710_logical_to_physical(logical); }

// Where a fault stops the device, and what the host then reports.
enum class Wait { Startup, Session, GraphPhase2, FinalAcknowledgement, CompletionWithoutWord, NoCompletion };

struct FaultRow {
  vrk_sim::TileBarrierFault fault;
  std::string text;  // exact, or the start when `prefix`
  bool prefix;
};

FaultRow fault_row(Wait wait, const Application& app) {
  using At = vrk_sim::TileBarrierFault::At;
  using Action = vrk_sim::TileBarrierFault::Action;
  const std::uint16_t completion = completion_of(app).first;
  const std::uint16_t relay = physical(700);
  const auto& calls = app.host_exchange.calls;
  VRK_ASSERT(calls.size() == 2 && calls[0].name == "initialize");
  // The host counts two acknowledgements per host phase of the tiles; the
  // graph call's second finds them before their second graph phase.
  const std::uint32_t tile_phases_before_graph = calls[0].phases / 2;
  const std::string session_timeout = "device timeout: HSP register 0x3030: expected 0, observed 1; ";
  switch (wait) {
    case Wait::Startup:
      return {{relay, At::Startup, 0, Action::Stall},
              "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 23",
              false};
    case Wait::Session:
      return {{relay, At::Session, 0, Action::Stall}, "generated host startup rendezvous: " + session_timeout, true};
    case Wait::GraphPhase2:
      return {{relay, At::BeforeHostPhase, tile_phases_before_graph + 1, Action::Stall},
              "generated host call graph: device timeout: host call graph phase 2/" + std::to_string(calls[1].phases) +
                  ": " + session_timeout,
              true};
    case Wait::FinalAcknowledgement:
      return {{completion, At::Completion, 0, Action::Stall}, "host graph did not consume its final acknowledgement",
              false};
    case Wait::CompletionWithoutWord:
      return {{completion, At::Completion, 0, Action::CompleteWithoutStore},
              "host graph reached its completion trap before storing completion", false};
    case Wait::NoCompletion:
      return {{completion, At::Completion, 0, Action::Hang},
              "host graph did not complete; HSP GS1=Ok(1) GS2=Ok(0); supervisor states: ", true};
  }
  VRK_UNREACHABLE("a wait without a row");
}

struct WaitRow {
  const char* name;
  Wait wait;
};
void PrintTo(const WaitRow& row, std::ostream* out) { *out << row.name; }

class ExecutedPackageFaults : public ::testing::TestWithParam<WaitRow> {};

// One invocation with a tile stalled at one of the device's waits: the run
// fails with the wait's text, and nothing stays attached or open
// (`Card::run` checks).
TEST_P(ExecutedPackageFaults, FailWithTheirWaitsText) {
  const Application& app = packaged(Variant::Compact).app;
  const FaultRow row = fault_row(GetParam().wait, app);
  Card card(app, executing({row.fault}));
  const auto output = card.run(app, sim_testing::small_graph_input(1));
  ASSERT_FALSE(output);
  if (row.prefix) {
    EXPECT_THAT(output.error().message(), ::testing::StartsWith(row.text));
  } else {
    EXPECT_EQ(output.error().message(), row.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ExecutedPackageFaults,
                         ::testing::Values(WaitRow{"startup", Wait::Startup}, WaitRow{"session", Wait::Session},
                                           WaitRow{"graph_phase_2", Wait::GraphPhase2},
                                           WaitRow{"final_acknowledgement", Wait::FinalAcknowledgement},
                                           WaitRow{"completion_without_its_word", Wait::CompletionWithoutWord},
                                           WaitRow{"no_completion", Wait::NoCompletion}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutedPackageTraps, AMemoryErrorShowsInTheSupervisorExceptions) {
  const Packaged& p = packaged(Variant::Compact);
  const std::uint16_t relay = physical(700);
  Card card(p.app, executing({{relay, vrk_sim::TileBarrierFault::At::Epoch, 0,
                               vrk_sim::TileBarrierFault::Action::Trap, vrk_sim::TileTrap::MemoryError}}));
  const auto output = card.run(p.app, sim_testing::small_graph_input(1));
  ASSERT_FALSE(output);
  EXPECT_THAT(output.error().message(),
              ::testing::HasSubstr("supervisor_exceptions=[\"" + std::to_string(relay) + ":TEXCPT_MEMERR@0x"));
}

// What one run of the templated package gives: its output, its trace (what
// the host and the device did, not when: sleeps are left out with the
// register accesses), every tile's cycle count and the card's clock.
struct CardRun {
  Bytes output;
  std::vector<std::string> trace;
  std::vector<std::uint64_t> cycles;
  std::chrono::nanoseconds end;
};

CardRun run_templated(std::optional<HostWriteJitter> jitter) {
  const Packaged& p = packaged(Variant::Templated);
  Card card(p.app, executing());
  const auto output = card.run(p.app, sim_testing::small_graph_input(p.invocations), HostRunOptions{jitter});
  EXPECT_TRUE(output) << output.error().message();
  CardRun r{output.value_or(Bytes{}), card.sim.trace_lines(), {}, card.sim.now()};
  for (const std::uint16_t tile : card.sim.machine()->physical_tiles())
    r.cycles.push_back(card.sim.machine()->tile(tile).cycle);
  return r;
}

TEST(ExecutedPackageRuns, TwoRunsAreIdentical) {
  const CardRun first = run_templated(std::nullopt);
  const CardRun second = run_templated(std::nullopt);
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(second.trace, first.trace);
  EXPECT_EQ(second.cycles, first.cycles);
  EXPECT_EQ(second.end, first.end);
}

TEST(ExecutedPackageRuns, AJitterSeedOnlyChangesTiming) {
  const CardRun plain = run_templated(std::nullopt);
  const vrk_driver::WriteJitterDuration max_delay(static_cast<unsigned __int128>(50'000));
  const CardRun jittered = run_templated(HostWriteJitter{7, max_delay});
  EXPECT_EQ(jittered.output, plain.output);
  EXPECT_EQ(jittered.trace, plain.trace);
  EXPECT_EQ(jittered.cycles, plain.cycles);
  EXPECT_GT(jittered.end, plain.end);
}

}  // namespace
}  // namespace vrk_runtime
