#include "ulmar/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "support.hpp"
#include "ulmar/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/temporary_files.hpp"
#include "vrk_testing/files.hpp"
#include "vrk_testing/matchers.hpp"

namespace ulmar {
namespace {

using testing::error_report;
using ::testing::ExitedWithCode;
using testing::ScopedEnv;
using vrk_testing::ErrorIs;
using vrk_testing::IsOk;

class FilesTest : public ::testing::Test {
 protected:
  const vrk_testing::TempDir scratch_{"ulmar-files"};
  const std::filesystem::path& directory_ = scratch_.path();
};

TEST_F(FilesTest, WriteReplacesAndReadReturnsTheWholeFile) {
  const auto path = directory_ / "bytes.bin";
  std::vector<std::uint8_t> bytes(3 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  ASSERT_THAT(write_file(path, std::vector<std::uint8_t>(5000000, 0xAB)), IsOk());
  ASSERT_THAT(write_file(path, bytes), IsOk());
  EXPECT_EQ(vrk_testing::read_bytes(path), bytes);
  EXPECT_EQ(read_file(path).value(), bytes);
  ASSERT_THAT(write_file(path, {}), IsOk());
  EXPECT_TRUE(read_file(path).value().empty());
}

TEST_F(FilesTest, PiecesAreWrittenInOrder) {
  const auto path = directory_ / "pieces.bin";
  std::vector<std::uint8_t> large(3 << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
  const std::vector<std::uint8_t> small{1, 2, 3};
  const std::span<const std::uint8_t> pieces[] = {small, {}, large, small};
  ASSERT_THAT(write_file_pieces(path, pieces), IsOk());
  std::vector<std::uint8_t> expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(read_file(path).value(), expected);
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_THAT(write_file_pieces("/dev/full", pieces),
                ErrorIs("write \"/dev/full\": No space left on device (os error 28)"));
  }
}

TEST_F(FilesTest, FailuresNameTheOperationAndThePath) {
  EXPECT_THAT(read_file("x.cfg"), ErrorIs("read \"x.cfg\": No such file or directory (os error 2)"));
  EXPECT_THAT(read_file(directory_), ErrorIs("read \"" + directory_.string() + "\": Is a directory (os error 21)"));
  EXPECT_THAT(write_file(directory_ / "missing" / "out.bin", std::vector<std::uint8_t>{1}),
              ErrorIs("create \"" + (directory_ / "missing" / "out.bin").string() +
                      "\": No such file or directory (os error 2)"));
  EXPECT_THAT(write_file("", std::vector<std::uint8_t>{1}),
              ErrorIs("create \"\": No such file or directory (os error 2)"));
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_THAT(write_file("/dev/full", std::vector<std::uint8_t>{1, 2}),
                ErrorIs("write \"/dev/full\": No space left on device (os error 28)"));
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
  ASSERT_THAT(write_file(target, std::vector<std::uint8_t>{1, 2, 3}), IsOk());
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink("target.bin", directory_ / "link.bin");
  ASSERT_THAT(write_file(directory_ / "link.bin", std::vector<std::uint8_t>{4, 5}), IsOk());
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
  ASSERT_THAT(write_file(path, previous), IsOk());
  const std::vector<std::uint8_t> large(1 << 20, 0x5A);
  // In a child: the size limit stays with the process.
  const auto limited_write = [&] {
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    value_or_exit(write_file(path, large));
  };
  EXPECT_EXIT(limited_write(), ExitedWithCode(101),
              error_report("write \"" + path.string() + "\": File too large (os error 27)"));
  EXPECT_EQ(vrk_testing::read_bytes(path), previous);
  EXPECT_EQ(names_in(directory_), std::vector<std::string>{"out.bin"});

  for (const int signal : {SIGTERM, SIGINT}) {
    const auto stopped_write = [&] {
      OutputFile file = value_or_exit(OutputFile::create(path));
      if (::write(file.fd(), large.data(), large.size()) < 0) std::_Exit(1);
      ::raise(signal);
      value_or_exit(file.commit());
    };
    EXPECT_EXIT(stopped_write(), ::testing::KilledBySignal(signal), "");
    EXPECT_EQ(vrk_testing::read_bytes(path), previous);
    EXPECT_EQ(names_in(directory_), std::vector<std::string>{"out.bin"});
  }
}

// A pipe named through the /proc links of a descriptor (/dev/fd/N, what
// /dev/stdout and a process substitution give) is written in place, as a
// FIFO is: the link's text "pipe:[N]" is no path to follow.
TEST_F(FilesTest, APipeOutputIsWrittenInPlace) {
  const std::vector<std::uint8_t> bytes(200000, 0x3C);
  const auto fifo = directory_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "FIFO" : "/dev/fd/N");
    int ends[2] = {-1, -1};
    if (!named) {
      ASSERT_EQ(::pipe(ends), 0);
    }
    std::string got;
    std::thread reader([&] {
      const int fd = named ? ::open(fifo.c_str(), O_RDONLY) : ends[0];
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
      ::close(fd);
    });
    if (named) {
      EXPECT_THAT(write_file(fifo, bytes), IsOk());
    } else {
      // The writer's end is closed once written, so that the reader ends.
      const int writer = ::dup(ends[1]);
      ::close(ends[1]);
      EXPECT_THAT(write_file("/dev/fd/" + std::to_string(writer), bytes), IsOk());
      ::close(writer);
    }
    reader.join();
    EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(names_in(directory_), std::vector<std::string>{"fifo"});
  }
}

// The temporary name leaves room for the longest name a directory takes.
TEST_F(FilesTest, NamesOfEveryAllowedLengthAreWritten) {
  for (const std::size_t length : {250u, 255u}) {
    const auto path = directory_ / std::string(length, 'n');
    ASSERT_THAT(write_file(path, std::vector<std::uint8_t>{1, 2}), IsOk());
    ASSERT_THAT(write_file(path, std::vector<std::uint8_t>{3}), IsOk());
    EXPECT_EQ(vrk_testing::read_bytes(path), std::vector<std::uint8_t>{3});
    std::filesystem::remove(path);
  }
}

// Outputs that cannot be written are refused when checked, before any work,
// each with the system's error for its path.
TEST_F(FilesTest, OutputPathsThatCannotBeWrittenAreRefusedByTheCheck) {
  std::filesystem::create_symlink("loop-b", directory_ / "loop-a");
  std::filesystem::create_symlink("loop-a", directory_ / "loop-b");
  vrk_testing::write_file(directory_ / "plain", "x");
  const struct {
    std::filesystem::path path;
    int code;
  } rows[] = {
      {directory_ / "missing" / "out.bin", ENOENT},
      {directory_ / "plain" / "out.bin", ENOTDIR},
      {directory_, EISDIR},
      {directory_ / "loop-a", ELOOP},
      {directory_ / std::string(256, 'n'), ENAMETOOLONG},
      {"", ENOENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    const std::string report = "create \"" + row.path.string() + "\": " + std::strerror(row.code) + " (os error " +
                               std::to_string(row.code) + ")";
    EXPECT_THAT(check_output_path(row.path), ErrorIs(report));
    // Writing it fails the same way, and a loop is never replaced.
    EXPECT_THAT(write_file(row.path, std::vector<std::uint8_t>{1}), ErrorIs(report));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(directory_ / "loop-a"));
  for (const auto& good : {directory_ / "new.bin", directory_ / "plain", std::filesystem::path("/dev/null")})
    EXPECT_THAT(check_output_path(good), IsOk()) << good;
}

// Runs `body` in a child without the privileges that let root write any
// directory, and returns whether it exited with status 0.
bool unprivileged(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a directory where the run may not create a file, an output that exists
// and may be written is written in place; one that may not is refused.
TEST_F(FilesTest, AWritableFileInADirectoryThatIsNotIsWrittenInPlace) {
  const auto locked = directory_ / "locked";
  std::filesystem::create_directories(locked);
  vrk_testing::write_file(locked / "open.bin", "previous content");
  vrk_testing::write_file(locked / "closed.bin", "kept");
  ::chmod(directory_.c_str(), 0755);
  ::chmod((locked / "open.bin").c_str(), 0666);
  ::chmod((locked / "closed.bin").c_str(), 0444);
  ::chmod(locked.c_str(), 0555);
  const bool written = unprivileged([&] {
    value_or_exit(check_output_path(locked / "open.bin"));
    value_or_exit(write_file(locked / "open.bin", std::vector<std::uint8_t>{'n', 'e', 'w'}));
  });
  EXPECT_TRUE(written);
  EXPECT_EQ(vrk_testing::read_file(locked / "open.bin"), "new");
  for (const char* name : {"closed.bin", "new.bin"}) {
    SCOPED_TRACE(name);
    const auto path = locked / name;
    EXPECT_FALSE(unprivileged([&] {
      ::close(2);
      value_or_exit(check_output_path(path));
    }));
  }
  EXPECT_EQ(vrk_testing::read_file(locked / "closed.bin"), "kept");
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(names_in(locked), (std::vector<std::string>{"closed.bin", "open.bin"}));
}

// A killed run's temporary files are removed by the next write in their
// directory once their process is gone and they are an hour old; anything
// else is left alone.
TEST_F(FilesTest, StaleTemporaryFilesOfOutputsAreRemovedByTheNextWrite) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::pair<std::string, bool>> files{
      {".tmp-" + dead + "-0-output", true},  // process gone, two hours old
      {".tmp-" + dead + "-17-output", true},       {".tmp-" + alive + "-3-output", false},  // process runs
      {".tmp-" + dead + "-5-output.young", false},                                          // not an output's
      {".tmp-" + dead + "-x-output", false},                                                // not a serial number
      {".tmp-" + dead + "-9-kernel.o", false},                                              // the kernel cache's
  };
  for (const auto& [name, stale] : files) vrk_testing::write_file(directory_ / name, "half");
  const auto young = directory_ / (".tmp-" + dead + "-1-output");
  vrk_testing::write_file(young, "half");
  const std::time_t two_hours_ago = std::time(nullptr) - 7200;
  for (const auto& [name, stale] : files) {
    const struct timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (directory_ / name).c_str(), times, 0), 0);
  }
  ASSERT_THAT(write_file(directory_ / "out.bin", std::vector<std::uint8_t>{1}), IsOk());
  for (const auto& [name, stale] : files) EXPECT_EQ(std::filesystem::exists(directory_ / name), !stale) << name;
  EXPECT_TRUE(std::filesystem::exists(young));
}

// Two outputs committed together: when the second cannot be written, the
// first keeps its previous content too.
TEST_F(FilesTest, OutputsCommittedTogetherTakeTheirNamesOnlyWhenBothAreWritten) {
  const auto first = directory_ / "first.bin";
  const auto second = directory_ / "second.bin";
  vrk_testing::write_file(first, "old first");
  vrk_testing::write_file(second, "old second");
  const std::vector<std::uint8_t> small(100, 1);
  const std::vector<std::uint8_t> large(1 << 20, 2);
  const auto pair = [&](bool limited) {
    if (limited) {
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    OutputFile a = value_or_exit(OutputFile::create(first));
    const std::span<const std::uint8_t> a_bytes[] = {small};
    value_or_exit(write_pieces(a, first, a_bytes));
    OutputFile b = value_or_exit(OutputFile::create(second));
    const std::span<const std::uint8_t> b_bytes[] = {large};
    value_or_exit(write_pieces(b, second, b_bytes));
    OutputFile* both[] = {&a, &b};
    value_or_exit(commit_together(both));
  };
  EXPECT_EXIT(pair(true), ExitedWithCode(101),
              error_report("write \"" + second.string() + "\": File too large (os error 27)"));
  EXPECT_EQ(vrk_testing::read_file(first), "old first");
  EXPECT_EQ(vrk_testing::read_file(second), "old second");
  EXPECT_EQ(names_in(directory_), (std::vector<std::string>{"first.bin", "second.bin"}));
  pair(false);
  EXPECT_EQ(vrk_testing::read_bytes(first), small);
  EXPECT_EQ(vrk_testing::read_bytes(second), large);
}

// No stop signal comes between the renames of outputs committed together:
// each rename runs with every stop signal blocked, and the signals blocked
// before are blocked again after, no more.
TEST_F(FilesTest, OutputsCommittedTogetherAreRenamedWithTheStopSignalsBlocked) {
  std::vector<sigset_t> masks;
  detail::set_publish_observer([&masks] {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    masks.push_back(mask);
  });
  // SIGWINCH ends no run: it stays as it was.
  sigset_t winch;
  ::sigemptyset(&winch);
  ::sigaddset(&winch, SIGWINCH);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &winch, &before);
  const std::vector<std::uint8_t> bytes(100, 1);
  const std::span<const std::uint8_t> pieces[] = {bytes};
  OutputFile a = value_or_exit(OutputFile::create(directory_ / "a.bin"));
  value_or_exit(write_pieces(a, directory_ / "a.bin", pieces));
  OutputFile b = value_or_exit(OutputFile::create(directory_ / "b.bin"));
  value_or_exit(write_pieces(b, directory_ / "b.bin", pieces));
  OutputFile* both[] = {&a, &b};
  const auto committed = commit_together(both);
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &before, &after);
  detail::set_publish_observer({});
  EXPECT_THAT(committed, IsOk());
  EXPECT_EQ(vrk_testing::read_bytes(directory_ / "b.bin"), bytes);
  ASSERT_EQ(masks.size(), 2u);
  const sigset_t stopping = vrk_base::stop_signal_set();
  for (int signal = 1; signal < NSIG; ++signal) {
    SCOPED_TRACE(::strsignal(signal));
    if (::sigismember(&stopping, signal) == 1 || signal == SIGWINCH) {
      for (const sigset_t& mask : masks) EXPECT_EQ(::sigismember(&mask, signal), 1);
    }
    EXPECT_EQ(::sigismember(&after, signal) == 1, signal == SIGWINCH || ::sigismember(&before, signal) == 1);
  }
}

// Inputs read whole may be pipes; a FIFO without a writer reads as empty
// instead of waiting; devices stay refused.
TEST_F(FilesTest, InputsReadWholeMayBePipes) {
  const auto fifo = directory_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(read_file(fifo).value().empty());
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string text(100000, 'p');
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  // Until the writer opens its end the FIFO reads as empty: wait for it.
  std::vector<std::uint8_t> got;
  while (got.empty()) {
    got = read_file(fifo).value();
    if (got.empty()) ::usleep(1000);
  }
  writer.join();
  EXPECT_LE(got.size(), 100000u);
  EXPECT_EQ(got, std::vector<std::uint8_t>(got.size(), 'p'));
  EXPECT_THAT(read_file("/dev/zero"), ErrorIs("read \"/dev/zero\": not a regular file or pipe"));
}

// A bounded read takes exactly the bound and refuses one byte more.
TEST_F(FilesTest, ABoundedReadRefusesALongerFile) {
  const auto path = directory_ / "boot.elf";
  vrk_testing::write_file(path, std::string(1000, 'b'));
  EXPECT_EQ(read_file(path, 1000).value().size(), 1000u);
  EXPECT_THAT(read_file(path, 999), ErrorIs("read \"" + path.string() + "\": longer than 999 bytes"));
}

// The configuration image is read no further than its header's size and
// one byte more: a regular file of that size whole, one of another size only
// as far as the replay needs to refuse it (the header, and one byte more
// when it counts no record), a pipe to that bound whatever it holds beyond.
// Another file's header is read alone, whatever count it seems to hold.
TEST_F(FilesTest, TheConfigurationImageIsReadToItsHeadersSizeAndOneByteMore) {
  const auto image = [](const char* magic, std::uint32_t count, std::size_t size) {
    std::string bytes(magic, 8);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(count >> (8 * i) & 0xFF);
    bytes.resize(std::max(size, bytes.size()), 'r');
    return bytes.substr(0, size);
  };
  const char* const ours = "VRKCFG1";
  const struct {
    const char* magic;
    std::uint32_t count;
    std::size_t size;
    std::size_t file_read;  // from a regular file
    std::size_t pipe_read;  // from a pipe
  } rows[] = {
      {ours, 0, 12, 12, 12},
      {ours, 0, 13, 13, 13},
      {ours, 0, 5000, 13, 13},
      {ours, 2, 28, 28, 28},
      {ours, 2, 27, 12, 27},
      {ours, 2, 29, 12, 29},
      {ours, 2, 60000, 12, 29},
      {ours, 0, 7, 7, 7},
      {ours, 0xFFFFFFFF, 100, 12, 100},
      {"VRKCFG2", 0xFFFFFFFF, 60000, 12, 12},
      {"VRKCFG1x", 1, 20, 12, 12},
      {"VRKCFG1x", 0, 12, 12, 12},
  };
  const auto path = directory_ / "device.cfg";
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.magic) + ": " + std::to_string(row.count) + " records in " + std::to_string(row.size) +
                 " bytes");
    const std::string bytes = image(row.magic, row.count, row.size);
    vrk_testing::write_file(path, bytes);
    const std::vector<std::uint8_t> read = read_configuration_image(path).value();
    EXPECT_EQ(std::string(read.begin(), read.end()), bytes.substr(0, row.file_read));
    // The pipe holds the whole image (less than its capacity) and has no
    // writer left; what the read leaves stays in it.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    const std::vector<std::uint8_t> piped = read_configuration_image("/dev/fd/" + std::to_string(ends[0])).value();
    EXPECT_EQ(std::string(piped.begin(), piped.end()), bytes.substr(0, row.pipe_read));
    std::string left(bytes.size() + 1, '\0');
    const ssize_t got = ::read(ends[0], left.data(), left.size());
    ::close(ends[0]);
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size() - row.pipe_read));
  }
  // Sparse files, one far larger than memory: neither is read past its
  // header.
  for (const auto& [magic, count, size] :
       {std::tuple{ours, 1U, std::int64_t{1} << 40}, std::tuple{"VRKCFG2", 0xFFFFFFFFU, std::int64_t{64} << 20}}) {
    SCOPED_TRACE(magic);
    vrk_testing::write_file(path, image(magic, count, 12));
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    EXPECT_EQ(read_configuration_image(path).value().size(), 12u);
  }
}

TEST_F(FilesTest, MemoryProfileOnlyWhenRequested) {
  vrk_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 3;
  const auto path = directory_ / "memory.capnp";
  {
    ScopedEnv env{{"VRK_MEMORY_PROFILE_OUTPUT", std::nullopt}};
    vrk_base::log::Capture capture("info");
    EXPECT_THAT(try_write_memory_profile(graph), IsOk());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  ScopedEnv env{{"VRK_MEMORY_PROFILE_OUTPUT", path.string()}};
  vrk_base::log::Capture capture("info");
  EXPECT_THAT(try_write_memory_profile(graph), IsOk());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO wrote SigLIP allocator memory profile path=" + path.string() + " tiles=3"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(vrk_testing::read_bytes(path).empty());

  ScopedEnv missing{{"VRK_MEMORY_PROFILE_OUTPUT", (directory_ / "no" / "memory.capnp").string()}};
  const std::string refusal =
      "create \"" + (directory_ / "no" / "memory.capnp").string() + "\": No such file or directory (os error 2)";
  EXPECT_THAT(try_write_memory_profile(graph), ErrorIs(refusal));
  EXPECT_EXIT(write_memory_profile(graph), ExitedWithCode(101), error_report(refusal));
}

}  // namespace
}  // namespace ulmar
