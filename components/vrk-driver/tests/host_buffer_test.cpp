/*
 * Tests pinned host buffers and the device state around them against the simulated card.
 * HostBuffer maps private, populated, zeroed memory and unmaps it once, even after a move.
 * Device::attach_buffer checks the size before it issues its ioctl, and BufferAttachment detaches
 * its index when destroyed. ExchangeBufferGuard reprograms the exchange-block control registers
 * and CCSR for loading and puts them back. The simulator traces every mapping, ioctl, store and
 * load, so tests compare exact sequences, often after clear_trace drops the setup traffic.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "vrk_driver/testing/sim_fixture.hpp"

namespace vrk_driver_test {
namespace {

using vrk_driver::BufferAttachment;
using vrk_driver::ExchangeBufferGuard;
using vrk_driver::HostBuffer;
namespace xb = vrk_driver::xb;

// Each test opens an already initialized device over the fixture's simulator, so the
// initialization traffic precedes anything the test traces or clears.
class HostBufferTest : public SimTest {
 protected:
  HostBufferTest() : device(open_initialized_device()) {}
  vrk_driver::Device device;
};

// After the move the source reports size 0, so only the moved-to buffer unmaps. The whole scope
// leaves exactly one mmap and one munmap in the trace.
TEST_F(HostBufferTest, BuffersArePrivatePopulatedZeroedAndUnmappedOnce) {
  {
    auto buffer = HostBuffer::create(8192);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(sim.trace_lines(), std::vector<std::string>{"mmap host 8192 private populated read-write"});
    for (auto byte : buffer->bytes()) ASSERT_EQ(byte, 0);
    HostBuffer moved = std::move(*buffer);
    EXPECT_EQ(buffer->size(), 0u);
    EXPECT_EQ(moved.size(), 8192u);
    EXPECT_EQ(sim.host_mappings(), 1u);
  }
  EXPECT_EQ(sim.host_mappings(), 0u);
  EXPECT_EQ(sim.trace_lines().back(), "munmap host 8192");
  EXPECT_EQ(sim.trace().size(), 2u);
}

TEST_F(HostBufferTest, RefusedMapping) {
  // With the failure armed, a 4096-byte request reports ENOMEM, while a size of 0 reports Invalid
  // argument instead. Both are prefixed with the allocation's operation text.
  sim.fail_host_mapping(ENOMEM);
  EXPECT_EQ(outcome(HostBuffer::create(4096)), "allocate pinned host buffer: Cannot allocate memory (os error 12)");
  EXPECT_EQ(outcome(HostBuffer::create(0)), "allocate pinned host buffer: Invalid argument (os error 22)");
}

// The sizes 2^32 and 0 are refused before any ioctl, so only the 4096-byte attach reaches the
// simulator's attachment table and ioctl log.
TEST_F(HostBufferTest, AttachPassesTheRecordAndChecksTheSizeFirst) {
  auto buffer = HostBuffer::create(4096);
  ASSERT_TRUE(buffer);
  struct Case {
    std::size_t size;
    const char* outcome;
  };
  const Case cases[] = {
      {std::size_t{1} << 32, "invalid device data: host buffer too large"},
      {0, "invalid device data: empty host buffer"},
      {4096, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(device.attach_buffer(3, buffer->data(), c.size)), c.outcome);
  ASSERT_EQ(sim.attachments().size(), 1u);
  const auto& attachment = sim.attachments().at(3);
  EXPECT_EQ(attachment.size, 4096u);
  // The record passes the buffer's own user address, so the device sees the same memory the host
  // writes.
  EXPECT_EQ(attachment.address, reinterpret_cast<std::uintptr_t>(buffer->data()));
  EXPECT_EQ(sim.ioctl_lines(), std::vector<std::string>{"ioctl 0xc008ed0b attach host buffer 3 size 4096"});

  // The driver's refusal comes back with its operation text.
  EXPECT_EQ(outcome(device.attach_buffer(3, buffer->data(), 4096)), "attach host buffer: Device or resource busy (os error 16)");
  // Detaching all clears every attachment. Then an injected EIO on that ioctl comes back with its
  // operation text.
  ASSERT_TRUE(device.detach_all_buffers());
  EXPECT_TRUE(sim.attachments().empty());
  sim.fail_ioctl(vrk_driver::kIocDetachAllHostBuffers, EIO);
  EXPECT_EQ(outcome(device.detach_all_buffers()), "detach all host buffers: Input/output error (os error 5)");
}

// Moving the attachment hands over index 9, so leaving the scope detaches it exactly once. The
// count of detach lines would be 2 if the moved-from object also detached.
TEST_F(HostBufferTest, AttachmentDetachesItsIndexOnceAndNeverReports) {
  auto buffer = HostBuffer::create(4096);
  ASSERT_TRUE(buffer);
  {
    auto attachment = BufferAttachment::create(device, 9, buffer->data(), buffer->size());
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->index(), 9u);
    BufferAttachment moved = std::move(*attachment);
    EXPECT_EQ(sim.attachments().size(), 1u);
  }
  EXPECT_TRUE(sim.attachments().empty());
  std::size_t detaches = 0;
  for (const auto& line : sim.ioctl_lines()) detaches += line == "ioctl 0xc008ed0c detach host buffer 9";
  EXPECT_EQ(detaches, 1u);
  // An index that was never attached: the refusal is ignored.
  device.detach_buffer(42);
  // detach_buffer gives the caller nothing to check. The simulator's refusal, error 22, shows only
  // in the trace.
  EXPECT_EQ(sim.trace_lines().back(), "ioctl 0xc008ed0c detach host buffer 42 -> error 22");
  // A failed attach leaves nothing to detach.
  sim.clear_trace();
  // A zero size fails inside the attach's size check before any ioctl, and the failed create
  // leaves nothing to detach, so the trace stays empty.
  EXPECT_FALSE(BufferAttachment::create(device, 1, buffer->data(), 0));
  EXPECT_TRUE(sim.trace().empty());
}

TEST(ExchangeBlockTest, AddressesAndControlValues) {
  // Instances 0 to 7 start at 0x5404 and instances 8 to 15 at 0x1B804, each group stepping by
  // 0x400.
  const std::uint32_t addresses[16] = {0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,  0x6C04,  0x7004,
                                       0x1B804, 0x1BC04, 0x1C004, 0x1C404, 0x1C804, 0x1CC04, 0x1D004, 0x1D404};
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(xb::address(i), addresses[i]) << i;
  struct Case {
    std::uint32_t request_id;
    std::uint32_t control;
  };
  // The control value repeats with the request id modulo 64: ids 64 and 65 give the same values as
  // 0 and 1.
  for (const Case c : {Case{0, 0x2}, Case{1, 0x20820A}, Case{63, 0x7FFFFFA}, Case{64, 0x2}, Case{65, 0x20820A}}) {
    EXPECT_EQ(xb::control(c.request_id), c.control) << c.request_id;
  }
}

// This is the trace of guard creation: a CCSR read, every instance set to 0x7FFFFFA, then CCSR
// written with bits 1 and 10 cleared and read back. For 0x80000C03, the mask ~0x402 gives
// 0x80000801.
std::vector<std::string> loading_writes(std::uint32_t ccsr) {
  std::vector<std::string> lines{fmt::format("load 0x2000 -> 0x{:x}", ccsr)};
  for (std::uint32_t i = 0; i < 16; ++i) lines.push_back(fmt::format("store 0x{:x} = 0x7fffffa", xb::address(i)));
  lines.push_back(fmt::format("store 0x2000 = 0x{:x}", ccsr & ~0x402u));
  lines.push_back(fmt::format("load 0x2000 -> 0x{:x}", ccsr & ~0x402u));
  return lines;
}

// The guard saves the CCSR it read. restore_primary rewrites only instances 0 to 7, with 8
// register writes, so instances 8 to 15 keep 0x7FFFFFA and CCSR keeps its loading value
// 0x80000801.
TEST_F(HostBufferTest, GuardReprogramsForLoadingAndRestoresEverything) {
  sim.poke(vrk_driver::kCcsrRegister, 0x80000C03);
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    EXPECT_EQ(sim.trace_lines(), loading_writes(0x80000C03));
    EXPECT_EQ(guard->saved_ccsr(), 0x80000C03u);

    sim.clear_trace();
    ASSERT_TRUE(guard->restore_primary());
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(sim.peek(xb::address(i)), i < 8 ? 0x2u : 0x7FFFFFAu) << i;
    EXPECT_EQ(sim.peek(vrk_driver::kCcsrRegister), 0x80000801u);
    EXPECT_EQ(sim.register_writes().size(), 8u);

    // Only the moved-to guard may restore at scope end. The trace is cleared after the move so
    // that only the destructor's writes remain.
    ExchangeBufferGuard moved = std::move(*guard);
    sim.clear_trace();
  }
  // Destroyed once: every instance back, then CCSR with bits 1 and 10, read back.
  std::vector<std::string> restore;
  for (std::uint32_t i = 0; i < 16; ++i) {
    // Instances 0 to 7 return to 0x2 and instances 8 to 15 to 0x20820A, the control values of
    // request ids 0 and 1.
    restore.push_back(fmt::format("store 0x{:x} = 0x{:x}", xb::address(i), i < 8 ? 0x2 : 0x20820A));
  }
  restore.push_back("store 0x2000 = 0x80000c03");
  restore.push_back("load 0x2000 -> 0x80000c03");
  EXPECT_EQ(sim.trace_lines(), restore);
}

// restore_all makes 17 writes, one per instance plus CCSR. The destructor makes all 17 again,
// giving 34 in total.
TEST_F(HostBufferTest, ExplicitRestoreIsRepeatedAtDestruction) {
  {
    auto guard = ExchangeBufferGuard::create(device);
    ASSERT_TRUE(guard);
    sim.clear_trace();
    ASSERT_TRUE(guard->restore_all());
    EXPECT_EQ(sim.register_writes().size(), 17u);
  }
  EXPECT_EQ(sim.register_writes().size(), 34u);
}

}  // namespace
}  // namespace vrk_driver_test
