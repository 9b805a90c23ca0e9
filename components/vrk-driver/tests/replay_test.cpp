/*
 * Tests Device::replay_configuration on configuration images built by image: an 8-byte magic, a
 * little-endian 32-bit record count, then one offset/value pair of 32-bit words per record. The
 * ReplayTest fixture gives each test a device that is already initialized, with the simulator
 * trace cleared, so only the replay's own register traffic is checked. The cases cover record
 * order with the two mark registers skipped and then cleared, an empty image, images rejected
 * before any write, a bad offset that stops partway, the low-half read-back rule for the marks,
 * and the bounds of read_u32.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_driver/testing/sim_fixture.hpp"
#include "vrk_testing/rows.hpp"

namespace vrk_driver_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the value least significant byte first, so 0x403 becomes 03 04 00 00.
void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  // The eighth magic byte is zero, and MalformedImagesWriteNothing sets it to 1 to get a rejected
  // header. With the 4-byte count the header is 12 bytes, and each record adds 8.
  Bytes bytes{'V', 'R', 'K', 'C', 'F', 'G', '1', 0};
  put_u32(bytes, static_cast<std::uint32_t>(records.size()));
  for (const auto& [offset, value] : records) {
    put_u32(bytes, offset);
    put_u32(bytes, value);
  }
  return bytes;
}

class ReplayTest : public SimTest {
 protected:
  ReplayTest() : device(open_initialized_device()) {}
  vrk_driver::Device device;
};

TEST_F(ReplayTest, ReplaysRecordsInOrderSkippingMarksThenClearsThem) {
  // The golden image: hand-assembled bytes of a three-register capture with
  // both mark registers and a repeated offset.
  const Bytes golden{'V',  'R',  'K',  'C',  'F',  'G',  '1',  0,    0x05, 0x00, 0x00, 0x00,  // count 5
                     0x00, 0x20, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00,                          // 0x2000 = 0x403
                     0x2C, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          // 0x302c = 1
                     0x04, 0x54, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,                          // 0x5404 = 2
                     0x30, 0x30, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,                          // 0x3030 = 7
                     0x00, 0x20, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};                         // 0x2000 = 0xdeadbeef
  ASSERT_EQ(golden, image({{0x2000, 0x403}, {0x302C, 1}, {0x5404, 2}, {0x3030, 7}, {0x2000, 0xDEADBEEF}}));
  vrk_base::log::Capture capture("debug");
  // Records for 0x302c and 0x3030 are not stored during the replay. The others are stored in image
  // order, and the repeated 0x2000 is stored both times, so its later value lands last. Only after
  // all the records does each of those two registers get 0 stored and read back, 0x302c first.
  ASSERT_TRUE(device.replay_configuration(golden));
  EXPECT_EQ(sim.trace_lines(), (std::vector<std::string>{
                                   "store 0x2000 = 0x403",
                                   "store 0x5404 = 0x2",
                                   "store 0x2000 = 0xdeadbeef",
                                   "store 0x302c = 0x0",
                                   "load 0x302c -> 0x0",
                                   "store 0x3030 = 0x0",
                                   "load 0x3030 -> 0x0",
                               }));
  // The info line counts all five records, and the debug line counts the two that were skipped.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "1970-01-01T00:00:00.000000Z  INFO replaying device configuration register_writes=5",
                "1970-01-01T00:00:00.000000Z DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=2",
            }));
}

TEST_F(ReplayTest, EmptyImageOnlyClearsTheMarks) {
  vrk_base::log::Capture capture("debug");
  const Bytes empty = image({});
  ASSERT_EQ(empty.size(), 12u);
  // Even with nothing to replay, both mark registers are still written with 0.
  ASSERT_TRUE(device.replay_configuration(empty));
  EXPECT_EQ(sim.register_writes(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x302C, 0}, {0x3030, 0}}));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "1970-01-01T00:00:00.000000Z  INFO replaying device configuration register_writes=0",
                "1970-01-01T00:00:00.000000Z DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=0",
            }));
}

TEST_F(ReplayTest, MalformedImagesWriteNothing) {
  Bytes bad_magic = image({});
  bad_magic[7] = 1;
  Bytes two = image({{0x2000, 1}, {0x2004, 2}});
  ASSERT_EQ(two.size(), 28u);
  Bytes short27(two.begin(), two.end() - 1);
  Bytes long29 = two;
  long29.push_back(0);
  // A count whose record size overflows any length.
  const Bytes header = image({});
  Bytes huge = header;
  huge[8] = huge[9] = huge[10] = huge[11] = 0xFF;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
    bool logged;
  };
  // Header faults (wrong magic, or fewer than 12 bytes) log nothing, while count/length mismatches
  // log one line, so the header has been read before the size is judged. Two records need 12 + 2*8
  // = 28 bytes, so 27 and 29 both fail. A count of 0xffffffff would need about 32 GiB of records,
  // and it must still come back as a size error.
  const Case cases[] = {
      {"nonzero eighth magic byte", bad_magic, "invalid device data: bad configuration image", false},
      {"shorter than a header", Bytes(header.begin(), header.begin() + 11),
       "invalid device data: bad configuration image", false},
      {"count 2 in 27 bytes", short27, "invalid device data: bad configuration image size", true},
      {"count 2 in 29 bytes", long29, "invalid device data: bad configuration image size", true},
      {"count 0xffffffff", huge, "invalid device data: bad configuration image size", true},
  };
  vrk_testing::for_each_row(cases, [&](const Case& c) {
    vrk_base::log::Capture capture("debug");
    // Each row clears the trace first, so the empty check covers only that row's call.
    sim.clear_trace();
    EXPECT_EQ(outcome(device.replay_configuration(c.bytes)), c.message);
    EXPECT_TRUE(sim.trace().empty());
    EXPECT_EQ(capture.lines().size(), c.logged ? 1u : 0u);
  });
}

TEST_F(ReplayTest, BadRecordOffsetStopsAtThatRecord) {
  // 0x2002 is not a multiple of 4. The first record is already stored when the second is refused,
  // the third never is, and the mark registers are not cleared after the failure.
  auto result = device.replay_configuration(image({{0x2000, 1}, {0x2002, 2}, {0x2004, 3}}));
  EXPECT_EQ(outcome(result), "invalid device data: configuration offset 0x2002");
  EXPECT_EQ(sim.register_writes(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x2000, 1}}));
}

// A stuck value passes when its low 16 bits read 0. So 0xffff0000 counts as cleared, but
// 0x00010002 fails and reports its low half, 2.
TEST_F(ReplayTest, MarkRegistersMustReadBackClearInTheirLowHalf) {
  sim.stick_register(0x3030, 0xFFFF0000);
  EXPECT_TRUE(device.clear_host_sync_marks());
  sim.stick_register(0x302C, 0x00010002);
  sim.clear_trace();
  EXPECT_EQ(outcome(device.clear_host_sync_marks()), "invalid device data: HSP register 0x302c did not clear: observed 2");
  // The second register is left alone.
  EXPECT_EQ(sim.trace_lines(), (std::vector<std::string>{"store 0x302c = 0x0", "load 0x302c -> 0x10002"}));
}

// The five-byte buffer allows offsets 0 and 1 only. Offset 1 takes bytes 1..4 and gives
// 0xaa123456, while offset 2 would need a byte past index 4. SIZE_MAX checks that offset plus 4
// does not wrap around into an accepted offset.
TEST(ReadU32Test, LittleEndianWithinBounds) {
  const std::uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xAA};
  struct Case {
    std::size_t offset;
    const char* outcome;
    std::uint32_t value;
  };
  const Case cases[] = {
      {0, "ok", 0x12345678},
      {1, "ok", 0xAA123456},
      {2, "invalid device data: truncated data", 0},
      {5, "invalid device data: truncated data", 0},
      {SIZE_MAX, "invalid device data: truncated data", 0},
  };
  for (const auto& c : cases) {
    auto value = vrk_driver::read_u32(bytes, c.offset);
    EXPECT_EQ(outcome(value), c.outcome) << c.offset;
    if (value) {
      EXPECT_EQ(*value, c.value);
    }
  }
}

}  // namespace
}  // namespace vrk_driver_test
