/*
 * Checks that each TempDir is a new, empty directory that is deleted along with nested contents,
 * and that binary writes and reads round-trip.
 */
#include "vrk_testing/files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshAndRemovedWithEverythingInIt) {
  fs::path kept;
  {
    vrk_testing::TempDir dir("vrk-testing-self");
    kept = dir.path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_empty(kept));
    EXPECT_TRUE(kept.filename().string().starts_with("vrk-testing-self-"));
    fs::create_directories(dir.file("a") / "b");
    vrk_testing::write_file(dir.file("a") / "b" / "c", "text");
    // A second directory with the same tag still gets its own path through the generated suffix.
    vrk_testing::TempDir other("vrk-testing-self");
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, WholeFileRoundTrips) {
  vrk_testing::TempDir dir;
  // The length argument keeps the embedded NUL, where a C-string constructor would stop.
  const std::string text("a\0b\nc", 5);
  vrk_testing::write_file(dir.file("t"), text);
  EXPECT_EQ(vrk_testing::read_file(dir.file("t")), text);
  const std::vector<std::uint8_t> bytes{0, 0xFF, 10, 13};
  vrk_testing::write_file(dir.file("t"), bytes);  // replaces the longer file
  EXPECT_EQ(vrk_testing::read_bytes(dir.file("t")), bytes);
  // A missing file reads as empty instead of failing.
  EXPECT_EQ(vrk_testing::read_file(dir.file("absent")), "");
}

}  // namespace
