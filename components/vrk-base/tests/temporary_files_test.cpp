#include "vrk_base/temporary_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk_base/fatal.hpp"

namespace {

class TemporaryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrk-temporary-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Runs `body` in a child that has registered and created `pending` and
  // created `kept`, and returns its wait status.
  int in_child(void (*body)()) const {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!vrk_base::register_temporary_file(directory_ / "pending")) ::_exit(3);
      std::ofstream(directory_ / "pending") << "half";
      const auto done = vrk_base::register_temporary_file(directory_ / "done");
      std::ofstream(directory_ / "done") << "whole";
      std::filesystem::rename(directory_ / "done", directory_ / "kept");
      vrk_base::forget_temporary_file(*done);
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }

  std::filesystem::path directory_;
  // The signal the child raises (read after fork, so a plain global works).
  static inline int raised_ = 0;
};

// Each signal that ends a process by default and that a user, a shell, a
// lost terminal or reader, or a resource limit sends still ends the process,
// after the files are gone.
TEST_F(TemporaryFilesTest, EveryStopSignalRemovesRegisteredFilesAndStillEndsTheProcess) {
  const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                         SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
  for (const int signal : signals) {
    SCOPED_TRACE(::strsignal(signal));
    raised_ = signal;
    const int status = in_child(+[] { ::raise(raised_); });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "pending"));
    EXPECT_TRUE(std::filesystem::exists(directory_ / "kept"));
    std::filesystem::remove(directory_ / "kept");
  }
}

// Blocking the set holds back every one of them, as a child's start needs.
TEST(StopSignalSet, HoldsEveryHandledSignal) {
  const sigset_t set = vrk_base::stop_signal_set();
  for (const int signal : vrk_base::kStopSignals) EXPECT_EQ(sigismember(&set, signal), 1) << signal;
  for (const int fault : {SIGSEGV, SIGBUS, SIGKILL, SIGCHLD}) EXPECT_EQ(sigismember(&set, fault), 0) << fault;
}

TEST_F(TemporaryFilesTest, AFailureReportRemovesRegisteredFiles) {
  const int status = in_child(+[] { vrk_base::fatal(vrk_base::Error("stop")); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_FALSE(std::filesystem::exists(directory_ / "pending"));
  EXPECT_TRUE(std::filesystem::exists(directory_ / "kept"));
}

// An ignored signal stays ignored: the process was asked not to end by it.
TEST_F(TemporaryFilesTest, AnIgnoredSignalStaysIgnored) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGTERM, SIG_IGN);
    (void)vrk_base::register_temporary_file(directory_ / "other");
    ::raise(SIGTERM);
    ::_exit(7);
  }
  int ignored = 0;
  ::waitpid(child, &ignored, 0);
  EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 7) << ignored;
}

// The naming rule of the sweep's table: "<pid>-<n>.part" names its writer.
std::optional<pid_t> part_owner(std::string_view name) {
  if (!name.ends_with(".part")) return std::nullopt;
  pid_t pid = 0;
  const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (parsed != std::errc() || *end != '-') return std::nullopt;
  return pid;
}

// The sweep removes exactly the regular files that the naming rule gives to a
// process which is gone, once they are an hour old.
TEST_F(TemporaryFilesTest, StaleSweepRemovesOnlyHourOldFilesOfGoneProcesses) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  enum class Kind { kFile, kLink, kDirectory };
  struct Case {
    const char* what;
    pid_t writer;  // 0: a name the rule gives to no process
    std::time_t age_seconds;
    Kind kind;
    bool removed;
  };
  const Case cases[] = {
      {"gone, two hours old", gone, 7200, Kind::kFile, true},
      {"gone, just past an hour", gone, 3660, Kind::kFile, true},
      {"gone, fifty minutes old", gone, 3000, Kind::kFile, false},
      {"gone, just written", gone, 0, Kind::kFile, false},
      {"this process, two hours old", ::getpid(), 7200, Kind::kFile, false},
      // Signalling it is refused, or it runs: either way not gone.
      {"process 1, two hours old", 1, 7200, Kind::kFile, false},
      {"gone, a symbolic link to an old file", gone, 7200, Kind::kLink, false},
      {"gone, a directory", gone, 7200, Kind::kDirectory, false},
      {"not the rule's name", 0, 7200, Kind::kFile, false},
  };
  // The links' target: an old regular file, though not a temporary one.
  const std::filesystem::path target = directory_ / "target";
  std::ofstream(target) << "kept";
  const std::time_t now = std::time(nullptr);
  const struct timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
  std::vector<std::filesystem::path> paths;
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& item = cases[row];
    const std::string name = item.writer == 0 ? "notes-" + std::to_string(row) + ".txt"
                                              : std::to_string(item.writer) + "-" + std::to_string(row) + ".part";
    const std::filesystem::path path = directory_ / name;
    switch (item.kind) {
      case Kind::kFile:
        std::ofstream(path) << "half";
        break;
      case Kind::kLink:
        std::filesystem::create_symlink(target, path);
        break;
      case Kind::kDirectory:
        std::filesystem::create_directory(path);
        break;
    }
    const std::time_t written = now - item.age_seconds;
    const struct timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item.what;
    paths.push_back(path);
  }

  vrk_base::remove_stale_temporary_files(directory_, part_owner);
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE(cases[row].what);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(paths[row])), !cases[row].removed);
  }
  EXPECT_TRUE(std::filesystem::exists(target));
  // A directory that cannot be read is left alone.
  vrk_base::remove_stale_temporary_files(directory_ / "missing", part_owner);
}

}  // namespace
