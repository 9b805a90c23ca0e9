/*
 * Starts an external tool with posix_spawn, optionally sending its standard output to a given
 * descriptor, waits for it, and turns a failed start, a failed wait, a non-zero exit or a death by
 * signal into an ElfError. The stop signals are blocked in the caller from before the spawn until
 * ChildStart has been given the child's pid, while the child itself starts with an empty mask.
 * describe_wait_status renders a wait status for those messages, using signal_name where a name is
 * listed.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <fmt/format.h>

#include "vrk_base/display.hpp"
#include "vrk_base/temporary_files.hpp"
#include "vrk_elf/toolchain.hpp"

// Passed to posix_spawn so that the tool inherits this process's environment unchanged.
extern char** environ;

namespace vrk_elf {
namespace {

// Returns nullptr for any signal not listed, and the caller then prints only the number.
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

// Own the spawn settings for the duration of one start.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Owns the descriptor redirections of one spawn and releases them on every return path, including
// the early error returns.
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
  // Stopped or continued statuses match neither test above and end up here.
  return fmt::format("unrecognized wait status: {} 0x{:x}", status, status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  const std::string program = command.program.native();
  std::vector<std::string> storage;
  storage.reserve(command.arguments.size() + 1);
  // argv[0] is the program path, followed by the command's arguments; storage is filled completely
  // before argv takes pointers into its strings, and it must outlive the spawn call.
  storage.push_back(program);
  storage.insert(storage.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& argument : storage) argv.push_back(argument.data());
  // posix_spawn needs argv to end with a null pointer.
  argv.push_back(nullptr);

  FileActions actions;
  if (command.stdout_fd) {
    const int added = posix_spawn_file_actions_adddup2(&actions.actions, *command.stdout_fd, STDOUT_FILENO);
    if (added != 0) return std::unexpected(ElfError::io_errno(added));
  }
  // The tool writes a temporary file of the cache: a stop signal must
  // find it registered (to end it before the file is removed), so none
  // comes between its start and its registration. The tool itself starts
  // with no signal blocked.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  // The mask set just above takes effect only because this flag is set.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK);
  const sigset_t stopping = vrk_base::stop_signal_set();
  sigset_t previous;
  // The caller's old mask is saved so that it can be restored exactly once the pid has been
  // recorded.
  pthread_sigmask(SIG_BLOCK, &stopping, &previous);
  vrk_base::ChildStart start;
  // posix_spawn reports a program that cannot be executed as its own error,
  // so a missing or non-executable tool is an I/O error and never looks like
  // a child exiting with status 127.
  pid_t pid = 0;
  // When start.allowed() is false, no child is created and EINTR is reported through the
  // start-failure path below.
  const int spawned = start.allowed() ? posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                                                    argv.data(), environ)
                                      : EINTR;
  // On a failed spawn, started receives 0 rather than the unset pid.
  start.started(spawned == 0 ? pid : 0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (spawned != 0)
    return std::unexpected(ElfError::io_errno_at(spawned, fmt::format("start {}", vrk_base::debug_str(program))));

  int status = 0;
  int waited = 0;
  // Retries only when a signal interrupted the wait; any other error ends the loop with waited
  // below 0.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // errno is captured before start.finished() runs, so nothing that call sets can replace the
  // wait's own error.
  const int wait_error = errno;
  start.finished();
  if (waited < 0)
    return std::unexpected(ElfError::io_errno_at(wait_error, fmt::format("wait for {}", vrk_base::debug_str(program))));
  // Only a normal exit with status 0 is success; a signal death is reported through
  // describe_wait_status, for example "signal: 9 (SIGKILL)".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(status))));
}

}  // namespace vrk_elf
