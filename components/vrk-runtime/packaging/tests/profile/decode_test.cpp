/*
 * Tests that ProfileLayout::decode turns a host result buffer into a per-tile cycle report. Each
 * tile's words are read from output_offset plus its file_offset. A boundary-form tile with n steps
 * reads n + 1 words and pairs each word with the next. The pair form, used here with one step,
 * reads one start word and one end word. The cases cover both forms, a counter that wraps, and
 * range checks that include an overflowing tile end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vrk_runtime/profile/layout.hpp"

namespace vrk_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using vrk_package::CycleSample;
using vrk_package::ProfileStep;

// Appends each word as four bytes, lowest byte first, so 100 becomes 0x64, 0, 0, 0.
void put_words(Bytes& bytes, std::initializer_list<std::uint32_t> words) {
  for (const std::uint32_t word : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// Only the local index and the operation are set, and the other step fields keep their defaults.
ProfileStep named_step(std::uint32_t index, std::string operation) {
  ProfileStep step;
  step.local_index = index;
  step.operation = std::move(operation);
  return step;
}

// Reduces a decode result to "ok" or its error message, so each table row compares a single
// string.
std::string outcome(const Result<vrk_package::ProfileReport>& report) {
  return report ? std::string("ok") : report.error().message();
}

TEST(ProfileLayoutDecode, BoundaryAndPairFormsBehindTheOrdinaryOutputs) {
  // 3 bytes of ordinary outputs, then tile A's boundary words 100, 150, 400
  // at profile offset 0 and tile B's pair 7, 9 at profile offset 12.
  Bytes output = {0xAA, 0xBB, 0xCC};
  // The words fill output bytes 3 to 22. Tile A starts at 3 + 0 and reads 100, 150, 400. Tile B
  // starts at 3 + 12 = 15 and reads 7, 9.
  put_words(output, {100, 150, 400, 7, 9});
  ProfileLayout layout;
  layout.output_offset = 3;
  layout.tiles.push_back(ProfileTileLayout{.physical_tile = 66,
                                           .file_offset = 0,
                                           .steps = {named_step(0, "a"), named_step(1, "b")},
                                           .boundary_samples = true});
  layout.tiles.push_back(ProfileTileLayout{
      .physical_tile = 2, .file_offset = 12, .steps = {named_step(0, "graph")}, .boundary_samples = false});
  const auto report = layout.decode(output, 1'300'000'000);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->clock_hz, 1'300'000'000u);
  ASSERT_EQ(report->tiles.size(), 2u);
  EXPECT_EQ(report->tiles[0].physical_tile, 66u);
  // In the boundary form, step i spans words i and i + 1, so three words give (100, 150) and (150,
  // 400).
  EXPECT_EQ(report->tiles[0].samples, (std::vector<CycleSample>{{named_step(0, "a"), 100, 150},
                                                                 {named_step(1, "b"), 150, 400}}));
  EXPECT_EQ(report->tiles[1].physical_tile, 2u);
  EXPECT_EQ(report->tiles[1].samples, (std::vector<CycleSample>{{named_step(0, "graph"), 7, 9}}));

  // The report writes.
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writing to an anonymous memfd only checks that the write succeeds; nothing is read back.
  const auto written = report->write(fd);
  EXPECT_TRUE(written) << written.error().message();
}

TEST(ProfileLayoutDecode, ACounterThatWrapsIsReportedAsRead) {
  Bytes output;
  // The end word 0x10 is below the start word, and the test expects both words to be stored
  // unchanged, with no subtraction or unwrapping.
  put_words(output, {0xFFFFFFF0u, 0x10});
  // Positional form: output offset 0, then one tile with physical tile 1, file offset 0, one step,
  // and boundary samples.
  ProfileLayout layout{0, {ProfileTileLayout{1, 0, {named_step(0, "wrap")}, true}}};
  const auto report = layout.decode(output, 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->tiles[0].samples[0].start_cycle, 0xFFFFFFF0u);
  EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 0x10u);
}

TEST(ProfileLayoutDecode, RangeErrors) {
  Bytes eight;
  put_words(eight, {1, 2});
  // A one-step tile needs two words, 8 bytes, in both the boundary form and the pair form.
  const auto one_step = [](std::size_t file_offset, bool boundary) {
    return ProfileTileLayout{0, file_offset, {named_step(0, "s")}, boundary};
  };
  struct Row {
    const char* name;
    ProfileLayout layout;
    std::string expected;
  };
  // Traces: an offset equal to the size is accepted when there are no tiles. One tile at offset 8
  // needs bytes 8..16. A tile at file offset 4 needs 4..12. A tile offset of max - 3 plus 8 bytes
  // would wrap, and the test expects an error rather than a small wrapped end.
  const std::vector<Row> rows = {
      {"offset at the end, no tiles", ProfileLayout{8, {}}, "ok"},
      {"offset at the end, one tile", ProfileLayout{8, {one_step(0, true)}}, "profile tile range exceeds host result"},
      {"offset past the end", ProfileLayout{9, {}}, "profile output offset exceeds host result"},
      {"exactly fits", ProfileLayout{0, {one_step(0, true)}}, "ok"},
      {"pair form one byte short", ProfileLayout{1, {one_step(0, false)}}, "profile tile range exceeds host result"},
      {"tile offset one word late", ProfileLayout{0, {one_step(4, true)}}, "profile tile range exceeds host result"},
      {"end overflows", ProfileLayout{0, {one_step(std::numeric_limits<std::size_t>::max() - 3, true)}},
       "profile tile range exceeds host result"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.layout.decode(eight, 5)), row.expected);
  }
  // With no tiles, the report holds only the clock and an empty tile list.
  const auto empty = ProfileLayout{8, {}}.decode(eight, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (vrk_package::ProfileReport{5, {}}));
}

}  // namespace
}  // namespace vrk_runtime
