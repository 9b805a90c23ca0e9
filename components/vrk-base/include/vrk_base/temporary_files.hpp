#pragma once

// Files that a process writes under a temporary name and renames into place
// once complete. Each one is registered while it exists, so that a failure
// report (`fatal`) or a stop signal (kStopSignals) removes it before the
// process ends: no half-written file is left beside an output or in a cache.
// A process killed by SIGKILL still leaves its temporary files behind.

#include <signal.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vrk_base {

// The signals whose default action ends the process and which a user, a
// shell, a lost terminal or reader, or a resource limit sends to a run: each
// removes the registered files first. Signals that report a fault of the
// process itself (SIGSEGV, SIGBUS, ...) are not among them.
inline constexpr std::array<int, 12> kStopSignals{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// kStopSignals as a signal set, for blocking them.
sigset_t stop_signal_set() noexcept;

// Registers `path` for removal when the process ends on a failure report or
// on a stop signal, and installs the signal handlers on first use (only
// over the default disposition: an ignored signal stays ignored). The handler
// removes every registered file, then raises the signal again with its
// default action, so the process still ends by that signal. Returns the
// registration, or nothing when the path is too long or every slot is taken
// (the file is then not removed by a signal; nothing else changes).
std::optional<std::size_t> register_temporary_file(const std::filesystem::path& path);

// Ends the registration `slot` (the file was renamed or removed).
void forget_temporary_file(std::size_t slot);

// Removes every registered file now. Async-signal-safe.
void remove_temporary_files() noexcept;

// The process that wrote a temporary file, read from the file's name by the
// writer's own naming rule; nothing when the name is not one of its files.
using TemporaryFileOwner = std::optional<pid_t> (*)(std::string_view name);

// Removes the temporary files in `directory` that a process which is gone
// left behind (killed by SIGKILL, or by a signal before its handler ran):
// regular files (links are left alone) whose name `owner` reads as a process
// that no longer exists, once they are an hour old. A younger file, or one
// whose process still runs, may be another run's write in progress; the age
// also bounds the doubt when a shared file system holds another host's files,
// whose process identifiers mean nothing here. A directory that cannot be
// read, and a file that cannot be examined or removed, are left as they are.
void remove_stale_temporary_files(const std::filesystem::path& directory, TemporaryFileOwner owner);

// The start of a child process that writes one of the registered files.
// A stop signal ends a registered child (SIGKILL) and waits for it before
// the files are removed, so that it cannot write one again afterwards. A
// signal that comes while a child is being started (on any thread) is handled
// once the child is registered; one that came before, instead of starting
// it. Construct it on the thread that starts the child, with the stop
// signals blocked there.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // Whether the child may be started: false when the process is being
  // stopped by a signal (which is handled when this object ends).
  bool allowed() const noexcept { return allowed_; }
  // Registers the started child `pid` (nothing when it could not start).
  void started(int pid);
  // Ends the registration once the child was waited for.
  void finished();

 private:
  bool allowed_ = false;
  bool counted_ = false;
  std::optional<std::size_t> slot_;
};

}  // namespace vrk_base
