#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "vrk_base/display.hpp"
#include "vrk_elf/toolchain.hpp"

extern char** environ;

namespace vrk_elf {
namespace {

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// Owns the spawn attributes for the duration of one start.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string out = fmt::format("signal: {}", signal);
    if (const char* name = signal_name(signal)) out += fmt::format(" ({})", name);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognized wait status: {} 0x{:x}", status, status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  const std::string program = command.program.native();
  std::vector<std::string> storage;
  storage.reserve(command.arguments.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (command.stdout_fd) {
    const int added = posix_spawn_file_actions_adddup2(&actions.actions, *command.stdout_fd, STDOUT_FILENO);
    if (added != 0) return std::unexpected(ElfError::io_errno(added));
  }
  // posix_spawn reports a program that cannot be executed as its own error,
  // so a missing or non-executable tool is an I/O error and never looks like
  // a child exiting with status 127.
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ);
  if (spawned != 0)
    return std::unexpected(ElfError::io_errno_at(spawned, fmt::format("start {}", vrk_base::debug_str(program))));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(ElfError::io_errno_at(errno, fmt::format("wait for {}", vrk_base::debug_str(program))));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(status))));
}

}  // namespace vrk_elf
