#include "vrk_base/temporary_files.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vrk_base {
namespace {

// A slot is free, being filled, or holds a registered path. Only atomics and
// fixed buffers: the signal handler reads them.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

constexpr std::size_t kSlots = 64;
std::array<Slot, kSlots> slots;

// Child processes, by identifier; 0 is a free slot.
constexpr std::size_t kChildSlots = 8;
std::array<std::atomic<int>, kChildSlots> children{};

// Children being started, and the signal that stops the process (0 until
// one comes). Sequentially consistent: a starter and the handler each write
// their own flag before they read the other's, so at least one of them sees
// both and finishes the stop.
std::atomic<int> starting{0};
std::atomic<int> stopping{0};

// Ends registered children, removes the files and ends the process by
// `signal` with its default action.
void finish_stop(int signal) {
  for (std::atomic<int>& child : children) {
    const int pid = child.load();
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  remove_temporary_files();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // Delivered with the default action once the signal is unblocked here (it
  // is blocked while its handler runs, and around a child's start).
  ::raise(signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::_exit(128 + signal);
}

void remove_on_signal(int signal) {
  stopping.store(signal);
  // A child being started is not registered yet: its starter finishes.
  if (starting.load() > 0) return;
  finish_stop(signal);
}

void install_handlers() {
  const sigset_t handled = stop_signal_set();
  for (const int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_on_signal;
    action.sa_mask = handled;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

sigset_t stop_signal_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

std::optional<std::size_t> register_temporary_file(const std::filesystem::path& path) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return std::nullopt;
  for (std::size_t index = 0; index < kSlots; ++index) {
    int expected = kFree;
    if (!slots[index].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[index].path, text.c_str(), text.size() + 1);
    slots[index].state.store(kHeld);
    return index;
  }
  return std::nullopt;
}

void forget_temporary_file(std::size_t slot) {
  if (slot < kSlots) slots[slot].state.store(kFree);
}

ChildStart::ChildStart() {
  starting.fetch_add(1);
  counted_ = true;
  allowed_ = stopping.load() == 0;
}

void ChildStart::started(int pid) {
  for (std::size_t index = 0; pid > 0 && index < kChildSlots; ++index) {
    int expected = 0;
    if (children[index].compare_exchange_strong(expected, pid)) {
      slot_ = index;
      break;
    }
  }
  starting.fetch_sub(1);
  counted_ = false;
  if (const int signal = stopping.load()) finish_stop(signal);
}

void ChildStart::finished() {
  if (slot_) children[*slot_].store(0);
  slot_.reset();
}

ChildStart::~ChildStart() {
  finished();
  if (counted_) {
    starting.fetch_sub(1);
    if (const int signal = stopping.load()) finish_stop(signal);
  }
}

void remove_temporary_files() noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load() == kHeld) ::unlink(slot.path);
  }
}

void remove_stale_temporary_files(const std::filesystem::path& directory, TemporaryFileOwner owner) {
  constexpr std::time_t kStaleSeconds = 3600;
  std::error_code error;
  std::filesystem::directory_iterator files(directory, error);
  if (error) return;
  const std::time_t now = std::time(nullptr);
  for (const std::filesystem::directory_entry& file : files) {
    const std::optional<pid_t> pid = owner(file.path().filename().native());
    if (!pid) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::lstat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtim.tv_sec < kStaleSeconds) continue;
    ::unlink(file.path().c_str());
  }
}

}  // namespace vrk_base
