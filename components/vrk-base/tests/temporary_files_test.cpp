#include "vrk_base/temporary_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
