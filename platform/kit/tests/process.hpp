/*
 * Runs a program as a child through posix_spawn, with standard output and standard error sent to
 * files in the scratch directory. It waits for the child to finish and returns its exit status
 * together with both streams read back from those files.
 */
#pragma once

// Runs a kit tool as a child process with its standard streams in files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vrk_testing/files.hpp"

namespace kit_test {

struct RunResult {
  int status = -1;  // exit code, or -1 when the child did not exit normally
  // Raw bytes, since a tool may write binary data such as an ELF object to standard output.
  std::vector<std::uint8_t> out;
  std::string err;
};

inline RunResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
  const auto out_path = scratch / "stdout";
  const auto err_path = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens and truncates both files before the program starts. Calls that share a scratch
  // directory overwrite each other's files.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv points into storage, so storage must outlive posix_spawn. Its first entry is the program
  // path itself.
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunResult result;
  // The path is used as given, with no PATH search, and the child inherits the test's environment.
  // If the spawn fails or the child ends by a signal, status stays -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = vrk_testing::read_bytes(out_path);
  result.err = vrk_testing::read_file(err_path);
  return result;
}

}  // namespace kit_test
