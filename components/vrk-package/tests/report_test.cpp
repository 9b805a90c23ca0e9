/*
 * Writes profile and memory-profile reports to real files, reads them back as Cap'n Proto messages
 * and checks both the getters and the raw little-endian data-section bytes, so field positions in
 * the wire layout stay fixed. Each round trip goes through write_report, which hands a freshly
 * created descriptor to the report's write, expects it closed afterwards and returns the file's
 * bytes for MessageFile to parse. The last test points write at /dev/full to check that a failed
 * write comes back as a Capnp-kind error and still closes the descriptor.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "memory_profile.capnp.h"
#include "profile.capnp.h"
#include "test_support.hpp"
#include "vrk_package/memory_profile.hpp"
#include "vrk_package/profile.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_package {
namespace {

using vrk_testing::IsOk;
using Bytes = std::vector<std::uint8_t>;
using testing::data_section;
using testing::le32;
using testing::le64;

template <class Report>
Bytes write_report(const Report& report, const std::filesystem::path& path) {
  const int fd = testing::create_file(path);
  EXPECT_GE(fd, 0);
  // write takes over the descriptor, so the fd_is_open check below expects it to be closed once
  // write returns.
  const auto written = report.write(fd);
  EXPECT_THAT(written, IsOk());
  EXPECT_FALSE(testing::fd_is_open(fd));
  return vrk_testing::read_bytes(path);
}

// Copies by the explicit size rather than stopping at a NUL, so an empty text compares exactly as
// "".
std::string str(capnp::Text::Reader text) { return std::string(text.cStr(), text.size()); }

ProfileStep step(std::uint32_t index, ProfileStepKind kind, std::string kernel, std::vector<ProfileMetadata> metadata) {
  // Derives both numeric fields from the index so each step is distinct in the bytes. For example,
  // index 1 gives 1, 11, 21 and operation "op1", the values checked at byte offsets 0, 4 and 8 of
  // the idle step.
  return ProfileStep{index, 10 + index, 20 + index, "op" + std::to_string(index), kind, std::move(kernel),
                     std::move(metadata)};
}

TEST(ProfileReport, RoundTripsWithFixedPositions) {
  ProfileReport report;
  report.clock_hz = 1500000000;
  const ProfileStep exchange = step(0, ProfileStepKind::Exchange, "", {});
  const ProfileStep idle = step(1, ProfileStepKind::Idle, "idle_kernel", {{"label", "wait"}, {"row_start", "16"}});
  // The idle sample ends at 4000000000, above the signed 32-bit maximum, so the end cycle must be
  // stored and read as unsigned.
  report.tiles = {TileProfile{70, {CycleSample{exchange, 100, 250}, CycleSample{idle, 250, 4000000000u}}},
                  TileProfile{71, {CycleSample{step(0, ProfileStepKind::Synchronization, "k", {}), 1, 2}}}};

  testing::TempDir dir;
  testing::MessageFile message(write_report(report, dir.file("profile.bin")));
  const auto root = message.root<profile_capnp::Profile>();
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  const Bytes root_data = data_section(root);
  EXPECT_EQ(le32(root_data, 0), 3u);
  // Bytes 4..7 stay zero because the 64-bit clock rate is placed at offset 8, after the 32-bit
  // schema version.
  EXPECT_EQ(le32(root_data, 4), 0u);
  EXPECT_EQ(le64(root_data, 8), 1500000000u);

  ASSERT_EQ(root.getTiles().size(), 2u);
  const auto tile = root.getTiles()[0];
  EXPECT_EQ(tile.getPhysicalTile(), 70u);
  ASSERT_EQ(tile.getSamples().size(), 2u);

  const auto first = tile.getSamples()[0];
  EXPECT_EQ(first.getStartCycle(), 100u);
  EXPECT_EQ(first.getEndCycle(), 250u);
  const auto first_step = first.getStep();
  // Exchange is kind 0, held in the low 16 bits of the fourth 32-bit word. An empty kernel and
  // empty metadata are still written as present pointers, not left null.
  EXPECT_EQ(le32(data_section(first_step), 12) & 0xFFFF, 0u);
  EXPECT_EQ(str(first_step.getOperation()), "op0");
  EXPECT_TRUE(first_step.hasKernel());
  EXPECT_EQ(str(first_step.getKernel()), "");
  EXPECT_TRUE(first_step.hasMetadata());
  EXPECT_EQ(first_step.getMetadata().size(), 0u);

  const auto second = tile.getSamples()[1];
  EXPECT_EQ(second.getEndCycle(), 4000000000u);
  const auto idle_step = second.getStep();
  const Bytes idle_data = data_section(idle_step);
  ASSERT_EQ(idle_data.size(), 16u);
  EXPECT_EQ(le32(idle_data, 0), 1u);
  EXPECT_EQ(le32(idle_data, 4), 11u);
  EXPECT_EQ(le32(idle_data, 8), 21u);
  EXPECT_EQ(le32(idle_data, 12), 3u);  // kind idle, bytes 14..15 unused
  EXPECT_EQ(idle_step.getKind(), profile_capnp::StepKind::IDLE);
  EXPECT_EQ(str(idle_step.getKernel()), "idle_kernel");
  ASSERT_EQ(idle_step.getMetadata().size(), 2u);
  EXPECT_EQ(str(idle_step.getMetadata()[1].getName()), "row_start");
  EXPECT_EQ(str(idle_step.getMetadata()[1].getValue()), "16");
  EXPECT_EQ(root.getTiles()[1].getSamples()[0].getStep().getKind(), profile_capnp::StepKind::SYNCHRONIZATION);
}

TEST(ProfileReport, EmptyReportIsAValidFile) {
  testing::TempDir dir;
  // A report with no tiles still writes an explicit empty tiles list, so hasTiles is true.
  testing::MessageFile message(write_report(ProfileReport{42, {}}, dir.file("profile.bin")));
  const auto root = message.root<profile_capnp::Profile>();
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_EQ(root.getClockHz(), 42u);
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(MemoryProfile, RoundTripsWithFixedPositions) {
  using namespace memory_profile;
  // kOpen, the largest 64-bit value, must reach the file as eight 0xFF bytes at the live_until
  // position, which is checked after the loop.
  constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();
  MemoryProfile profile{0x4C000, 0x9C000,
                        {TileMemory{3, 70,
                                    {MemoryRegion{0x50000, 0x100, "home", "x rows 0..16", std::nullopt, 2, 5},
                                     MemoryRegion{0x60000, 0x40, "home_alias", "tensor zero", 0, 0, kOpen},
                                     MemoryRegion{0x70000, 0x8, "exchange_staging", "staging", 9, 4, 6}}}}};

  testing::TempDir dir;
  testing::MessageFile message(write_report(profile, dir.file("memory.bin")));
  const auto root = message.root<memory_profile_capnp::MemoryProfile>();
  const Bytes root_data = data_section(root);
  EXPECT_EQ(le32(root_data, 0), 1u);
  EXPECT_EQ(le32(root_data, 4), 0x4C000u);
  EXPECT_EQ(le32(root_data, 8), 0x9C000u);
  EXPECT_EQ(le32(root_data, 12), 0u);

  ASSERT_EQ(root.getTiles().size(), 1u);
  const auto tile = root.getTiles()[0];
  const Bytes tile_data = data_section(tile);
  EXPECT_EQ(le32(tile_data, 0), 3u);
  EXPECT_EQ(le32(tile_data, 4), 70u);

  const auto regions = tile.getRegions();
  ASSERT_EQ(regions.size(), 3u);
  struct Expected {
    std::uint8_t flag_byte;
    std::uint64_t tensor, live_from, live_until;
    std::string category, name;
  };
  // The flag byte tracks whether a tensor is set. The first region has std::nullopt and gets 0,
  // while the second has tensor 0 and gets 1, so a present zero tensor stays distinct from an
  // absent one.
  const Expected expected[] = {{0, 0, 2, 5, "home", "x rows 0..16"},
                               {1, 0, 0, kOpen, "home_alias", "tensor zero"},
                               {1, 9, 4, 6, "exchange_staging", "staging"}};
  for (unsigned i = 0; i < regions.size(); ++i) {
    const Bytes data = data_section(regions[i]);
    // Each region's data section is 40 bytes: two 32-bit fields, the flag byte, seven zero padding
    // bytes, then three 64-bit values.
    ASSERT_EQ(data.size(), 40u);
    EXPECT_EQ(le32(data, 0), profile.tiles[0].regions[i].address) << i;
    EXPECT_EQ(le32(data, 4), profile.tiles[0].regions[i].size) << i;
    EXPECT_EQ(data[8], expected[i].flag_byte) << i;
    EXPECT_EQ(Bytes(data.begin() + 9, data.begin() + 16), Bytes(7, 0)) << i;
    EXPECT_EQ(le64(data, 16), expected[i].tensor) << i;
    EXPECT_EQ(le64(data, 24), expected[i].live_from) << i;
    EXPECT_EQ(le64(data, 32), expected[i].live_until) << i;
    EXPECT_EQ(str(regions[i].getCategory()), expected[i].category) << i;
    EXPECT_EQ(str(regions[i].getName()), expected[i].name) << i;
  }
  const Bytes open_region = data_section(regions[1]);
  EXPECT_EQ(Bytes(open_region.begin() + 32, open_region.end()), Bytes(8, 0xFF));
}

TEST(MemoryProfile, EmptyProfileIsAValidFile) {
  testing::TempDir dir;
  testing::MessageFile message(write_report(memory_profile::MemoryProfile{0x4C000, 0x9C000, {}}, dir.file("m.bin")));
  const auto root = message.root<memory_profile_capnp::MemoryProfile>();
  EXPECT_EQ(root.getSchemaVersion(), 1u);
  EXPECT_EQ(root.getMemoryBase(), 0x4C000u);
  EXPECT_EQ(root.getMemorySize(), 0x9C000u);
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(Reports, FailedWriteIsAMessageLibraryErrorAndClosesTheFile) {
  // Runs once per report type. Iteration 0 writes an empty ProfileReport and iteration 1 a default
  // MemoryProfile, each to a fresh /dev/full descriptor, where writing fails for lack of space.
  for (int which = 0; which < 2; ++which) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
    const auto result = which == 0 ? ProfileReport{1, {}}.write(fd) : memory_profile::MemoryProfile{}.write(fd);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
    EXPECT_FALSE(testing::fd_is_open(fd));
  }
}

}  // namespace
}  // namespace vrk_package
