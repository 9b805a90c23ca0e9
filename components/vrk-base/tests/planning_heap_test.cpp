/*
 * Checks run_with_planning_heap by running the probe program as a child with a chosen environment
 * and comparing its whole output. Each "start" line is one run, so two of them mean the probe
 * started again, with kPlanningHeapTunables appended to GLIBC_TUNABLES after any existing
 * settings. When glibc.malloc.hugetlb is already set, whether to 0 or 1, the probe runs only once.
 * run_probe forks, sends the child's stdout into a pipe, execs the probe and reads until end of
 * file.
 */
#include "vrk_base/planning_heap.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vrk_base {
namespace {

// The probe's standard output, run with GLIBC_TUNABLES = `tunables` (unset
// when absent) as its only variable and `arguments` after its path.
std::string run_probe(const std::optional<std::string>& tunables, std::vector<std::string> arguments) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  std::string program = VRK_PLANNING_HEAP_PROBE;
  // argv and envp point into strings that must stay alive until execve; `arguments` is taken by
  // value so that data() gives writable buffers.
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string variable = "GLIBC_TUNABLES=" + tunables.value_or("");
  std::vector<char*> envp;
  // With no value, envp holds only the terminating null, so the child sees GLIBC_TUNABLES unset;
  // an empty value still sets it, to "".
  if (tunables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Exit code 127 marks a failed redirect or exec, and the status line reports it.
    if (::dup2(pipe_ends[1], 1) < 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  // The parent closes its write end first; otherwise read never reaches end of file while that
  // copy stays open.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Appending the raw status makes a crash or failed exec show up in the compared text rather than
  // passing silently.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "exit status " + std::to_string(status) + "\n";
  return out;
}

TEST(PlanningHeap, RunsAgainOnceWithTheSettingsAddedUnlessTheHugePageChoiceIsMade) {
  const std::string settings(kPlanningHeapTunables);
  struct Row {
    const char* name;
    std::optional<std::string> tunables;
    std::string expected;
  };
  const Row rows[] = {
      {"unset", std::nullopt, "start\nstart\ntunables=" + settings + "\n"},
      {"empty", "", "start\nstart\ntunables=" + settings + "\n"},
      {"other settings kept first", "glibc.malloc.arena_max=2",
       "start\nstart\ntunables=glibc.malloc.arena_max=2:" + settings + "\n"},
      {"huge pages declined", "glibc.malloc.hugetlb=0", "start\ntunables=glibc.malloc.hugetlb=0\n"},
      {"huge pages chosen among others", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1",
       "start\ntunables=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_probe(row.tunables, {}), row.expected);
  }
}

// An argument with a space and an empty argument both reach the second run unchanged.
TEST(PlanningHeap, TheSecondRunGetsTheSameArguments) {
  EXPECT_EQ(run_probe(std::nullopt, {"one", "two words", ""}),
            "start\nstart\ntunables=" + std::string(kPlanningHeapTunables) +
                "\nargument=one\nargument=two words\nargument=\n");
}

}  // namespace
}  // namespace vrk_base
