// The simulated card itself: what it accepts and refuses.
#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>

#include "vrk_driver/testing/package_fixture.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"

namespace vrk_driver_test {
namespace {

// Uses the plain SimTest fixture: a fresh simulator installed as the platform, with no device
// opened yet.
class SimulatorTest : public SimTest {};

TEST_F(SimulatorTest, OnlyTheConfiguredNodeOpensAndOnlyReadWriteCloseOnExec) {
  struct Case {
    const char* path;
    int flags;
    int error;
  };
  // Only the exact flags O_RDWR | O_CLOEXEC are accepted on /dev/vrk0. Dropping O_CLOEXEC or
  // adding O_NONBLOCK gives EINVAL, and any other path gives ENOENT. Each descriptor that did open
  // is closed again, so the count at the end is zero.
  for (const Case c : {Case{"/dev/vrk0", O_RDWR | O_CLOEXEC, 0}, Case{"/dev/vrk0", O_RDWR, EINVAL},
                       Case{"/dev/vrk0", O_RDWR | O_CLOEXEC | O_NONBLOCK, EINVAL},
                       Case{"/dev/vrk7", O_RDWR | O_CLOEXEC, ENOENT}}) {
    auto fd = sim.open(c.path, c.flags);
    EXPECT_EQ(fd ? 0 : fd.error().code, c.error) << c.path << " " << c.flags;
    if (fd) sim.close(*fd);
  }
  EXPECT_EQ(sim.open_descriptors(), 0u);
}

TEST_F(SimulatorTest, WindowIsAReservationThatFaultsOnDirectAccess) {
  // The threadsafe style re-executes the test binary for each death check instead of forking the
  // current process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto device = open_device();
  // The mapped configuration window cannot be written through a plain pointer; the process dies.
  EXPECT_DEATH(*reinterpret_cast<volatile std::uint32_t*>(device.config() + 0x2000) = 1, "");
  // Any address outside the window, here the Device object itself, makes the simulator's own load
  // abort with this message.
  EXPECT_DEATH(sim.load32(reinterpret_cast<const volatile std::uint32_t*>(&device)),
               "register access outside the simulated configuration window");
}

TEST_F(SimulatorTest, RequestsOnAClosedNodeAndUnknownRequestsAreRefused) {
  // Descriptor 5 was never opened, so the request fails with EBADF.
  EXPECT_EQ(sim.ioctl(5, vrk_driver::kIocAttach, 0).error().code, EBADF);
  auto device = open_device();
  // An unknown request number fails with ENOTTY, and the label passed to ioctl_value starts the
  // message.
  EXPECT_EQ(outcome(device.ioctl_value(0xED99, 0, "mystery")), "mystery: Inappropriate ioctl for device (os error 25)");
}

TEST_F(SimulatorTest, AttachmentsMustLieInPinnedHostMemory) {
  auto device = open_device();
  // Stack memory is not a pinned host buffer and is refused with EFAULT.
  std::uint8_t stack_bytes[64] = {};
  EXPECT_EQ(outcome(device.attach_buffer(0, stack_bytes, sizeof stack_bytes)),
            "attach host buffer: Bad address (os error 14)");
  auto buffer = vrk_driver::HostBuffer::create(4096);
  ASSERT_TRUE(buffer);
  // Starting at byte 1 with length 4096 runs one byte past the 4096-byte buffer and is refused. 96
  // + 4000 = 4096 ends exactly at the buffer's end and is accepted.
  EXPECT_EQ(outcome(device.attach_buffer(0, buffer->data() + 1, 4096)), "attach host buffer: Bad address (os error 14)");
  EXPECT_EQ(outcome(device.attach_buffer(0, buffer->data() + 96, 4000)), "ok");
}

TEST_F(SimulatorTest, MarkRegistersClearAfterTheirLatency) {
  auto device = open_device();
  sim.set_mark_clear_latency(std::chrono::milliseconds(2));
  ASSERT_TRUE(device.write_sync_mark(vrk_driver::kAcknowledgeRegister, 3));
  EXPECT_EQ(sim.peek(vrk_driver::kAcknowledgeRegister), 3u);
  // With a 2 ms latency, the written 3 still reads back after 1 ms and reads 0 once 2 ms have
  // passed in total.
  sim.sleep(std::chrono::milliseconds(1));
  EXPECT_EQ(*device.read_config(vrk_driver::kAcknowledgeRegister), 3u);
  sim.sleep(std::chrono::milliseconds(1));
  EXPECT_EQ(*device.read_config(vrk_driver::kAcknowledgeRegister), 0u);
}

TEST_F(SimulatorTest, DebugInstructionsFollowTheLatchPipeline) {
  auto device = open_device();
  constexpr std::uint16_t tile = 9;
  // Context 0 is put in state 2 so it executes debug instructions; the last check sets state 1 and
  // gets status 0x2.
  sim.tile(tile).contexts[0].state = 2;
  struct Case {
    const char* name;
    std::uint32_t data;
    std::vector<std::uint32_t> instructions;
    const char* outcome;
  };
  // The last row's three-word sequence with data 0x4c000 is the same one read_tile_word issues in
  // the tile debug tests. The earlier rows run parts of it, or other words, and each expects its
  // own failure status.
  const Case cases[] = {
      {"move without a value", 0, {0x43008070}, "invalid device data: TDI instruction failed with status 0x3"},
      {"load without an address", 0, {0x01F01000}, "invalid device data: TDI instruction failed with status 0x3"},
      {"load outside tile memory", 0x4000, {0x41010070, 0x01F01000},
       "invalid device data: TDI instruction failed with status 0x4"},
      {"unknown word", 0, {0x12345678}, "invalid device data: TDI instruction failed with status 0x7"},
      {"full read", 0x4C000, {0x41010070, 0x01F01000, 0x43008070}, "ok"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(device.write_tile_debug(tile, vrk_driver::tdi::kData, c.data));
    // A default expected<void> holds success, and the loop stops at the first failing instruction,
    // so each row reports the first status that was not success.
    std::expected<void, vrk_driver::DriverError> result;
    for (const auto instruction : c.instructions) {
      result = device.execute_tile_instruction(tile, 0, instruction);
      if (!result) break;
    }
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
  }
  // A running context does not execute debug instructions.
  sim.tile(tile).contexts[0].state = 1;
  EXPECT_EQ(outcome(device.execute_tile_instruction(tile, 0, 0x41000000)),
            "invalid device data: TDI instruction failed with status 0x2");
}

TEST_F(SimulatorTest, TileMemoryIsSparseAndLittleEndian) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The eight bytes start two below 0x4d000, so the first word spans two pages.
  sim.write_tile_memory(2, 0x4CFFE, bytes);  // across a page boundary
  EXPECT_EQ(sim.tile_word(2, 0x4CFFE), 0x04030201u);
  EXPECT_EQ(sim.tile_word(2, 0x4D002), 0x08070605u);
  // Tile 3 was never written and reads 0, because memory is kept separately per tile.
  EXPECT_EQ(sim.tile_word(3, 0x4CFFE), 0u);
}

TEST_F(SimulatorTest, TheBootloaderStopsAnsweringAtAMalformedFrame) {
  auto device = open_device();
  auto loader = vrk_driver::Loader::create(device, bootloader_file(1024));
  ASSERT_TRUE(loader);
  ASSERT_TRUE(loader->install_bootloader(64));
  auto transport = vrk_driver::HostBuffer::create(0x2000);
  ASSERT_TRUE(transport);
  ASSERT_TRUE(device.attach_buffer(0, transport->data(), transport->size()));
  auto bytes = transport->bytes_mut();
  // Slot 0: one frame of tile 3 at 0x1000, whose trailer lacks its last 0xFF.
  vrk_driver::write_u32(bytes, 0, 0x1000);
  vrk_driver::write_u32(bytes, 4, 1);
  auto framed = vrk_driver::frame_tile(3, pattern(100));
  ASSERT_TRUE(framed);
  framed->back() = 0xFE;
  std::copy(framed->begin(), framed->end(), bytes.begin() + 0x1000);

  ASSERT_TRUE(device.set_mark(1));
  // set_mark(1) hands the batch to the simulated bootloader. With the bad frame, the host mark
  // register is never set back to 0, so the wait times out with the register still showing 1.
  EXPECT_EQ(outcome(device.wait_mark(vrk_driver::kHostMarkRegister, 0, std::chrono::milliseconds(5))),
            "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(sim.device_faults(), std::vector<std::string>{"batch 0 slot 0: malformed frame 0"});
  EXPECT_EQ(sim.batches_taken(), 0u);
  // The bad frame was not written: the tile word at 0x4c010 still equals the installed
  // bootloader's word at offset 0x10.
  const std::uint32_t bootloader_word = sim.tile_word(3, 0x4C000 + 0x10);
  EXPECT_EQ(bootloader_word, *vrk_driver::read_u32(loader->bootloader(), 0x10));

  // Mended, the same batch is taken and lands at the secondary-loader address.
  bytes[0x1000 + 1023] = 0xFF;
  ASSERT_TRUE(device.set_mark(1));
  // Once the frame is whole, the mark clears within the wait and the count of taken batches goes
  // to 1.
  EXPECT_TRUE(device.wait_mark(vrk_driver::kHostMarkRegister, 0, std::chrono::milliseconds(5)));
  EXPECT_EQ(sim.batches_taken(), 1u);
  EXPECT_EQ(sim.tile_word(3, 0x4C010), 0x160F0801u);  // image bytes 1, 8, 15, 22
  // transport is destroyed before device at scope end, so slot 0 is detached first.
  device.detach_buffer(0);
}

}  // namespace
}  // namespace vrk_driver_test
