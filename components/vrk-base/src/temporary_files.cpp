#include "vrk_base/temporary_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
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

void remove_on_signal(int signal) {
  remove_temporary_files();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // Delivered with the default action once this handler returns, since the
  // signal is blocked while its handler runs.
  ::raise(signal);
}

void install_handlers() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_on_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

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

void remove_temporary_files() noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load() == kHeld) ::unlink(slot.path);
  }
}

}  // namespace vrk_base
