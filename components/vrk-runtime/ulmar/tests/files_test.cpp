#include "ulmar/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support.hpp"
#include "vrk_base/log.hpp"
#include "vrk_testing/files.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using testing::ScopedEnv;
using ::testing::ExitedWithCode;

class FilesTest : public ::testing::Test {
 protected:
  const vrk_testing::TempDir scratch_{"ulmar-files"};
  const std::filesystem::path& directory_ = scratch_.path();
};

TEST_F(FilesTest, WriteReplacesAndReadReturnsTheWholeFile) {
  const auto path = directory_ / "bytes.bin";
  std::vector<std::uint8_t> bytes(3 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  write_file(path, std::vector<std::uint8_t>(5000000, 0xAB));
  write_file(path, bytes);
  EXPECT_EQ(vrk_testing::read_bytes(path), bytes);
  EXPECT_EQ(read_file(path), bytes);
  write_file(path, {});
  EXPECT_TRUE(read_file(path).empty());
}

TEST_F(FilesTest, PiecesAreWrittenInOrder) {
  const auto path = directory_ / "pieces.bin";
  std::vector<std::uint8_t> large(3 << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
  const std::vector<std::uint8_t> small{1, 2, 3};
  const std::span<const std::uint8_t> pieces[] = {small, {}, large, small};
  write_file_pieces(path, pieces);
  std::vector<std::uint8_t> expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(read_file(path), expected);
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EXIT(write_file_pieces("/dev/full", pieces), ExitedWithCode(101),
                error_report("write \"/dev/full\": No space left on device (os error 28)"));
  }
}

TEST_F(FilesTest, FailuresNameTheOperationAndThePath) {
  EXPECT_EXIT(read_file("x.cfg"), ExitedWithCode(101),
              error_report("read \"x.cfg\": No such file or directory (os error 2)"));
  EXPECT_EXIT(read_file(directory_), ExitedWithCode(101),
              error_report("read \"" + directory_.string() + "\": Is a directory (os error 21)"));
  EXPECT_EXIT(write_file(directory_ / "missing" / "out.bin", std::vector<std::uint8_t>{1}), ExitedWithCode(101),
              error_report("create \"" + (directory_ / "missing" / "out.bin").string() +
                           "\": No such file or directory (os error 2)"));
  EXPECT_EXIT(write_file("", std::vector<std::uint8_t>{1}), ExitedWithCode(101),
              error_report("create \"\": No such file or directory (os error 2)"));
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EXIT(write_file("/dev/full", std::vector<std::uint8_t>{1, 2}), ExitedWithCode(101),
                error_report("write \"/dev/full\": No space left on device (os error 28)"));
  }
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An output replaces the file a link names, keeps its permissions, and the
// link stays a link.
TEST_F(FilesTest, AnOutputReplacesTheFileALinkNamesAndKeepsItsMode) {
  const auto target = directory_ / "target.bin";
  write_file(target, std::vector<std::uint8_t>{1, 2, 3});
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink("target.bin", directory_ / "link.bin");
  write_file(directory_ / "link.bin", std::vector<std::uint8_t>{4, 5});
  EXPECT_TRUE(std::filesystem::is_symlink(directory_ / "link.bin"));
  EXPECT_EQ(vrk_testing::read_bytes(target), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(output_target(directory_ / "link.bin"), directory_ / "target.bin");
  EXPECT_EQ(names_in(directory_), (std::vector<std::string>{"link.bin", "target.bin"}));
}

// A write that fails, and one that a signal stops, leave the previous file
// as it was and nothing beside it.
TEST_F(FilesTest, AnUnfinishedOutputNeverReplacesTheFile) {
  const auto path = directory_ / "out.bin";
  const std::vector<std::uint8_t> previous{9, 8, 7};
  write_file(path, previous);
  const std::vector<std::uint8_t> large(1 << 20, 0x5A);
  const auto limited_write = [&] {
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    write_file(path, large);
  };
  EXPECT_EXIT(limited_write(), ExitedWithCode(101),
              error_report("write \"" + path.string() + "\": File too large (os error 27)"));
  EXPECT_EQ(vrk_testing::read_bytes(path), previous);
  EXPECT_EQ(names_in(directory_), std::vector<std::string>{"out.bin"});

  for (const int signal : {SIGTERM, SIGINT}) {
    const auto stopped_write = [&] {
      OutputFile file(path);
      if (::write(file.fd(), large.data(), large.size()) < 0) std::_Exit(1);
      ::raise(signal);
      file.commit();
    };
    EXPECT_EXIT(stopped_write(), ::testing::KilledBySignal(signal), "");
    EXPECT_EQ(vrk_testing::read_bytes(path), previous);
    EXPECT_EQ(names_in(directory_), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(FilesTest, MemoryProfileOnlyWhenRequested) {
  vrk_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 3;
  const auto path = directory_ / "memory.capnp";
  {
    ScopedEnv env{{"VRK_MEMORY_PROFILE_OUTPUT", std::nullopt}};
    vrk_base::log::Capture capture("info");
    write_memory_profile(graph);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  ScopedEnv env{{"VRK_MEMORY_PROFILE_OUTPUT", path.string()}};
  vrk_base::log::Capture capture("info");
  write_memory_profile(graph);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO wrote SigLIP allocator memory profile path=" + path.string() + " tiles=3"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(vrk_testing::read_bytes(path).empty());

  ScopedEnv missing{{"VRK_MEMORY_PROFILE_OUTPUT", (directory_ / "no" / "memory.capnp").string()}};
  EXPECT_EXIT(write_memory_profile(graph), ExitedWithCode(101),
              error_report("create \"" + (directory_ / "no" / "memory.capnp").string() +
                           "\": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace ulmar
