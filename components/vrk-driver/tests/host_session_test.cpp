/*
 * Tests HostSession, the host side of the exchange pages, against the simulated card. A session
 * lays out its pages in one pinned arena at multiples of the page size. start attaches the pages
 * in the package's attach order and handshakes through the HSP mark registers.
 * invoke_streaming_deferred checks a call, writes its command word, then steps through phases that
 * copy input slices in and capture output slices, leaving the rest for collect. LoadedSessionTest
 * installs and loads a package first, so the simulated runtime answers every phase. Optional write
 * jitter delays each synchronization write by a seeded amount, slept in the simulator's virtual
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vrk_base/log.hpp"
#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"

namespace vrk_driver_test {
namespace {

using vrk_driver::DriverError;
using vrk_driver::HostBuffer;
using vrk_driver::HostSession;
using vrk_package::HostCall;
using vrk_package::HostExchange;
using vrk_package::HostPage;
using vrk_sim::SimFault;
using vrk_sim::TraceEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This is the largest 64-bit value, used to push slice and page ends past 64 bits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A failed create stops the test run through VRK_ASSERT_MSG with the error text, so callers always
// receive a session by value.
HostSession make_session(const vrk_driver::Device& device, HostExchange exchange) {
  auto session = HostSession::create(device, std::move(exchange));
  VRK_ASSERT_MSG(session.has_value(), session.error().message());
  return std::move(*session);
}

// The delays the jitter drew, from its trace events.
std::vector<std::uint64_t> logged_delays(const std::vector<std::string>& lines) {
  // Takes the number after the last '=' of each jitter trace line, in log order. Lines without the
  // marker are skipped.
  std::vector<std::uint64_t> delays;
  for (const auto& line : lines) {
    const auto at = line.find("delaying host synchronization write delay_micros=");
    if (at != std::string::npos) delays.push_back(std::stoull(line.substr(line.rfind('=') + 1)));
  }
  return delays;
}

// Every test here starts from an initialized device over the fixture's simulator, with no package
// loaded.
class HostSessionTest : public SimTest {
 protected:
  HostSessionTest() : device(open_initialized_device()) {}
  vrk_driver::Device device;
};

// ---------------------------------------------------------------- arena

TEST_F(HostSessionTest, PagesLieAtMultiplesOfTheSystemPageSize) {
  // Pages are placed in list order, each at the next multiple of 4096. Index 3 goes at 0 for 100
  // bytes and index 1 at 4096 for 5000 bytes, ending at 9096. Index 2 goes at 12288, so the arena
  // is 12289 bytes: the last page's end, not rounded up.
  HostExchange exchange;
  exchange.pages = {{.index = 3, .size = 100}, {.index = 1, .size = 5000}, {.index = 2, .size = 1}};
  const auto session = make_session(device, exchange);
  EXPECT_EQ(session.pages(), (vrk_driver::HostPageTable{{3, {0, 100}}, {1, {4096, 5000}}, {2, {12288, 1}}}));
  EXPECT_EQ(session.storage().size(), 12289u);
  EXPECT_EQ(sim.trace_lines(), std::vector<std::string>{"mmap host 12289 private populated read-write"});
  EXPECT_TRUE(session.attached_pages().empty());
  EXPECT_FALSE(session.write_jitter());
  EXPECT_FALSE(session.streamed_output());
}

TEST_F(HostSessionTest, APackageWithoutPagesGetsAOneByteArena) {
  // Even with no pages the arena maps one byte, since a zero-size host buffer is refused with
  // Invalid argument.
  const auto session = make_session(device, HostExchange{});
  EXPECT_TRUE(session.pages().empty());
  EXPECT_EQ(session.storage().size(), 1u);
}

TEST_F(HostSessionTest, ALaterPageWithTheSameIndexReplacesTheEarlier) {
  // The first page's space stays reserved: the replacing 50-byte page is laid out at 4096, and the
  // arena ends at 4146.
  HostExchange exchange;
  exchange.pages = {{.index = 0, .size = 100}, {.index = 0, .size = 50}};
  const auto session = make_session(device, exchange);
  EXPECT_EQ(session.pages(), (vrk_driver::HostPageTable{{0, {4096, 50}}}));
  EXPECT_EQ(session.storage().size(), 4146u);
}

// Page sizes 0 and 3000 are refused before layout. In the next two cases the layout overflows.
// 2^63 + 2^63 passes 64 bits at the second page's end. kU64Max - 100, rounded up to the next page
// boundary, passes 64 bits at the second page's start. The single huge page lays out but cannot be
// mapped.
TEST(HostSessionArena, PageSizeAndArenaLimits) {
  struct Case {
    const char* name;
    std::size_t page_size;
    std::vector<HostPage> pages;
    const char* outcome;
  };
  const Case cases[] = {
      {"page size 0", 0, {{.index = 0, .size = 1}}, "invalid device data: invalid host page size"},
      {"page size 3000", 3000, {{.index = 0, .size = 1}}, "invalid device data: invalid host page size"},
      {"the second page's end passes 64 bits", 4096,
       {{.index = 0, .size = std::uint64_t{1} << 63}, {.index = 1, .size = std::uint64_t{1} << 63}},
       "invalid device data: host page arena is too large"},
      {"the second page's start passes 64 bits", 4096,
       {{.index = 0, .size = kU64Max - 100}, {.index = 1, .size = 1}},
       "invalid device data: host page arena is too large"},
      {"the arena cannot be mapped", 4096, {{.index = 0, .size = kU64Max - 100}},
       "allocate pinned host buffer: Cannot allocate memory (os error 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own card, because the page size is part of the simulator's
    // configuration.
    Card card(vrk_sim::SimConfig{.page_size = c.page_size});
    // The real system cannot map that much either; the simulated one says so at once.
    card.sim.fail_host_mapping(ENOMEM);
    HostExchange exchange;
    exchange.pages = c.pages;
    EXPECT_EQ(outcome(HostSession::create(card.device, exchange)), c.outcome);
  }
}

// ---------------------------------------------------------------- start and attach

TEST_F(HostSessionTest, StartAttachesThePagesInOrderAndDestructionDetachesThemLastFirst) {
  // The log capture starts before the session, so the start and attach lines are recorded in
  // order.
  vrk_base::log::Capture capture("info");
  {
    auto session = make_session(device, two_page_exchange({}));
    sim.clear_trace();
    // start first detaches every host buffer left on the device, then attaches the pages in attach
    // order, each with its own arena address and size.
    ASSERT_EQ(outcome(session.start()), "ok");
    EXPECT_EQ(session.attached_pages(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(sim.ioctl_lines(), (std::vector<std::string>{
                                     "ioctl 0xed12 detach all host buffers",
                                     "ioctl 0xc008ed0b attach host buffer 0 size 4096",
                                     "ioctl 0xc008ed0b attach host buffer 1 size 4096",
                                 }));
    // The start writes 1 to the host mark at 0x302C, then acknowledges at 0x3030. The writes to
    // 0x3044 come before and around these marks.
    EXPECT_EQ(sim.register_writes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                         {0x3044, 0x800}, {0x302C, 1}, {0x3044, 0x800}, {0x3044, 0x800}, {0x3030, 1}}));
    // Page 1 is attached at arena offset 4096, where the layout placed it.
    EXPECT_EQ(sim.attachments().at(1).address, reinterpret_cast<std::uintptr_t>(session.storage().data() + 4096));
    sim.clear_trace();
  }
  // Destruction detaches in reverse attach order, then unmaps the 8192-byte arena.
  EXPECT_EQ(sim.trace_lines(), (std::vector<std::string>{
                                   "ioctl 0xc008ed0c detach host buffer 1",
                                   "ioctl 0xc008ed0c detach host buffer 0",
                                   "munmap host 8192",
                               }));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "1970-01-01T00:00:00.000000Z  INFO starting host exchange session startup_mark=23",
                                 "1970-01-01T00:00:00.000000Z  INFO attaching host exchange pages pages=2",
                                 "1970-01-01T00:00:00.000000Z  INFO host exchange session started",
                             }));
}

TEST_F(HostSessionTest, ARefusedPageDetachesTheEarlierPagesLastFirst) {
  HostExchange exchange;
  // Page 2 has size 0, so its attach fails the size check without an ioctl. start then detaches
  // pages 1 and 0, last first, and attached_pages ends empty.
  exchange.pages = {{.index = 0, .size = 100}, {.index = 1, .size = 5000}, {.index = 2, .size = 0}};
  exchange.attach_order = {0, 1, 2};
  auto session = make_session(device, exchange);
  sim.clear_trace();
  EXPECT_EQ(outcome(session.start()), "invalid device data: empty host buffer");
  EXPECT_EQ(sim.ioctl_lines(), (std::vector<std::string>{
                                   "ioctl 0xed12 detach all host buffers",
                                   "ioctl 0xc008ed0b attach host buffer 0 size 100",
                                   "ioctl 0xc008ed0b attach host buffer 1 size 5000",
                                   "ioctl 0xc008ed0c detach host buffer 1",
                                   "ioctl 0xc008ed0c detach host buffer 0",
                               }));
  EXPECT_TRUE(session.attached_pages().empty());
  EXPECT_TRUE(sim.attachments().empty());
}

TEST_F(HostSessionTest, AMissingPageStopsTheAttachAndLeavesTheEarlierPagesForDestruction) {
  HostExchange exchange = two_page_exchange({});
  // Page 9 is missing from the table, so start stops before attaching it. Unlike a refused attach,
  // page 1 stays attached, and only the destructor detaches it.
  exchange.attach_order = {1, 9, 0};
  {
    auto session = make_session(device, exchange);
    EXPECT_EQ(outcome(session.start()), "invalid device data: missing host page 9");
    EXPECT_EQ(session.attached_pages(), std::vector<std::uint32_t>{1});
    sim.clear_trace();
  }
  EXPECT_EQ(sim.ioctl_lines(), std::vector<std::string>{"ioctl 0xc008ed0c detach host buffer 1"});
}

TEST_F(HostSessionTest, AMovedSessionDetachesOnlyOnce) {
  // The moved-from session keeps no attachments, so only the moved-to session detaches: two detach
  // ioctls in all, and the arena is unmapped once.
  auto session = make_session(device, two_page_exchange({}));
  ASSERT_TRUE(session.start());
  {
    HostSession moved = std::move(session);
    EXPECT_TRUE(session.attached_pages().empty());
    sim.clear_trace();
  }
  EXPECT_EQ(sim.ioctl_lines().size(), 2u);
  EXPECT_EQ(sim.host_mappings(), 0u);
}

// ---------------------------------------------------------------- calls before anything moves

TEST_F(HostSessionTest, CallsNeedAStartedSessionAndAKnownName) {
  // Before start the session is not attached and refuses the call. After start, a misspelled name
  // is refused by its name lookup.
  auto session = make_session(device, two_page_exchange({streamed_call("graph", 7, 1, 1, 3, 1, 16)}));
  EXPECT_EQ(outcome(session.invoke_streaming_deferred("graph", Bytes(16))),
            "invalid device data: host session not attached");
  ASSERT_TRUE(session.start());
  EXPECT_EQ(outcome(session.invoke_streaming_deferred("grpah", Bytes(16))),
            "invalid device data: unknown host call grpah");
}

TEST_F(HostSessionTest, WithAnEmptyAttachOrderNoStartIsNeeded) {
  // With an empty attach order nothing needs attaching, so the call runs without start. Its
  // command word 9 lands at the arena's first byte.
  HostCall noop;
  noop.name = "noop";
  noop.command = 9;
  HostExchange exchange = two_page_exchange({noop});
  exchange.attach_order.clear();
  auto session = make_session(device, exchange);
  auto call = session.invoke_streaming_deferred("noop", {});
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->name, "noop");
  EXPECT_EQ(session.storage().bytes()[0], 9u);  // the command word
}

TEST_F(HostSessionTest, EveryRefusalComesBeforeTheCommandWord) {
  struct Case {
    const char* name;
    HostCall call;
    std::size_t input_bytes;
    const char* outcome;
  };
  // Builds a call named "graph" with command 0xABCD, a given phase count and slice lists, invoked
  // once.
  const auto graph = [](std::uint32_t phases, std::vector<vrk_package::HostSlice> inputs,
                        std::vector<vrk_package::HostSlice> outputs) {
    return HostCall{.name = "graph", .command = 0xABCD, .phases = phases, .inputs = std::move(inputs),
                    .outputs = std::move(outputs), .invocations = 1};
  };
  // Each case breaks one check. Two slices span bytes 0 to 1024 but only 1021 are given. An input
  // ends at kU64Max - 9 + 20. An output ends at kU64Max + 1. Nine phases exceed the eight the
  // slices allow. An output of 2^63 + 1 bytes is too large to allocate.
  const Case cases[] = {
      {"3 bytes fewer than the slices span", graph(3, {data_slice(0, 512), data_slice(512, 512)}, {}), 1021,
       "invalid device data: graph expects 1024 bytes"},
      {"an input slice ending beyond 64 bits", graph(1, {data_slice(kU64Max - 9, 20)}, {}), 0,
       "invalid device data: host call graph input slice 0 ends beyond 64 bits"},
      {"an output slice ending beyond 64 bits", graph(1, {}, {data_slice(0, 4), data_slice(kU64Max, 1)}), 0,
       "invalid device data: host call graph output slice 1 ends beyond 64 bits"},
      // 1 input and 2 outputs: even phase 8 would capture a third output slice.
      {"more phases than slices", graph(9, {data_slice(0, 4)}, {data_slice(0, 4), data_slice(4, 4)}), 4,
       "invalid device data: host call graph has 9 phases, but 1 input and 2 output slices allow at most 8"},
      {"an output buffer too large for memory", graph(1, {}, {data_slice(std::uint64_t{1} << 63, 1)}), 0,
       "invalid device data: host call graph output of 9223372036854775809 bytes cannot be allocated"},
  };
  // The empty trace, the zero at arena byte 0 and the absent streamed output show every check ends
  // before the command word is written or any register is touched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    auto session = make_session(card.device, two_page_exchange({c.call}));
    ASSERT_TRUE(session.start());
    card.sim.clear_trace();
    EXPECT_EQ(outcome(session.invoke_streaming_deferred("graph", Bytes(c.input_bytes))), c.outcome);
    EXPECT_TRUE(card.sim.trace().empty());
    EXPECT_EQ(session.storage().bytes()[0], 0u);
    EXPECT_FALSE(session.streamed_output());
  }
}

// The capture checks run in this order: the page is found, the end stays inside the output buffer
// (8 + 4 > 10 fails), and the end stays inside the page (4090 + 8 > 4096 fails). 6 + 4 = 10 fits
// exactly.
TEST_F(HostSessionTest, SliceCopiesFindTheirPagesAndStayInsideTheirBuffers) {
  auto session = make_session(device, two_page_exchange({}));
  const auto& pages = session.pages();
  vrk_driver::StreamedOutput output{Bytes(10), 0};
  struct Case {
    const char* name;
    vrk_package::HostSlice slice;
    const char* outcome;
  };
  const Case captures[] = {
      {"missing page", {.page = 4, .page_offset = 0, .file_offset = 0, .size = 1},
       "invalid device data: missing output page"},
      {"past the buffer end", data_slice(8, 4),
       "invalid device data: output slice of 4 bytes at offset 8 exceeds the 10-byte output buffer"},
      {"past the page end", {.page = 1, .page_offset = 4090, .file_offset = 0, .size = 8},
       "invalid device data: host slice of 8 bytes at offset 4090 exceeds page 1"},
      {"the buffer's last bytes", data_slice(6, 4), "ok"},
  };
  for (const auto& c : captures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(vrk_driver::capture_output_slice(session.storage(), pages, c.slice, output)), c.outcome);
  }
  // output.second counts captured slices, and only a capture that passed every check increments
  // it.
  EXPECT_EQ(output.second, 1u);  // only the capture that happened counts

  // The session hands out only a const view of its storage, and copy_input_slice needs it
  // writable.
  HostBuffer& storage = const_cast<HostBuffer&>(session.storage());
  const vrk_package::HostSlice on_page_4{.page = 4, .page_offset = 0, .file_offset = 0, .size = 1};
  EXPECT_EQ(outcome(vrk_driver::copy_input_slice(storage, pages, on_page_4, Bytes(1))),
            "invalid device data: missing input page");
  // An input slice must lie inside the given input: 2 + 4 = 6 bytes exceeds the 5-byte input.
  EXPECT_EQ(outcome(vrk_driver::copy_input_slice(storage, pages, data_slice(2, 4), Bytes(5))),
            "invalid device data: input slice of 4 bytes at offset 2 exceeds the 5-byte input");
  HostCall call;
  call.name = "graph";
  call.outputs = {{.page = 4, .page_offset = 0, .file_offset = 0, .size = 1}};
  // copy_output looks up each output slice's page the same way and fails on the first one missing.
  EXPECT_EQ(outcome(vrk_driver::copy_output(session.storage(), pages, call)),
            "invalid device data: missing output page");
}

// ---------------------------------------------------------------- write jitter

TEST_F(HostSessionTest, HalfAMicrosecondOfJitterDelaysEverySynchronizationWriteByZero) {
  // Delays are logged in microseconds. With a largest delay under one microsecond, every draw is
  // 0, yet each is still slept as a 0 ns sleep.
  auto session = make_session(device, two_page_exchange({}));
  session.set_write_jitter(7, std::chrono::nanoseconds(500));
  ASSERT_TRUE(session.write_jitter());
  sim.clear_trace();
  vrk_base::log::Capture capture("vrk_driver=trace");
  ASSERT_TRUE(session.start());
  // The host mark of the start and its acknowledgement.
  EXPECT_EQ(logged_delays(capture.lines()), (std::vector<std::uint64_t>{0, 0}));
  // The start makes two synchronization writes, so there are two zero sleeps.
  const auto lines = sim.trace_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sleep 0ns"), 2);
  // Each zero sleep comes right before its synchronization write.
  const auto first = std::find(lines.begin(), lines.end(), "sleep 0ns");
  ASSERT_NE(first, lines.end());
  EXPECT_EQ(*(first + 1), "store 0x302c = 0x1");
}

TEST_F(HostSessionTest, AZeroLargestDelayTurnsJitterOff) {
  auto session = make_session(device, two_page_exchange({}));
  // Setting a zero largest delay after a nonzero one clears the jitter entirely, so no delay is
  // drawn or logged.
  session.set_write_jitter(7, std::chrono::milliseconds(3));
  ASSERT_TRUE(session.write_jitter());
  session.set_write_jitter(7, vrk_driver::WriteJitterDuration::zero());
  EXPECT_FALSE(session.write_jitter());
  vrk_base::log::Capture capture("vrk_driver=trace");
  ASSERT_TRUE(session.start());
  EXPECT_TRUE(logged_delays(capture.lines()).empty());
}

// The jitter delays of a started session running one streamed call, and the
// virtual time the sleeps between them took.
struct JitterRun {
  // These are the delays in microseconds, in the order they were logged.
  std::vector<std::uint64_t> delays;
  std::vector<std::uint64_t> sleeps;  // nanoseconds of every sleep that was not a poll
};

// Each run uses a fresh card and the same five-phase call, so two runs with one seed meet the same
// sequence of writes. Sleeps of exactly 100,000 ns are counted as polls and dropped.
JitterRun run_with_jitter(std::uint64_t seed, vrk_driver::WriteJitterDuration max_delay) {
  Card card;
  auto session = make_session(card.device, two_page_exchange({streamed_call("graph", 0, 1, 1, 5, 1, 64)}));
  session.set_write_jitter(seed, max_delay);
  vrk_base::log::Capture capture("vrk_driver=trace");
  EXPECT_TRUE(session.start());
  EXPECT_TRUE(session.invoke_streaming_deferred("graph", pattern(64)));
  JitterRun run{logged_delays(capture.lines()), {}};
  for (const auto& event : card.sim.trace()) {
    if (event.kind == TraceEvent::Kind::Sleep && event.a != 100'000) run.sleeps.push_back(event.a);
  }
  return run;
}

TEST(HostSessionJitter, ASeedRepeatsItsDelaysInVirtualTime) {
  // An hour at most: the test would not end if the sleeps were real.
  const auto first = run_with_jitter(42, std::chrono::hours(1));
  const auto again = run_with_jitter(42, std::chrono::hours(1));
  const auto other = run_with_jitter(43, std::chrono::hours(1));
  // Two writes of the start, one acknowledgement per phase.
  ASSERT_EQ(first.delays.size(), 7u);
  EXPECT_EQ(first.delays, again.delays);
  EXPECT_NE(first.delays, other.delays);
  std::vector<std::uint64_t> expected_sleeps;
  for (const auto delay : first.delays) {
    // An hour is 3,600,000,000 microseconds, the largest delay allowed here.
    EXPECT_LE(delay, 3'600'000'000u);
    // A polled wait may fall on a multiple of 100 microseconds: compare only the others.
    if (delay * 1000 != 100'000) expected_sleeps.push_back(delay * 1000);
  }
  // Each remaining delay, times 1000, must be a sleep in nanoseconds, in order. A delay equal to a
  // poll's length cannot be told apart from a poll.
  EXPECT_EQ(first.sleeps, expected_sleeps);
}

TEST_F(HostSessionTest, TheLongestDelaysAreSleptInPieces) {
  auto session = make_session(device, two_page_exchange({}));
  // Every 64-bit count of microseconds is a valid largest delay.
  const vrk_driver::WriteJitterDuration longest =
      std::chrono::duration<std::uint64_t, std::micro>(kU64Max);
  session.set_write_jitter(1, longest);
  EXPECT_TRUE(session.write_jitter()->max_delay == longest);
  sim.clear_trace();
  vrk_base::log::Capture capture("vrk_driver=trace");
  // delay_host_write is called directly, so the trace holds only its sleeps.
  session.delay_host_write();
  const auto delays = logged_delays(capture.lines());
  ASSERT_EQ(delays.size(), 1u);
  // The pieces are summed in 128 bits, because their total exceeds 64 bits and must equal the
  // logged delay times 1000.
  unsigned __int128 slept = 0;
  for (const auto& event : sim.trace()) {
    ASSERT_EQ(event.kind, TraceEvent::Kind::Sleep);
    slept += event.a;
  }
  EXPECT_TRUE(slept == static_cast<unsigned __int128>(delays.front()) * 1000);
}

// ---------------------------------------------------------------- runs on the simulated application

// `app` installed on `card` and loaded there, and a session over it, not yet
// started. A failed load fails the running test and gives no session.
std::optional<HostSession> load_session(Card& card, const vrk_package::Application& app) {
  // Installing the application gives the simulator the runtime that answers the load and the
  // session's phases.
  card.sim.install_application(app);
  auto loader = vrk_driver::Loader::create(card.device, bootloader_file(1024));
  if (!loader) {
    ADD_FAILURE() << "creating the loader failed: " << loader.error().message();
    return std::nullopt;
  }
  // Startup mark 23 is fixed here, so packages loaded through this helper must carry that mark.
  if (auto loaded = loader->load(app, 23); !loaded) {
    ADD_FAILURE() << "loading the package failed: " << loaded.error().message();
    return std::nullopt;
  }
  return make_session(card.device, app.host_exchange);
}

// A package loaded on the simulated card and a session over it.
class LoadedSessionTest : public SimTest {
 protected:
  // The device is opened and initialized before each test's start installs anything.
  LoadedSessionTest() : device(open_initialized_device()) {}

  // Loads `exchange`'s package and starts a session over it.
  HostSession start(HostExchange exchange) {
    // The package is kept in the fixture so later checks and finish can refer to it.
    app = session_package(std::move(exchange));
    sim.install_application(app);
    // program is the default host program unless a test replaces it before calling start.
    sim.set_host_program(program);
    auto loader = vrk_driver::Loader::create(device, bootloader_file(1024));
    VRK_ASSERT(loader.has_value());
    auto loaded = loader->load(app, app.host_exchange.startup_mark);
    VRK_ASSERT_MSG(loaded.has_value(), loaded.error().message());
    auto session = make_session(device, app.host_exchange);
    auto started = session.start();
    VRK_ASSERT_MSG(started.has_value(), started.error().message());
    return session;
  }

  // The runtime's final acknowledgement, then the wait for the completion.
  void finish() {
    // The host writes the runtime's final acknowledgement and waits up to a second for the device
    // to clear it. The completion tile's context 0 must then be in state 3, with completion word
    // 1.
    ASSERT_TRUE(device.write_sync_mark(vrk_driver::kAcknowledgeRegister, 1));
    ASSERT_TRUE(device.wait_mark(vrk_driver::kAcknowledgeRegister, 0, std::chrono::seconds(1)));
    EXPECT_EQ(*device.tile_context_state(kCompletionTile, 0), 3u);
    EXPECT_EQ(*device.read_tile_word(kCompletionTile, kCompletionAddress), 1u);
  }

  vrk_driver::Device device;
  vrk_package::Application app;
  // Tests may swap this in before start to change what the simulated host program does.
  vrk_sim::SimHostProgram program = vrk_sim::default_host_program;
};

TEST_F(LoadedSessionTest, InitializeAndThreeGraphInvocationsRunOnTheDevice) {
  // "initialize": 2 input slices, 2n phases; "graph": 1 input and 2 outputs
  // with several invocations, 2(n + m) = 6 phases.
  auto session = start(two_page_exchange({streamed_call("initialize", 0, 2, 0, 4, 1, 300),
                                          streamed_call("graph", 0, 1, 2, 6, 3, 1000)}));
  // Decision 9 of the simulated device: nothing clears the session's host mark.
  EXPECT_EQ(sim.peek(vrk_driver::kHostMarkRegister), 1u);
  // 600 bytes fill the two 300-byte input slices of "initialize".
  const Bytes resident = pattern(600, 1);
  auto initialize = session.invoke_streaming_deferred("initialize", resident);
  ASSERT_TRUE(initialize) << initialize.error().message();
  // "initialize" has no output slices, so collect returns an empty buffer.
  auto discarded = session.collect(*initialize);
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(discarded->empty());

  std::vector<Bytes> outputs;
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    // Each invocation gets a distinct pattern, so the simulator's records can be matched to their
    // invocation.
    auto graph = session.invoke_streaming_deferred("graph", pattern(1000, 10 + k));
    ASSERT_TRUE(graph) << graph.error().message();
    // Output slice 0 was captured in phase 4; slice 1 waits for `collect`.
    ASSERT_TRUE(session.streamed_output());
    EXPECT_EQ(session.streamed_output()->second, 1u);
    // finish runs only before the last collect. The last output is still collected after the
    // application completed.
    if (k == 2) finish();
    auto output = session.collect(*graph);
    ASSERT_TRUE(output) << output.error().message();
    outputs.push_back(std::move(*output));
    // collect consumes the streamed output, so none is left until the next invocation.
    EXPECT_FALSE(session.streamed_output());
  }

  ASSERT_TRUE(sim.device_faults().empty()) << sim.device_faults().front();
  const auto& calls = sim.host_calls();
  // Four recorded calls: "initialize" once, then "graph" once per invocation, numbered 0 to 2.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, "initialize");
  EXPECT_EQ(calls[0].input, resident);
  EXPECT_EQ(calls[0].phases_done, 4u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(calls[1 + k].invocation, k);
    EXPECT_EQ(calls[1 + k].input, pattern(1000, 10 + k));
    // Two 1000-byte output slices make 2000 bytes of output.
    ASSERT_EQ(calls[1 + k].output.size(), 2000u);
    EXPECT_EQ(outputs[k], calls[1 + k].output);
  }
}

// One invocation of 3 input and 2 output slices: 2(n + m) - 1 = 9 phases.
HostExchange nine_phase_exchange() { return two_page_exchange({streamed_call("graph", 7, 3, 2, 9, 1, 100)}); }

TEST_F(LoadedSessionTest, NinePhasesFollowThePhaseTable) {
  auto session = start(nine_phase_exchange());
  sim.clear_trace();
  const Bytes input = pattern(300, 5);
  auto graph = session.invoke_streaming_deferred("graph", input);
  ASSERT_TRUE(graph) << graph.error().message();

  // Host fences and acknowledgements and what the device did with each, phase by phase.
  std::vector<std::string> lines;
  // Only fences, device events and stores to 0x3030, the per-phase acknowledgements, are kept.
  // That shows each host step against the device's answer.
  for (const auto& event : sim.trace()) {
    if (event.kind == TraceEvent::Kind::Fence || event.kind == TraceEvent::Kind::Device ||
        (event.kind == TraceEvent::Kind::Store && event.a == 0x3030)) {
      lines.push_back(event.text());
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "fence",  // the command word
                       "fence",  // phase 0: input slice 0 copied
                       "store 0x3030 = 0x1",
                       "device graph#0 command 0x7",
                       "device graph#0 phase 0: input slice 0",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 1",
                       "fence",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 2: input slice 1",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 3",
                       "fence",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 4: input slice 2",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 5",
                       "fence",  // phase 6 moves nothing on the host side
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 6: output slice 0",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 7",
                       "fence",  // phase 8: output slice 0 captured
                       "fence",
                       "store 0x3030 = 0x1",
                       "device graph#0 phase 8: output slice 1",
                   }));
  // The final acknowledgement must come before collect here too, after the last of the nine
  // phases.
  finish();
  auto output = session.collect(*graph);
  ASSERT_TRUE(output);
  ASSERT_EQ(sim.host_calls().size(), 1u);
  EXPECT_EQ(sim.host_calls()[0].input, input);
  EXPECT_EQ(*output, sim.host_calls()[0].output);
  EXPECT_TRUE(sim.device_faults().empty()) << sim.device_faults().front();
}

// A fault in a phase's own wait is prefixed with "host call graph phase k/9". A fault while
// waiting for the phase to be ready gives only the bare mark timeout. Either way the kind stays
// Timeout.
TEST_F(LoadedSessionTest, OnlyTheWaitAtTheEndOfAPhaseIsWrapped) {
  struct Case {
    SimFault fault;
    const char* outcome;
  };
  // Every case ends in this same mark timeout, with the acknowledgement register left at 1.
  const std::string mark_timeout = "device timeout: HSP register 0x3030: expected 0, observed 1";
  const Case cases[] = {
      {SimFault::at_phase(SimFault::Step::Phase, "graph", 0, 4), "device timeout: host call graph phase 4/9: "},
      {SimFault::at_phase(SimFault::Step::Phase, "graph", 0, 0), "device timeout: host call graph phase 0/9: "},
      {SimFault::at_phase(SimFault::Step::PhaseReady, "graph", 0, 3), ""},
      {SimFault::at_phase(SimFault::Step::PhaseReady, "graph", 0, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    Card card;
    card.sim.inject_fault(c.fault);
    card.sim.set_trace_registers(false);
    auto app = session_package(nine_phase_exchange());
    auto session = load_session(card, app);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->start());
    auto graph = session->invoke_streaming_deferred("graph", Bytes(300));
    EXPECT_EQ(outcome(graph), c.outcome + mark_timeout);
    EXPECT_EQ(graph.error().kind(), DriverError::Kind::Timeout);
  }
}

TEST_F(LoadedSessionTest, TheWaitsOfTheStartAreNotWrapped) {
  // The start's timeouts carry no host-call prefix. A SessionReady fault stops start before any
  // attach, leaving 0 pages. A SessionStart fault comes after both pages were attached.
  for (const auto step : {SimFault::Step::SessionReady, SimFault::Step::SessionStart}) {
    Card card;
    card.sim.inject_fault(SimFault::at(step));
    card.sim.set_trace_registers(false);
    auto app = session_package(nine_phase_exchange());
    auto session = load_session(card, app);
    ASSERT_TRUE(session);
    EXPECT_EQ(outcome(session->start()), "device timeout: HSP register 0x3030: expected 0, observed 1");
    // Pages are attached only after the device was ready.
    EXPECT_EQ(session->attached_pages().size(), step == SimFault::Step::SessionReady ? 0u : 2u);
  }
}

TEST_F(LoadedSessionTest, OutputsOfLaterPhasesThanTheCallHasAreLeftForCollect) {
  struct Case {
    std::uint32_t phases;
    std::size_t captured;
  };
  // 1 input, 2 outputs: output 0 is captured in phase 4 when there is one;
  // phase 5 is odd, so 6 phases capture no more than 5.
  for (const Case c : {Case{5, 1}, Case{6, 1}}) {
    SCOPED_TRACE(c.phases);
    Card card;
    card.sim.set_trace_registers(false);
    auto app = session_package(two_page_exchange({streamed_call("graph", 0, 1, 2, c.phases, 1, 64)}));
    auto session = load_session(card, app);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->start());
    auto graph = session->invoke_streaming_deferred("graph", pattern(64));
    ASSERT_TRUE(graph) << graph.error().message();
    EXPECT_EQ(session->streamed_output()->second, c.captured);
    auto output = session->collect(*graph);
    ASSERT_TRUE(output);
    // Whatever was captured during the phases, collect must return the complete output the
    // simulator produced.
    EXPECT_EQ(*output, card.sim.host_calls().front().output);
  }
}

// While the call runs, the completion tile's supervisor is in state 1. Without faults, the
// acknowledgement is taken and the state becomes 3 with completion word 1. An untaken
// acknowledgement fails the wait and leaves state 1 and word 0. A missing completion takes the
// acknowledgement but leaves state 1 and word 0.
TEST_F(LoadedSessionTest, TheApplicationCompletesAfterItsFinalAcknowledgement) {
  struct Case {
    const char* name;
    std::optional<SimFault> fault;
    bool acknowledgement_taken;
    std::uint32_t supervisor_state;
    std::uint32_t completion_word;
  };
  const Case cases[] = {
      {"no fault", std::nullopt, true, 3, 1},
      {"final acknowledgement never taken", SimFault::at(SimFault::Step::FinalAcknowledgement, 0), false, 1, 0},
      {"no completion", SimFault::at(SimFault::Step::Completion), true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    if (c.fault) card.sim.inject_fault(*c.fault);
    card.sim.set_trace_registers(false);
    auto app = session_package(two_page_exchange({streamed_call("graph", 0, 1, 1, 3, 1, 16)}));
    auto session = load_session(card, app);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->start());
    ASSERT_TRUE(session->invoke_streaming_deferred("graph", Bytes(16)));
    EXPECT_EQ(*card.device.tile_context_state(kCompletionTile, 0), 1u);
    ASSERT_TRUE(card.device.write_sync_mark(vrk_driver::kAcknowledgeRegister, 1));
    EXPECT_EQ(card.device.wait_mark(vrk_driver::kAcknowledgeRegister, 0, std::chrono::seconds(1)).has_value(),
              c.acknowledgement_taken);
    EXPECT_EQ(*card.device.tile_context_state(kCompletionTile, 0), c.supervisor_state);
    EXPECT_EQ(card.sim.tile_word(kCompletionTile, kCompletionAddress), c.completion_word);
  }
}

TEST_F(HostSessionTest, CollectWithoutACallCopiesEveryOutputSliceFromThePages) {
  // Output slices at 10 and 0 leave bytes 4 to 9 of the output untouched.
  HostCall call;
  call.name = "graph";
  call.outputs = {{.page = 1, .page_offset = 0, .file_offset = 10, .size = 4},
                  {.page = 1, .page_offset = 8, .file_offset = 0, .size = 4}};
  auto session = make_session(device, two_page_exchange({call}));
  // Page 1 lies at arena offset 4096, and 12 bytes cover both slices' page ranges.
  auto page = const_cast<HostBuffer&>(session.storage()).bytes_mut().subspan(4096, 12);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(0xA0 + i);
  // No invocation happened, so there is no streamed output and every slice is copied straight from
  // the pages.
  auto output = session.collect(call);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, (Bytes{0xA8, 0xA9, 0xAA, 0xAB, 0, 0, 0, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3}));

  // A later collect copies afresh.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(0xF0 + i);
  // collect reads the pages again, so the second result reflects the rewritten bytes.
  auto again = session.collect(call);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Bytes{0xF8, 0xF9, 0xFA, 0xFB, 0, 0, 0, 0, 0, 0, 0xF0, 0xF1, 0xF2, 0xF3}));
}

}  // namespace
}  // namespace vrk_driver_test
