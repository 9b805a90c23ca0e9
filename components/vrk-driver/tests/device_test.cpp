/*
 * Tests Device against the simulated card. Each test checks the exact ioctl, load, store and sleep
 * trace that the simulator records, the error texts produced by outcome, and the captured log
 * lines. Every DeviceTest gets a fresh simulator installed as the platform. Tests reconfigure the
 * simulator before the call under test, for example to force an ioctl to fail or to change the ICU
 * reply. clear_trace limits the checked trace to that call.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vrk_base/log.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"

namespace vrk_driver_test {
namespace {

using vrk_driver::Device;
using vrk_driver::DriverError;

class DeviceTest : public SimTest {};

// Device::open issues the first two requests and initialize issues the other six, in this order.
const std::vector<std::string> kOpenInitializeRequests = {
    "ioctl 0xc008ed0a attach 0",
    "ioctl 0xc008ed0e set id 0",
    "ioctl 0xed22 stop monitoring",
    "ioctl 0xc008ed1f mailbox [0x4078020e, 0x0, 0x0, 0x0, 0x0]",
    "ioctl 0xed23 start monitoring",
    "ioctl 0xed24 accumulate errors",
    "ioctl 0x4004ed2d notify reset 0",
    "ioctl 0x4008ed2f set secondary id 0",
};

TEST_F(DeviceTest, OpenAndInitializeIssueTheRequestsInOrder) {
  vrk_base::log::Capture capture("info");
  auto device = open_device();
  auto initialized = device.initialize();
  ASSERT_TRUE(initialized) << initialized.error().message();
  EXPECT_EQ(sim.ioctl_lines(), kOpenInitializeRequests);
  EXPECT_EQ(sim.trace_lines().front(), "open /dev/vrk0 -> fd 1000");
  EXPECT_EQ(sim.trace_lines()[1], "mmap window 0x80000");
  EXPECT_TRUE(sim.monitoring());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 R"(1970-01-01T00:00:00.000000Z  INFO opening VRK device path="/dev/vrk0")",
                                 R"(1970-01-01T00:00:00.000000Z  INFO VRK device attached path=/dev/vrk0)",
                                 "1970-01-01T00:00:00.000000Z  INFO initializing VRK device",
                                 "1970-01-01T00:00:00.000000Z  INFO VRK device initialized",
                             }));
}

TEST_F(DeviceTest, IcuReplyIsJudgedByItsUpperHalfOnly) {
  struct Case {
    std::uint32_t reply;
    bool accepted;
  };
  // Only the upper 16 bits must match those of the reset request. 0x4078FFFF passes despite its
  // low half, while 0x4079020E fails on one upper bit even though its low half matches.
  for (const Case c : {Case{0x40780000, true}, Case{0x4078FFFF, true}, Case{0x4079020E, false},
                       Case{0x0000020E, false}}) {
    sim.set_icu_reply(c.reply);
    auto device = open_device();
    sim.clear_trace();
    auto initialized = device.initialize();
    EXPECT_EQ(outcome(initialized), c.accepted ? "ok" : "invalid device data: unexpected ICU reset response")
        << std::hex << c.reply;
    const auto requests = sim.ioctl_lines();
    if (c.accepted) {
      // Since the trace was cleared after open, an accepted reply leaves the six initialize
      // requests; a refused one stops after stop monitoring and the mailbox.
      EXPECT_EQ(requests.size(), 6u);
    } else {
      // Nothing after the mailbox: monitoring stays stopped.
      EXPECT_EQ(requests.size(), 2u);
      EXPECT_FALSE(sim.monitoring());
    }
  }
}

TEST_F(DeviceTest, TheFirstRefusedRequestEndsTheSequence) {
  struct Case {
    std::uint64_t request;
    const char* message;
    std::size_t requests;  // issued, the refused one included
  };
  // Each count is the position of the refused request in initialize's sequence, so no later
  // request is issued.
  const Case cases[] = {
      {vrk_driver::kIocStopMonitoring, "stop monitoring: Input/output error (os error 5)", 1},
      {vrk_driver::kIocIcuMailbox, "ICU mailbox transaction: Input/output error (os error 5)", 2},
      {vrk_driver::kIocStartMonitoring, "start monitoring: Input/output error (os error 5)", 3},
      {vrk_driver::kIocAccumulateErrors, "accumulate errors: Input/output error (os error 5)", 4},
      {vrk_driver::kIocNotifyReset, "notify reset: Input/output error (os error 5)", 5},
      {vrk_driver::kIocSetSecondaryId, "set secondary VRK ID: Input/output error (os error 5)", 6},
  };
  // One device serves every case, and each call to initialize starts again from its first request.
  auto device = open_device();
  for (const auto& c : cases) {
    sim.clear_trace();
    sim.fail_ioctl(c.request, EIO);
    EXPECT_EQ(outcome(device.initialize()), c.message);
    EXPECT_EQ(sim.ioctl_lines().size(), c.requests) << c.message;
  }
}

TEST_F(DeviceTest, FailedOpenLeavesNoDescriptorAndNoMapping) {
  struct Case {
    std::uint64_t request;
    const char* message;
  };
  // Both requests follow the node open and the window mapping, so a refusal must undo both.
  for (const Case c : {Case{vrk_driver::kIocAttach, "attach VRK: Permission denied (os error 13)"},
                       Case{vrk_driver::kIocSetId, "set VRK ID: Permission denied (os error 13)"}}) {
    sim.fail_ioctl(c.request, EACCES);
    auto device = Device::open("/dev/vrk0");
    EXPECT_EQ(outcome(device), c.message);
    EXPECT_EQ(sim.open_descriptors(), 0u);
    EXPECT_FALSE(sim.window_mapped());
  }
}

TEST_F(DeviceTest, FailedMappingClosesTheNodeAndKeepsItsError) {
  sim.fail_window_mapping(ENODEV);
  EXPECT_EQ(outcome(Device::open("/dev/vrk0")), "map configuration BAR: No such device (os error 19)");
  EXPECT_EQ(sim.open_descriptors(), 0u);
  // The close is the last event traced, after the refused mapping.
  EXPECT_EQ(sim.trace_lines().back(), "close fd 1000");
}

TEST_F(DeviceTest, OpenRefusals) {
  vrk_base::log::Capture capture("info");
  // The view is 11 characters long with a NUL at index 9, so the path is refused even though it
  // would otherwise end at /dev/vrk0.
  EXPECT_EQ(outcome(Device::open(std::string_view("/dev/vrk0\0x", 11))), "invalid device data: NUL in path");
  // Logged, but nothing reached the system.
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(sim.trace().empty());
  // The simulated card's node is /dev/vrk0, so this open reaches the system and fails with ENOENT.
  EXPECT_EQ(outcome(Device::open("/dev/vrk1")), "open VRK device: No such file or directory (os error 2)");
}

TEST_F(DeviceTest, MovedFromDeviceReleasesNothing) {
  {
    auto first = open_device();
    Device second = std::move(first);
    // A moved-from device holds fd -1 and a null window, which is what lets it release nothing.
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(first.config(), nullptr);
    // Moving back into first leaves second empty too, and still only one descriptor and one
    // mapping are open.
    first = std::move(second);
    EXPECT_EQ(second.fd(), -1);
    EXPECT_EQ(sim.open_descriptors(), 1u);
    EXPECT_TRUE(sim.window_mapped());
  }
  EXPECT_EQ(sim.open_descriptors(), 0u);
  EXPECT_FALSE(sim.window_mapped());
  // One unmap and one close for one open, in that order.
  const auto lines = sim.trace_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "munmap window 0x80000");
  EXPECT_EQ(lines.back(), "close fd 1000");
  std::size_t releases = 0;
  for (const auto& line : lines) releases += line.starts_with("close") || line.starts_with("munmap");
  EXPECT_EQ(releases, 2u);
}

TEST_F(DeviceTest, MailboxPassesAndReturnsFiveWords) {
  auto device = open_device();
  vrk_driver::MailboxMessage request;
  request.words = {vrk_driver::kIcuResetRequest, 1, 2, 3, 4};
  auto reply = device.mailbox(request);
  ASSERT_TRUE(reply);
  // The simulator answers with the reset reply in the first word and zeros in the rest, whatever
  // the extra request words were.
  EXPECT_EQ(reply->words, (std::array<std::uint32_t, 5>{0x40780000, 0, 0, 0, 0}));
  EXPECT_EQ(sim.ioctl_lines().back(), "ioctl 0xc008ed1f mailbox [0x4078020e, 0x1, 0x2, 0x3, 0x4]");
}

TEST_F(DeviceTest, ConfigurationOffsetsAreCheckedBeforeAnyAccess) {
  auto device = open_initialized_device();
  struct Case {
    std::uint32_t offset;
    const char* outcome;
  };
  // The mapped window is 0x80000 bytes, so 0x7FFFC is the last aligned word. 0x80000 is one past
  // it, 2 is unaligned, and 0xFFFFFFFC lies far beyond the window.
  const Case cases[] = {
      {0, "ok"},
      {0x7FFFC, "ok"},
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {2, "invalid device data: configuration offset 0x2"},
      {0xFFFFFFFC, "invalid device data: configuration offset 0xfffffffc"},
  };
  for (const auto& c : cases) {
    sim.clear_trace();
    EXPECT_EQ(outcome(device.write_config(c.offset, 0xA5A5A5A5)), c.outcome);
    auto read = device.read_config(c.offset);
    EXPECT_EQ(outcome(read), c.outcome);
    if (read) {
      EXPECT_EQ(*read, 0xA5A5A5A5u);
    }
    // A refused offset must leave no trace at all; an accepted one traces exactly the store and
    // the load.
    EXPECT_EQ(sim.trace().size(), read ? 2u : 0u);
  }
}

TEST_F(DeviceTest, SyncMarkChecksMarkThenRegisterAndReadsBack) {
  auto device = open_initialized_device();
  struct Case {
    std::uint32_t reg;
    std::uint32_t mark;
    const char* outcome;
  };
  // The mark is checked before the register: 0x3034 with 0x10000 reports the range error, and only
  // with the valid mark 1 does it report the register error.
  const Case cases[] = {
      {0x302C, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
      {0x3030, 0xFFFF, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(device.write_sync_mark(c.reg, c.mark)), c.outcome);
  sim.clear_trace();
  ASSERT_TRUE(device.set_mark(7));
  // set_mark writes the host mark register and then reads it back once.
  EXPECT_EQ(sim.trace_lines(), (std::vector<std::string>{"store 0x302c = 0x7", "load 0x302c -> 0x7"}));
}

TEST_F(DeviceTest, MarkThatNeverClearsTimesOutInVirtualTime) {
  auto device = open_initialized_device();
  // With no clear latency the simulator never clears the mark, so the wait must run out its whole
  // timeout.
  sim.set_mark_clear_latency(std::nullopt);
  ASSERT_TRUE(device.set_mark(1));
  const auto start = sim.now();
  auto waited = device.wait_mark(vrk_driver::kHostMarkRegister, 0, vrk_driver::kMarkTimeout);
  EXPECT_EQ(outcome(waited), "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(waited.error().kind(), DriverError::Kind::Timeout);
  const auto elapsed = sim.now() - start;
  // Because time is virtual, the bounds are tight: the ten-second timeout is reached with less
  // than one millisecond of overshoot.
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_LT(elapsed, std::chrono::seconds(10) + std::chrono::milliseconds(1));
  // Polled every 100 microseconds.
  for (const auto& event : sim.trace()) {
    if (event.kind == vrk_sim::TraceEvent::Kind::Sleep) {
      // Sleep events carry nanoseconds, so 100'000 means 100 microseconds.
      ASSERT_EQ(event.a, 100'000u);
    }
  }
}

TEST_F(DeviceTest, MarkWaitSeesTheDeviceClearTheMark) {
  auto device = open_initialized_device();
  vrk_base::log::Capture capture("trace");
  ASSERT_TRUE(device.set_mark(1));
  const auto start = sim.now();
  ASSERT_TRUE(device.wait_mark(vrk_driver::kHostMarkRegister, 0, vrk_driver::kMarkTimeout));
  // At least 400 microseconds of virtual time pass before the cleared mark is seen.
  EXPECT_GE(sim.now() - start, std::chrono::microseconds(400));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "1970-01-01T00:00:00.000000Z TRACE waiting for HSP mark register=0x302c expected=0 timeout_ms=10000",
                "1970-01-01T00:00:00.000000Z TRACE observed HSP mark register=0x302c observed=0",
            }));
}

TEST_F(DeviceTest, MarkWaitComparesTheLowHalfAndReadsAtLeastOnce) {
  auto device = open_initialized_device();
  sim.poke(vrk_driver::kAcknowledgeRegister, 0xABCD0000);
  // 0xABCD0000 has a zero low half, so it matches 0 even with a zero timeout; this shows that one
  // read happens before the deadline is checked.
  EXPECT_TRUE(device.wait_mark(vrk_driver::kAcknowledgeRegister, 0, std::chrono::nanoseconds(0)));
  // An expected value of 0x10000 cannot fit in the 16 compared bits, so it never matches, and the
  // timeout reports the low half, 0.
  EXPECT_EQ(outcome(device.wait_mark(vrk_driver::kAcknowledgeRegister, 0x10000, std::chrono::nanoseconds(0))),
            "device timeout: HSP register 0x3030: expected 65536, observed 0");
  // A timeout too large for the clock still waits instead of failing at once.
  ASSERT_TRUE(device.write_sync_mark(vrk_driver::kAcknowledgeRegister, 5));
  EXPECT_TRUE(device.wait_mark(vrk_driver::kAcknowledgeRegister, 0, std::chrono::nanoseconds::max()));
}

TEST_F(DeviceTest, SignalsAreBlockedThroughThePlatform) {
  ASSERT_TRUE(vrk_driver::block_device_interrupt_signals());
  // The simulator records the block as one call to its platform.
  EXPECT_EQ(sim.signal_blocks(), 1u);
  sim.fail_block_signals(EINVAL);
  EXPECT_EQ(outcome(vrk_driver::block_device_interrupt_signals()),
            "block device interrupt signals: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace vrk_driver_test
