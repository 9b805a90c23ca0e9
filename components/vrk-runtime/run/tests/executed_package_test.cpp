// Card-wide packages of a small graph, packaged with the kit-assembled device
// objects and run through the device run on the simulated card that executes
// their tile images, against the schedule interpreter on the same inputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sim_card.hpp"
#include "support/small_graph.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_runtime/packaging/package_graph.hpp"
#include "vrk_runtime/profile/profiled_package.hpp"
#include "vrk_sim/device_words.hpp"
#include "vrk_sim/testing/package_words.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using sim_testing::Bytes;
using sim_testing::Card;
using sim_testing::small_graph;
using sim_testing::small_graph_objects;
using vrk_package::Application;
using vrk_testing::ErrorIs;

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
  const sim_testing::SmallGraph* graph = &small_graph();
};

// `Mlp`: the second graph's compact-run package.
enum class Variant { Templated, Compact, GraphProfiled, PhaseProfiled, StepProfiled, GraphProfiledPlain, Mlp };

Packaged build(Variant variant) {
  const auto& g = small_graph();
  const auto& objects = small_graph_objects();
  Packaged out;
  switch (variant) {
    case Variant::Mlp: {
      auto app = package_graph_repeated(sim_testing::mlp_graph().graph, sim_testing::mlp_graph_objects(), 1);
      VRK_ASSERT_MSG(app.has_value(), app ? "" : app.error().message());
      out.app = std::move(*app);
      out.graph = &sim_testing::mlp_graph();
      break;
    }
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
  const Bytes input = sim_testing::graph_input(*p.graph, p.invocations);
  const auto expected = sim_testing::interpreted_outputs(*p.graph, input, p.invocations);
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
                      RunRow{"step_profile", Variant::StepProfiled, {kSample}},
                      RunRow{"gelu_eight_bit_weights_reblocking", Variant::Mlp, {}}),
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
    EXPECT_THAT(output, ErrorIs(row.text));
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

// Nothing (and a test failure) when the run fails: a card that did not load
// has no tiles to read.
std::optional<CardRun> run_templated(std::optional<HostWriteJitter> jitter) {
  const Packaged& p = packaged(Variant::Templated);
  Card card(p.app, executing());
  const auto output = card.run(p.app, sim_testing::small_graph_input(p.invocations), HostRunOptions{jitter, {}});
  if (!output) {
    ADD_FAILURE() << output.error().message();
    return std::nullopt;
  }
  CardRun r{*output, card.sim.trace_lines(), {}, card.sim.now()};
  for (const std::uint16_t tile : card.sim.machine()->physical_tiles())
    r.cycles.push_back(card.sim.machine()->tile(tile).cycle);
  return r;
}

TEST(ExecutedPackageRuns, TwoRunsAreIdentical) {
  const auto first = run_templated(std::nullopt);
  ASSERT_TRUE(first);
  const auto second = run_templated(std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->output, first->output);
  EXPECT_EQ(second->trace, first->trace);
  EXPECT_EQ(second->cycles, first->cycles);
  EXPECT_EQ(second->end, first->end);
}

TEST(ExecutedPackageRuns, AJitterSeedOnlyChangesTiming) {
  const auto plain = run_templated(std::nullopt);
  ASSERT_TRUE(plain);
  const vrk_driver::WriteJitterDuration max_delay(static_cast<unsigned __int128>(50'000));
  const auto jittered = run_templated(HostWriteJitter{7, max_delay});
  ASSERT_TRUE(jittered);
  EXPECT_EQ(jittered->output, plain->output);
  EXPECT_EQ(jittered->trace, plain->trace);
  EXPECT_EQ(jittered->cycles, plain->cycles);
  EXPECT_GT(jittered->end, plain->end);
}

using vrk_sim_test::Mutation;
using vrk_sim_test::TileWords;

bool is_kernel(std::string_view name) { return name.starts_with("vrk_stack_") && !name.starts_with("vrk_stack_static_"); }

// Finders: one instance of a class of word in one tile's image, changed.
using Finder = std::function<std::optional<Mutation>(const TileWords&)>;

// The first timed word of a plan of `kind` for which `also` holds (given
// the plan's words and the word's index).
Finder plan_word(vrk_sim::WordKind kind, std::function<std::uint32_t(std::uint32_t)> change,
                 std::function<bool(const TileWords&, const std::vector<std::uint32_t>&, std::size_t)> also = {}) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    for (const auto& plan : w.plans())
      for (std::size_t i = 0; i < plan.size(); ++i)
        if (w.decoded(plan[i]).kind == kind && (!also || also(w, plan, i)))
          return Mutation{w.tile(), plan[i], change(w.word(plan[i]))};
    return std::nullopt;
  };
}

// A delay with a send or a receive after it in its plan.
bool times_a_transfer(const TileWords& w, const std::vector<std::uint32_t>& plan, std::size_t i) {
  return std::any_of(plan.begin() + static_cast<std::ptrdiff_t>(i) + 1, plan.end(), [&](std::uint32_t a) {
    const auto kind = w.decoded(a).kind;
    return kind == vrk_sim::WordKind::Send || kind == vrk_sim::WordKind::DelayXpic;
  });
}

// A send_off of a plan, or of a host program (outside every plan), given
// base word 5.
Finder send_off_base_word(bool in_plan) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    std::set<std::uint32_t> plan_words;
    for (const auto& plan : w.plans()) plan_words.insert(plan.begin(), plan.end());
    for (std::uint32_t a = w.begin(); a < w.end(); a += 4) {
      const vrk_sim::DecodedWord d = w.decoded(a);
      if (d.kind == vrk_sim::WordKind::SendOff && d.extra == 0 && plan_words.contains(a) == in_plan)
        return Mutation{w.tile(), a, w.word(a) | 5u << 3};
    }
    return std::nullopt;
  };
}

std::optional<Mutation> kernel_operand(const TileWords& w) {
  for (const std::uint32_t call : w.calls(10, is_kernel))
    if (const auto setzi = w.setzi_before(call, 3)) return Mutation{w.tile(), *setzi, w.word(*setzi) + 32};
  return std::nullopt;
}

// A staged host-to-tile phase's descriptor word `index` (0: where the staged
// words go, 1: their count in the low 23 bits).
Finder host_descriptor(std::uint32_t index, std::int32_t delta) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    const auto host_run = [](std::string_view name) { return name == "vrk_stack_static_host_run"; };
    for (const std::uint32_t call : w.calls(9, host_run)) {
      const auto count = w.setzi_before(call, 2);
      const auto table = w.setzi_before(call, 3);
      if (!count || !table) continue;
      for (std::uint32_t i = 0; i < w.decoded(*count).value; ++i) {
        const std::uint32_t descriptor = w.decoded(*table).value + 12 * i;
        if ((w.word(descriptor + 4) & 0x7FFFFFu) == 0) continue;
        const std::uint32_t at = descriptor + 4 * index;
        return Mutation{w.tile(), at, w.word(at) + static_cast<std::uint32_t>(delta)};
      }
    }
    return std::nullopt;
  };
}

// The record word a template body loads as its first kernel's output
// address: `ld32 $m1, [$m11 + $m15 + part]` then `ld32 $m2, [$m1 + $m15 + slot]`
// (the parts' addresses: TileWords::record_parts).
std::optional<Mutation> template_data_word(const TileWords& w) {
  using vrk_sim::WordKind;
  const std::optional<std::array<std::uint32_t, 2>> parts = w.record_parts();
  if (!parts) return std::nullopt;
  for (std::uint32_t a = w.begin(); a + 4 < w.end(); a += 4) {
    const vrk_sim::DecodedWord part = w.decoded(a);
    const vrk_sim::DecodedWord load = w.decoded(a + 4);
    if (part.kind != WordKind::Ld32 || part.reg != 1 || part.base != 11 || part.value > 1) continue;
    if (load.kind != WordKind::Ld32 || load.reg != 2 || load.base != 1) continue;
    const std::uint32_t at = (*parts)[part.value] + 4 * load.value;
    return Mutation{w.tile(), at, w.word(at) + 32};
  }
  return std::nullopt;
}

// The first whole word a template patch's storage writes into the record
// (after its header, masks, narrow flags and deltas).
std::optional<Mutation> patch_storage_word(const TileWords& w) {
  const auto patch = [](std::string_view name) { return name == "vrk_stack_static_template_patch"; };
  for (const std::uint32_t call : w.calls(9, patch)) {
    const auto storage = w.setzi_before(call, 3);
    if (!storage) continue;
    const std::uint32_t start = w.decoded(*storage).value;
    const auto changes = vrk_sim::decode_patch_storage([&](std::size_t i) -> vrk_sim::SimResult<std::uint32_t> {
      const std::uint32_t at = start + 4 * static_cast<std::uint32_t>(i);
      if (!w.holds(at)) return std::unexpected(vrk_base::Error("patch storage past the image"));
      return w.word(at);
    });
    if (!changes) continue;
    const auto narrow = static_cast<std::size_t>(std::ranges::count(*changes, true, &vrk_sim::PatchChange::narrow));
    if (narrow == changes->size()) continue;
    const std::size_t groups = w.word(start) >> 16;
    const std::size_t index = 1 + groups + (changes->size() + 31) / 32 + (narrow + 1) / 2;
    const std::uint32_t at = start + 4 * static_cast<std::uint32_t>(index);
    return Mutation{w.tile(), at, w.word(at) + 32};
  }
  return std::nullopt;
}

constexpr std::uint32_t kSetziM13Zero = 0x19D00000;  // setzi $m13, 0: a word that does nothing here

std::optional<Mutation> barrier_call(const TileWords& w) {
  const auto barrier = [](std::string_view name) { return name == "vrk_stack_static_worker_barrier"; };
  const auto calls = w.calls(7, barrier);
  if (calls.empty()) return std::nullopt;
  return Mutation{w.tile(), calls.front(), kSetziM13Zero};
}

// The jump to the completion routine (`setzi $m0, complete`, `br $m0`)
// loses its branch.
std::optional<Mutation> completion_call(const TileWords& w) {
  for (std::uint32_t a = w.begin(); a + 4 < w.end(); a += 4) {
    const vrk_sim::DecodedWord d = w.decoded(a);
    if (d.kind != vrk_sim::WordKind::Setzi || d.reg != 0 || w.word(a + 4) != 0x43000000u) continue;
    if (w.native_name(d.value) == "vrk_stack_static_complete") return Mutation{w.tile(), a + 4, kSetziM13Zero};
  }
  return std::nullopt;
}

// An active plan with a send opened by sans 0 instead, its worker barrier
// gone: a call through $m7 just before the plan's call, its compact run
// table entry's bit 0, or (`templated`) the call in the shared template
// exchange routine, which ends with `br $m8`.
Finder idle_opening(bool templated) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    using vrk_sim::WordKind;
    auto is_call = [&](std::uint32_t a, std::uint8_t link) {
      const vrk_sim::DecodedWord d = w.decoded(a);
      return d.kind == WordKind::Call && d.reg == link;
    };
    for (const auto& plan : w.plans()) {
      if (std::ranges::none_of(plan, [&](std::uint32_t a) { return w.decoded(a).kind == WordKind::Send; })) continue;
      const std::uint32_t opening = plan.front() - 4;
      std::optional<std::uint32_t> direct, entry, routine;
      for (std::uint32_t a = w.begin(); a < w.end(); a += 4) {
        if (is_call(a, 10) && w.decoded(a).value == opening) direct = a;
        if (w.word(a) == (opening | 1u)) entry = a;
        // ..., call the barrier via $m7, setzi $m10, br $m8.
        if (w.word(a) == 0x43800000u && w.holds(a - 8) && is_call(a - 8, 7)) routine = a - 8;
      }
      if (templated) {
        if (!direct && routine) return Mutation{w.tile(), opening, 0x40C00000, {{*routine, kSetziM13Zero}}};
        continue;
      }
      if (entry) return Mutation{w.tile(), opening, 0x40C00000, {{*entry, opening}}};
      if (!direct) continue;
      for (std::uint32_t back = *direct - 4; back + 16 > *direct && w.holds(back); back -= 4) {
        if (is_call(back, 7)) return Mutation{w.tile(), opening, 0x40C00000, {{back, kSetziM13Zero}}};
      }
    }
    return std::nullopt;
  };
}

// The words of the host programs in a tile's image: each from its
// multiplexer set-up (`setzi $m8, 1536..1597`, `put 160`, an opening sync)
// to its return.
std::vector<std::vector<std::uint32_t>> host_programs(const TileWords& w) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint32_t a = w.begin(); a + 8 < w.end(); a += 4) {
    const vrk_sim::DecodedWord mux = w.decoded(a);
    if (mux.kind != vrk_sim::WordKind::Setzi || mux.reg != 8 || mux.value < 1536 || mux.value > 1597) continue;
    if (w.word(a + 4) != 0x438080A0u || (w.word(a + 8) != 0x4180000Fu && w.word(a + 8) != 0x41800007u)) continue;
    std::vector<std::uint32_t> program;
    for (std::uint32_t b = a; w.holds(b); b += 4) {
      program.push_back(b);
      if (w.word(b) == 0x43A00000u) break;
    }
    out.push_back(std::move(program));
  }
  return out;
}

// Word `index` of a host program (counted back from its end when negative)
// that holds `expected` (any word when there is none), in a program that
// holds `marker` (any program when 0).
Finder host_program_word(std::int32_t index, std::optional<std::uint32_t> expected, std::uint32_t replacement,
                         std::uint32_t marker = 0) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    for (const auto& program : host_programs(w)) {
      const auto size = static_cast<std::int32_t>(program.size());
      const std::int32_t at = index < 0 ? size + index : index;
      if (at < 0 || at >= size) continue;
      if (marker != 0 && std::ranges::none_of(program, [&](std::uint32_t a) { return w.word(a) == marker; })) continue;
      const auto address = program[static_cast<std::size_t>(at)];
      if (!expected || w.word(address) == *expected) return Mutation{w.tile(), address, replacement};
    }
    return std::nullopt;
  };
}

// The supervisor's exchange set-up (put 167, $m15; put 164, $m15; setzi $m8,
// 1; put 166, $m8) rewritten as `words`.
Finder exchange_set_up(std::array<std::uint32_t, 4> words) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    constexpr std::array<std::uint32_t, 4> kSetUp{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};
    for (std::uint32_t a = w.begin(); a + 16 <= w.end(); a += 4) {
      bool found = true;
      for (std::uint32_t i = 0; i < 4 && found; ++i) found = w.word(a + 4 * i) == kSetUp[i];
      if (!found) continue;
      Mutation m{w.tile(), a, words[0]};
      for (std::uint32_t i = 1; i < 4; ++i) m.also.emplace_back(a + 4 * i, words[i]);
      return m;
    }
    return std::nullopt;
  };
}

// Patch point `point` of the start routine (the setzi words behind its
// name) changed by `delta`.
Finder start_patch_point(std::uint32_t point, std::int32_t delta) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    for (std::uint32_t a = w.begin(); a < w.end(); a += 4) {
      const auto name = w.native_name(a);
      if (name != "vrk_stack_static_start") continue;
      const std::uint32_t at = a + 4 + static_cast<std::uint32_t>((name->size() + 3) / 4 * 4) + 4 * point;
      return Mutation{w.tile(), at, w.word(at) + static_cast<std::uint32_t>(delta)};
    }
    return std::nullopt;
  };
}

// The setzi that gives argument word `index` to a direct call of a
// two-input kernel named `native` (setzi $m2 on, then the call): its
// address and the call's.
std::optional<std::pair<std::uint32_t, std::uint32_t>> argument_setzi(const TileWords& w, std::string_view native,
                                                                      std::uint32_t index) {
  for (const std::uint32_t call : w.calls(10, [&](std::string_view name) { return name == native; }))
    for (std::uint32_t at = call - 4; w.holds(at) && w.decoded(at).kind == vrk_sim::WordKind::Setzi; at -= 4)
      if (w.decoded(at).reg == 5 + index) return std::pair(at, call);
  return std::nullopt;
}

// A kernel's argument word `index` changed by `delta` (within the setzi's
// 20 bits).
Finder kernel_argument(std::string_view native, std::uint32_t index, std::uint32_t delta) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    const auto found = argument_setzi(w, native, index);
    if (!found) return std::nullopt;
    return Mutation{w.tile(), found->first, w.word(found->first) + delta};
  };
}

// A kernel's argument word `index` with bits above a setzi's 20 set, which
// only a load can give a kernel: the setzi becomes `ld32 [$m4]`, and $m4
// (the kernel's second input, the first one again, which a one-operand
// kernel never reads) points at another setzi of the image with the same
// 20-bit value. The kernel receives the argument's fields with that setzi's
// opcode and register above them.
Finder loaded_argument(std::string_view native, std::uint32_t index) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    const auto found = argument_setzi(w, native, index);
    if (!found) return std::nullopt;
    const auto input = w.setzi_before(found->second, 4);
    if (!input || *input > found->first) return std::nullopt;
    const vrk_sim::DecodedWord argument = w.decoded(found->first);
    for (std::uint32_t a = w.begin(); a < w.end(); a += 4) {
      const vrk_sim::DecodedWord d = w.decoded(a);
      if (a == found->first || d.kind != vrk_sim::WordKind::Setzi || d.value != argument.value) continue;
      return Mutation{w.tile(),
                      found->first,
                      vrk_exchange::ld32_m_immediate(argument.reg, 4, 15, 0),
                      {{*input, (w.word(*input) & ~0xFFFFFu) | a}}};
    }
    return std::nullopt;
  };
}

// A word of the follower program (sans 1, sync 0x01, the return) replaced.
Finder follower_word(std::uint32_t index, std::uint32_t replacement) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    for (std::uint32_t a = w.begin(); a + 12 <= w.end(); a += 4)
      if (w.word(a) == 0x40C00001u && w.word(a + 4) == 0x41800001u && w.word(a + 8) == 0x43A00000u)
        return Mutation{w.tile(), a + 4 * index, replacement};
    return std::nullopt;
  };
}

// The first reference (a call or a compact run's setzi) to a GEMM's init
// entry, turned to the accumulate entry of the same shape: the tile's first
// product accumulates onto an accumulator nothing wrote. The zeros a real
// card's loader leaves there would give the init's result; the card reads
// memory no segment covers and nothing wrote as unwritten.
std::optional<Mutation> accumulate_onto_unwritten(const TileWords& w) {
  std::map<std::string, std::uint32_t> entries;
  for (std::uint32_t a = w.begin(); a < w.end(); a += 4)
    if (const auto name = w.native_name(a); name && name->starts_with("vrk_stack_gemm_")) entries.emplace(*name, a);
  for (std::uint32_t a = w.begin(); a < w.end(); a += 4) {
    const vrk_sim::DecodedWord d = w.decoded(a);
    if (d.kind != vrk_sim::WordKind::Setzi && d.kind != vrk_sim::WordKind::Call) continue;
    const auto name = w.native_name(d.value);
    if (!name || !name->starts_with("vrk_stack_gemm_") || name->find("_init_") == std::string::npos) continue;
    std::string accumulate = *name;
    accumulate.replace(accumulate.find("_init_"), 6, "_accumulate_");
    const auto found = entries.find(accumulate);
    if (found == entries.end()) continue;
    if (d.kind == vrk_sim::WordKind::Setzi) return Mutation{w.tile(), a, (w.word(a) & ~0xFFFFFu) | found->second};
    return Mutation{w.tile(), a, (w.word(a) & ~0x7FFFFu) | found->second >> 2};
  }
  return std::nullopt;
}

// Word `index` behind the name of a GEMM entry the tile's program calls or
// hands to a compact run (rows, inner block, output columns, element format,
// accumulate).
Finder gemm_entry_word(std::uint32_t index, std::function<std::uint32_t(std::uint32_t)> change) {
  return [=](const TileWords& w) -> std::optional<Mutation> {
    std::set<std::uint32_t> targets;
    for (std::uint32_t a = w.begin(); a < w.end(); a += 4) {
      const vrk_sim::DecodedWord d = w.decoded(a);
      if (d.kind == vrk_sim::WordKind::Setzi || d.kind == vrk_sim::WordKind::Call) targets.insert(d.value);
    }
    for (const std::uint32_t entry : targets) {
      const auto name = w.native_name(entry);
      if (!name || !name->starts_with("vrk_stack_gemm_")) continue;
      const std::uint32_t at = entry + 4 + static_cast<std::uint32_t>((name->size() + 3) / 4 * 4) + 4 * index;
      if (w.holds(at)) return Mutation{w.tile(), at, change(w.word(at))};
    }
    return std::nullopt;
  };
}


struct MutationRow {
  const char* name;
  Variant variant;
  Finder find;
};
void PrintTo(const MutationRow& row, std::ostream* out) { *out << row.name; }

// The tiles searched for an instance, in order: those that hold the outputs
// (their words reach the outputs most directly), the relay, those that take
// the inputs, those that hold weights, those that run a kernel.
std::vector<std::uint16_t> candidate_tiles(const Application& app, const vrk_compiler::Schedule& schedule) {
  std::vector<std::uint16_t> tiles;
  auto add = [&](std::uint32_t tile) {
    if (std::ranges::find(tiles, tile) == tiles.end()) tiles.push_back(static_cast<std::uint16_t>(tile));
  };
  for (const auto& binding : app.outputs)
    if (binding.name != "runtime-completion")
      for (const auto& slice : binding.slices) add(slice.tile);
  add(physical(700));
  for (const auto& binding : app.inputs)
    for (const auto& slice : binding.slices) add(slice.tile);
  for (const auto& binding : app.weights)
    for (const auto& slice : binding.slices) add(slice.tile);
  for (const vrk_compiler::Phase& phase : schedule.phases)
    if (const vrk_compiler::ComputePhase* compute = phase.compute())
      for (const vrk_compiler::KernelCommand& command : compute->commands) add(physical(command.tile));
  return tiles;
}

class PackageMutations : public ::testing::TestWithParam<MutationRow> {};

// One word of a class the compiler emits, changed in one tile's packaged
// image: the card faults or its outputs differ from the interpreter's.
TEST_P(PackageMutations, AreSeenByTheCard) {
  const Packaged& p = packaged(GetParam().variant);
  std::optional<Mutation> mutation;
  for (const std::uint16_t tile : candidate_tiles(p.app, p.graph->graph.schedule)) {
    mutation = GetParam().find(TileWords(p.app, tile));
    if (mutation) break;
  }
  ASSERT_TRUE(mutation) << "no instance in the candidate tiles";
  const Application app = vrk_sim_test::mutated(p.app, *mutation);
  const Bytes input = sim_testing::graph_input(*p.graph, p.invocations);
  const auto expected = sim_testing::interpreted_outputs(*p.graph, input, p.invocations);
  ASSERT_TRUE(expected) << expected.error().message();

  Card card(app, executing());
  const auto output = card.run(app, input);
  const auto faults = card.sim.device_faults();
  std::string outcome = !faults.empty() ? "fault: " + faults.front()
                        : !output       ? "run failed: " + output.error().message().substr(0, 200)
                        : *output != *expected ? "outputs differ"
                                               : "unseen";
  RecordProperty("outcome", fmt::format("tile {} word 0x{:x} := 0x{:08x}: {}", mutation->tile, mutation->address,
                                        mutation->word, outcome));
  EXPECT_NE(outcome, "unseen") << "tile " << mutation->tile << " word at 0x" << std::hex << mutation->address;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, PackageMutations,
    ::testing::Values(
        MutationRow{"plan_send_base_word", Variant::Compact,
                    plan_word(vrk_sim::WordKind::Send, [](std::uint32_t w) { return w + (1u << 3); })},
        MutationRow{"send_direction", Variant::Compact,
                    plan_word(vrk_sim::WordKind::Send,
                              [](std::uint32_t w) { return (w & ~7u) | ((w & 7u) == 1 ? 2u : 1u); })},
        MutationRow{"send_off_base_word", Variant::Compact, send_off_base_word(true)},
        MutationRow{"host_send_off_base_word", Variant::Compact, send_off_base_word(false)},
        MutationRow{"receive_buffer", Variant::Compact,
                    plan_word(vrk_sim::WordKind::DelayPic, [](std::uint32_t w) { return w + 8; })},
        MutationRow{"delay", Variant::Compact,
                    plan_word(vrk_sim::WordKind::Delay, [](std::uint32_t w) { return w + 1; }, times_a_transfer)},
        MutationRow{"kernel_operand", Variant::Compact, kernel_operand},
        MutationRow{"host_descriptor_address", Variant::Compact, host_descriptor(0, 64)},
        MutationRow{"host_descriptor_length", Variant::Compact, host_descriptor(1, -1)},
        MutationRow{"template_data_word", Variant::Templated, template_data_word},
        MutationRow{"patch_storage_word", Variant::Templated, patch_storage_word},
        MutationRow{"barrier_call", Variant::Templated, barrier_call},
        MutationRow{"completion_call", Variant::Compact, completion_call},
        // Plan openings, host programs, the exchange set-up, the start
        // routine's patch points, delay fields and receive buffers.
        MutationRow{"idle_opening_without_barrier", Variant::Compact, idle_opening(false)},
        MutationRow{"template_idle_opening_without_barrier", Variant::Templated, idle_opening(true)},
        MutationRow{"host_entry_sync", Variant::Compact, host_program_word(2, 0x41800007, kSetziM13Zero)},
        MutationRow{"host_operation_sync", Variant::Compact, host_program_word(-4, 0x41800007, kSetziM13Zero)},
        MutationRow{"host_closing_sync", Variant::Compact, host_program_word(-5, 0x41800000, kSetziM13Zero)},
        MutationRow{"host_closing_read", Variant::Compact, host_program_word(-6, std::nullopt, kSetziM13Zero, 0x40A00001)},
        MutationRow{"host_delay_dropped", Variant::Compact, host_program_word(-7, 0x40A00001, kSetziM13Zero)},
        MutationRow{"host_delay_longer", Variant::Compact, host_program_word(-7, 0x40A00001, 0x40A00001 + 999)},
        MutationRow{"host_final_put_160", Variant::Compact, host_program_word(-2, 0x438080A0, 0x438080A1)},
        MutationRow{"set_up_put_167_dropped", Variant::Compact,
                    exchange_set_up({kSetziM13Zero, 0x43F080A4, 0x19800001, 0x438080A6})},
        MutationRow{"set_up_put_164_dropped", Variant::Compact,
                    exchange_set_up({0x43F080A7, kSetziM13Zero, 0x19800001, 0x438080A6})},
        MutationRow{"set_up_put_166_dropped", Variant::Compact,
                    exchange_set_up({0x43F080A7, 0x43F080A4, 0x19800001, kSetziM13Zero})},
        MutationRow{"set_up_1_into_167", Variant::Compact,
                    exchange_set_up({0x43F080A4, 0x19800001, 0x438080A7, 0x438080A6})},
        MutationRow{"set_up_2_into_166", Variant::Compact,
                    exchange_set_up({0x43F080A7, 0x43F080A4, 0x19800002, 0x438080A6})},
        MutationRow{"start_point_1", Variant::Compact, start_patch_point(1, 8)},
        MutationRow{"start_point_2", Variant::Compact, start_patch_point(2, 4)},
        MutationRow{"start_point_3", Variant::Compact, start_patch_point(3, 8)},
        MutationRow{"delay_pic_b", Variant::Compact,
                    plan_word(vrk_sim::WordKind::DelayPic, [](std::uint32_t w) { return w | 1u << 18; })},
        MutationRow{"delay_xpic_b", Variant::Compact,
                    plan_word(vrk_sim::WordKind::DelayXpic, [](std::uint32_t w) { return w | 1u << 13; })},
        MutationRow{"receive_buffer_outside_the_window", Variant::Compact,
                    plan_word(vrk_sim::WordKind::DelayPic,
                              [](std::uint32_t w) { return (w & ~0x3FFFFu) | 0x58000u / 4; })},
        // Kernel words the models check against each other and the name.
        MutationRow{"bias_add_rows_per_worker", Variant::Compact, kernel_argument("vrk_stack_add_bias_f16_c16", 1, 1)},
        MutationRow{"bias_add_rows_left_over", Variant::Compact,
                    kernel_argument("vrk_stack_add_bias_f16_c16", 2, 0x100)},
        MutationRow{"residual_add_words_per_worker", Variant::Compact, kernel_argument("vrk_stack_add_f16", 1, 0x100)},
        MutationRow{"residual_add_words_left_over", Variant::Compact, kernel_argument("vrk_stack_add_f16", 2, 1)},
        MutationRow{"copy_units_per_worker", Variant::Compact, kernel_argument("vrk_stack_copy_u64", 1, 1)},
        MutationRow{"copy_units_left_over", Variant::Compact, kernel_argument("vrk_stack_copy_u64", 2, 0x100)},
        MutationRow{"gemm_element_format_word", Variant::Compact,
                    gemm_entry_word(3, [](std::uint32_t w) { return w + 1; })},
        MutationRow{"gemm_accumulate_word", Variant::Compact,
                    gemm_entry_word(4, [](std::uint32_t w) { return w ^ 1u; })},
        MutationRow{"gelu_rows_per_worker", Variant::Mlp, kernel_argument("vrk_stack_gelu_f16_c16_to_a16", 1, 1)},
        MutationRow{"gelu_rows_left_over", Variant::Mlp, kernel_argument("vrk_stack_gelu_f16_c16_to_a16", 2, 0x100)},
        MutationRow{"expansion_scale_past_its_byte", Variant::Mlp,
                    kernel_argument("vrk_stack_expand_f8_f143_to_f16", 1, 0x100)},
        MutationRow{"reblock_row_pair_high_bits", Variant::Mlp, loaded_argument("vrk_stack_reblock_f16_a16_to_a16", 0)},
        MutationRow{"reblock_count_scale_bits", Variant::Mlp,
                    kernel_argument("vrk_stack_reblock_f16_a16_to_a16", 2, 1u << 10)},
        MutationRow{"c16_reblock_row_pair_high_bits", Variant::Mlp,
                    loaded_argument("vrk_stack_reblock_f16_c16_to_a16", 1)},
        MutationRow{"c16_reblock_count_scale_bits", Variant::Mlp,
                    kernel_argument("vrk_stack_reblock_f16_c16_to_a16", 2, 1u << 15)},
        // The follower: a tile that sits a host phase out synchronises
        // through its own words, whatever the data.
        MutationRow{"follower_sync_dropped", Variant::Compact, follower_word(1, kSetziM13Zero)},
        MutationRow{"follower_sync_changed", Variant::Compact, follower_word(1, 0x41800003)},
        MutationRow{"follower_sans_changed", Variant::Compact, follower_word(0, 0x40C00000)},
        // Memory no segment covers and nothing wrote.
        MutationRow{"accumulate_onto_unwritten", Variant::Compact, accumulate_onto_unwritten}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrk_runtime
