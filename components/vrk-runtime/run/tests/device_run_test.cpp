/*
 * Runs a 64-tile host-exchange package on a simulated card through `Card::run` and checks what
 * comes back. Each test builds the package from an optional "initialize" call over two resident
 * weight bindings and a repeated "graph" call. The host input holds every invocation's region in
 * order, followed by the resident bytes. The tests check the returned bytes, the host calls the
 * simulator recorded, the device log lines, register reads and the trace. Refusals (missing calls,
 * a wrong input length, an output image too large to allocate) are checked to happen before any
 * host call runs. Injected simulator faults and a stopped supervisor are checked to fail with
 * their exact or leading error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_card.hpp"
#include "vrk_base/log.hpp"
#include "vrk_driver/driver.hpp"
#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_runtime/run/device_run.hpp"
#include "vrk_sim/simulator.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using sim_testing::Card;
using vrk_driver_test::bootloader_file;
using vrk_driver_test::kCompletionAddress;
using vrk_driver_test::kCompletionTile;
using vrk_driver_test::pattern;
using vrk_driver_test::streamed_call;
using vrk_driver_test::two_page_exchange;
using vrk_package::Application;
using vrk_package::Binding;
using vrk_sim::SimFault;
using vrk_testing::ErrorIs;

// Builds one "u8" binding of `size` elements held in a single slice on `tile` at `address`. The
// shape takes the size narrowed to 32 bits, while the slice keeps all 64.
Binding binding(std::string name, std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
  return Binding{std::move(name), "u8", {static_cast<std::uint32_t>(size)}, {{tile, address, 0, size}}};
}

// 64 tiles (whole loader batches). "initialize" takes the two weight bindings (25 bytes each) in
// 4 phases; "graph" takes one 100-byte input and gives two 100-byte outputs
// in 6 phases, `invocations` times. Resident bytes 50, invocation input 100,
// output 200.
Application device_package(std::uint32_t invocations, bool initialize = true) {
  Application app = vrk_driver_test::minimal_package(64);
  std::vector<vrk_package::HostCall> calls;
  if (initialize) calls.push_back(streamed_call("initialize", 0x11, 2, 0, 4, 1, 25));
  calls.push_back(streamed_call("graph", 0x22, 1, 2, 6, invocations, 100));
  app.host_exchange = two_page_exchange(std::move(calls));
  // Weights exist only with "initialize", so a package built with `initialize` false has no
  // resident bytes and its input must come from `input_of(n, 0)`.
  if (initialize) app.weights = {binding("w0", 0, 0x60000, 25), binding("w1", 1, 0x60000, 25)};
  app.inputs = {binding("x", 2, 0x60000, 100)};
  // The 4-byte completion word is an output binding too, but the run's result holds only y's 200
  // bytes per invocation, as the first test checks.
  app.outputs = {binding("runtime-completion", kCompletionTile, kCompletionAddress, 4), binding("y", 3, 0x60000, 200)};
  return app;
}

// Invocation k gets `pattern(100, 10 + k)`, and `pattern(resident, 3)` goes last. For example,
// `input_of(2)` is 100 + 100 + 50 = 250 bytes, and "initialize" must receive exactly the trailing
// 50.
Bytes input_of(std::uint32_t invocations, std::size_t resident = 50) {
  Bytes input;
  for (std::uint32_t k = 0; k < invocations; ++k) {
    const Bytes region = pattern(100, 10 + k);
    input.insert(input.end(), region.begin(), region.end());
  }
  const Bytes weights = pattern(resident, 3);
  input.insert(input.end(), weights.begin(), weights.end());
  return input;
}

TEST(RunHostWithOptions, ReturnsEveryInvocationsOutput) {
  // Covers one invocation and several. There is one recorded host call for "initialize" plus one
  // per graph invocation.
  for (const std::uint32_t invocations : {1u, 3u}) {
    SCOPED_TRACE(invocations);
    const Application app = device_package(invocations);
    Card card(app);
    const Bytes input = input_of(invocations);
    const auto output = card.run(app, input);
    ASSERT_TRUE(output) << output.error().message();
    // The streamed message is built only when the assertion fails, so `front()` is read only when
    // there is at least one fault.
    ASSERT_TRUE(card.sim.device_faults().empty()) << card.sim.device_faults().front();
    EXPECT_EQ(output->size(), 200u * invocations);
    EXPECT_EQ(*output, card.graph_outputs());
    const auto& calls = card.sim.host_calls();
    ASSERT_EQ(calls.size(), 1u + invocations);
    // "initialize" gets the resident bytes, invocation k its own region.
    EXPECT_EQ(calls[0].call, "initialize");
    EXPECT_EQ(calls[0].input, pattern(50, 3));
    for (std::uint32_t k = 0; k < invocations; ++k) EXPECT_EQ(calls[1 + k].input, pattern(100, 10 + k));
    // The supervisor finished after the final acknowledgement.
    EXPECT_EQ(card.sim.tile(kCompletionTile).contexts[0].state, 3u);
    EXPECT_THAT(card.sim.device_lines(), ::testing::Contains(HasSubstr("final acknowledgement 0")));
    // The count stays 1 for both 1 and 3 invocations: the run takes one signal block, not one per
    // invocation.
    EXPECT_EQ(card.sim.signal_blocks(), 1u);
  }
}

TEST(RunHostWithOptions, WithoutResidentInputsNothingRunsBeforeTheFirstGraphCall) {
  // No "initialize" and no resident bytes, so the 200-byte input is split between the two graph
  // calls alone.
  const Application app = device_package(2, false);
  Card card(app);
  const auto output = card.run(app, input_of(2, 0));
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(card.sim.host_calls().size(), 2u);
  EXPECT_EQ(card.sim.host_calls()[0].call, "graph");
  EXPECT_EQ(*output, card.graph_outputs());
}

TEST(RunHostWithOptions, AGraphCallWithoutOutputsGivesAnEmptyOutput) {
  Application app = device_package(2, false);
  // Replaces the graph call with one that has 0 in the place `device_package` gives 2, and 2
  // phases. The run still succeeds and returns no bytes.
  app.host_exchange.calls[0] = streamed_call("graph", 0x22, 1, 0, 2, 2, 100);
  Card card(app);
  const auto output = card.run(app, input_of(2, 0));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_TRUE(output->empty());
}

TEST(RunHostWithOptions, APackageWithoutHostCallsTouchesNothing) {
  Application app = device_package(1);
  // With no host calls at all, the run is refused before the device is touched: no signal block is
  // taken and the trace stays empty.
  app.host_exchange.calls.clear();
  Card card(app);
  const auto output = card.run(app, input_of(1));
  EXPECT_THAT(output, ErrorIs("application has no generated host graph call"));
  EXPECT_EQ(card.sim.signal_blocks(), 0u);
  EXPECT_TRUE(card.sim.trace().empty());
}

TEST(RunHostWithOptions, WithoutAGraphCallTheSessionStartsFirst) {
  Application app = device_package(1);
  // Drops the graph call and keeps "initialize". The session pages are still attached before the
  // error, yet no host call runs.
  app.host_exchange.calls.pop_back();
  Card card(app);
  const auto output = card.run(app, input_of(1));
  EXPECT_THAT(output, ErrorIs("application has no generated graph call"));
  EXPECT_THAT(card.sim.device_lines(), ::testing::Contains(HasSubstr("host session pages attached")));
  EXPECT_TRUE(card.sim.host_calls().empty());
}

TEST(RunHostWithOptions, TheInputMustHoldEveryInvocationAndTheResidentBytes) {
  // 3 invocations of 100 bytes and 50 resident: 350 bytes.
  const Application app = device_package(3);
  // One byte short and one byte over are both refused, so the length must equal 350 exactly, not
  // merely reach it.
  for (const std::size_t length : {349u, 351u}) {
    SCOPED_TRACE(length);
    Card card(app);
    const auto output = card.run(app, pattern(length));
    EXPECT_THAT(output, ErrorIs("application expects 350 input bytes (3 invocations of 100 bytes, 50 resident), got " +
                                std::to_string(length)));
    EXPECT_TRUE(card.sim.host_calls().empty());
  }
}

// The package check leaves the host slices' file offsets alone; an output
// image (size times invocations) that no memory holds is refused before any
// call, with an error, not an exception.
TEST(RunHostWithOptions, AnOutputImageBeyondMemoryIsRefusedBeforeAnyCall) {
  struct Row {
    std::uint32_t invocations;
    std::uint64_t file_offset;
    std::string error;
  };
  // The image is (file offset + 100) × invocations. With 1 invocation that is 2^48 + 100 =
  // 281474976710756. With 3 it is (2^46 + 100) × 3 = 211106232533292.
  const std::vector<Row> rows = {
      {1, std::uint64_t{1} << 48, "host output image of 281474976710756 bytes cannot be allocated"},
      {3, std::uint64_t{1} << 46, "host output image of 211106232533292 bytes cannot be allocated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.invocations);
    Application app = device_package(row.invocations);
    app.host_exchange.calls.back().outputs.back().file_offset = row.file_offset;
    // The package check accepts the huge offset, so the refusal must come from the run itself.
    ASSERT_TRUE(app.validate().has_value());
    Card card(app);
    const auto output = card.run(app, input_of(row.invocations));
    ASSERT_FALSE(output);
    EXPECT_THAT(output, ErrorIs(row.error));
    EXPECT_TRUE(card.sim.host_calls().empty());
  }
}

TEST(RunHostWithOptions, FailuresOfTheDeviceCarryTheirText) {
  struct Row {
    const char* name;
    std::optional<SimFault> fault;
    std::uint32_t final_acknowledgements;
    std::string prefix;
  };
  // A Completion fault reads differently with the configured acknowledgement count. With 1 it is
  // an unconsumed final acknowledgement; with 2 both are taken and the run reports no completion
  // with an HSP register dump.
  const std::vector<Row> rows = {
      {"initialize stalls", SimFault::at_phase(SimFault::Step::Phase, "initialize", 0, 1), 1,
       "generated host call initialize: device timeout: host call initialize phase 1/4: "},
      {"graph stalls", SimFault::at_phase(SimFault::Step::Phase, "graph", 1, 3), 1,
       "generated host call graph: device timeout: host call graph phase 3/6: "},
      {"final acknowledgement never taken", SimFault::at(SimFault::Step::FinalAcknowledgement, 0), 1,
       "host graph did not consume its final acknowledgement"},
      {"the second acknowledgement never taken", SimFault::at(SimFault::Step::Completion), 1,
       "host graph did not consume its final acknowledgement"},
      {"both taken, no completion", SimFault::at(SimFault::Step::Completion), 2,
       "host graph did not complete; HSP GS1=Ok(1) GS2=Ok(0); supervisor states: "},
      {"startup rendezvous", SimFault::at(SimFault::Step::SessionStart), 1, "generated host startup rendezvous: "},
  };
  const Application app = device_package(2);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vrk_sim::SimConfig config;
    config.final_acknowledgements = row.final_acknowledgements;
    Card card(app, config);
    if (row.fault) card.sim.inject_fault(*row.fault);
    const auto output = card.run(app, input_of(2));
    ASSERT_FALSE(output);
    // Only the message's start is fixed, because timeouts and state dumps append text that depends
    // on the simulator.
    EXPECT_THAT(output.error().message(), StartsWith(row.prefix));
  }
}

TEST(RunHostWithOptions, ACompletionTimeoutNamesTheRegistersAndBothSummaries) {
  vrk_sim::SimConfig config;
  config.final_acknowledgements = 2;
  const Application app = device_package(1);
  Card card(app, config);
  card.sim.inject_fault(SimFault::at(SimFault::Step::Completion));
  const auto output = card.run(app, input_of(1));
  // Every supervisor is still running: all 64 active with their contexts,
  // the milestones of the first eight (the bootloader's bytes at 0x4c104)
  // and the first words of the two sources.
  const std::string message = output.error().message();
  EXPECT_THAT(message, StartsWith("host graph did not complete; HSP GS1=Ok(1) GS2=Ok(0); supervisor states: "
                                  "0=0 [], 1=64 [0, 1, 2, 3, 4, 5, 6, 7], 2=0 [], 3=0 [], errors=0, "
                                  "supervisor_exceptions=[], active_contexts=[\"0:[1, 1, 1, 1, 1, 1, 1]/[]\", "));
  EXPECT_THAT(message, HasSubstr("\"63:[1, 1, 1, 1, 1, 1, 1]/[]\"], milestones=[\"0:0x"));
  // The device-source summary closes the message, giving each binding as name@tile:address=first
  // word.
  EXPECT_THAT(message, ::testing::EndsWith("; device outputs: x@2:0x60000=0x00000000, y@3:0x60000=0x00000000"));
}

TEST(RunHostWithOptions, ACompletionWordOtherThanOneFailsAtOnceWithoutAnAcknowledgement) {
  const Application app = device_package(1);
  Card card(app);
  // The device program stops the completion tile's supervisor at its trap
  // before anything stores the completion word.
  vrk_sim::Simulator& sim = card.sim;
  // The hook puts the completion tile's first context into state 3 as soon as the graph call runs,
  // then defers to the default host program. The supervisor thus reaches its trap without the
  // completion word having been stored.
  sim.set_host_program([&sim](const vrk_sim::SimCallRecord& record, std::size_t bytes) {
    if (record.call == "graph") sim.tile(kCompletionTile).contexts[0].state = 3;
    return vrk_sim::default_host_program(record, bytes);
  });
  const auto before = sim.now();
  const auto output = card.run(app, input_of(1));
  EXPECT_THAT(output, ErrorIs("host graph reached its completion trap before storing completion"));
  // The failure comes before the final acknowledgement, so no line naming it is ever logged.
  EXPECT_THAT(sim.device_lines(), ::testing::Not(::testing::Contains(HasSubstr("final acknowledgement"))));
  // No deadline was waited for.
  EXPECT_LT(sim.now() - before, std::chrono::seconds(1));
}

TEST(RunHostWithOptions, JitterIsAnnouncedAndHandedToTheSession) {
  const Application app = device_package(1);
  for (const std::uint64_t max_us : {0u, 50u}) {
    SCOPED_TRACE(max_us);
    Card card(app);
    // The capture filter is "trace", so both the INFO announcement and the per-write delay lines
    // are collected.
    vrk_base::log::Capture capture("trace");
    // `max_us` is multiplied by 1000 as a 128-bit count, and the announcement reports it back as
    // `max_delay_us`.
    const vrk_driver::WriteJitterDuration max_delay(static_cast<unsigned __int128>(max_us) * 1000u);
    const auto output = card.run(app, input_of(1), HostRunOptions{HostWriteJitter{42, max_delay}, {}});
    ASSERT_TRUE(output) << output.error().message();
    const auto lines = capture.lines();
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("INFO enabling host acknowledgement jitter seed=42 max_delay_us=" +
                                                     std::to_string(max_us))));
    const bool delayed = std::ranges::any_of(
        lines, [](const std::string& line) { return line.find("delaying host synchronization write") != line.npos; });
    // A zero maximum still announces jitter with seed 42, but no synchronization write is ever
    // delayed.
    EXPECT_EQ(delayed, max_us != 0);
  }
}

TEST(RunHostWithOptions, TheClosingSummariesAreReadOnlyWhenDebugEventsPass) {
  const Application app = device_package(1);
  // Index 0 holds the "info" run's count and index 1 the "debug" run's, in loop order.
  std::vector<std::size_t> tile_reads;
  for (const char* filter : {"info", "debug"}) {
    SCOPED_TRACE(filter);
    Card card(app);
    // Register tracing must be on for the loads to show up in the trace counted below.
    card.sim.set_trace_registers(true);
    vrk_base::log::Capture capture(filter);
    ASSERT_TRUE(card.run(app, input_of(1)));
    std::size_t reads = 0;
    for (const auto& event : card.sim.trace())
      reads += event.kind == vrk_sim::TraceEvent::Kind::Load && event.a >= vrk_driver::kTileDebugBase;
    tile_reads.push_back(reads);
    const auto lines = capture.lines();
    const bool shown = std::ranges::any_of(lines, [](const std::string& line) {
      return line.find("DEBUG host exchange supervisor states states=0=0 [], 1=63 [0, 1, 2, 3, 4, 6, 7, 8], 2=0 [], 3=1 [5]") !=
             line.npos;
    });
    EXPECT_EQ(shown, std::string(filter) == "debug");
    EXPECT_EQ(std::ranges::any_of(lines,
                                  [](const std::string& line) {
                                    return line.find("DEBUG host exchange device sources sources=x@2:0x60000=") !=
                                           line.npos;
                                  }),
              std::string(filter) == "debug");
  }
  // The debug run reads more tile debug registers than the info run, so the closing summaries cost
  // reads only when debug events pass the filter.
  EXPECT_GT(tile_reads[1], tile_reads[0]);
}

TEST(CallInput, TheLeadingBytesOfTheCallsRange) {
  // The third and seventh arguments give the range: 2 × 10 = 20 bytes.
  const auto call = streamed_call("graph", 0, 2, 0, 4, 1, 10);  // range 20
  const Bytes input = pattern(25);
  // The result is a range over the leading 20 bytes of `input`; the last 5 bytes are ignored. It
  // is copied into `Bytes` only to compare.
  const auto cut = call_input(call, input);
  ASSERT_TRUE(cut);
  EXPECT_EQ(Bytes(cut->begin(), cut->end()), pattern(20));
  EXPECT_THAT(call_input(call, pattern(19)), ErrorIs("host input is shorter than generated call range"));
  // A call with 0 as its third argument has an empty range, so even an empty input yields an empty
  // result rather than an error.
  EXPECT_TRUE(call_input(streamed_call("graph", 0, 0, 1, 2, 1, 10), Bytes{})->empty());
}

}  // namespace
}  // namespace vrk_runtime
