/*
 * Routes the driver's operating-system calls through a Platform interface so that another
 * implementation can stand in for the real system. SystemPlatform forwards each call to the
 * matching POSIX or standard library function and turns a failure into an OsError built from
 * errno. current_platform returns whatever a live ScopedPlatform installed, and otherwise the
 * process-wide SystemPlatform. ScopedPlatform objects nest, and each one restores the platform
 * that was current when it was made.
 */
#include "vrk_driver/platform.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vrk_driver {
namespace {

class SystemPlatform final : public Platform {
 public:
  std::expected<int, OsError> open(const char* path, int flags) override {
    const int fd = ::open(path, flags);
    if (fd < 0) return std::unexpected(OsError::last());
    return fd;
  }

  void close(int fd) noexcept override { ::close(fd); }

  std::expected<long, OsError> ioctl(int fd, unsigned long request, unsigned long argument) override {
    const long result = ::ioctl(fd, request, argument);
    if (result == -1) return std::unexpected(OsError::last());
    return result;
  }

  std::expected<void*, OsError> mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override {
    void* address = ::mmap(nullptr, length, prot, flags, fd, offset);
    // mmap signals failure with MAP_FAILED, not a null pointer, so that is the value compared.
    if (address == MAP_FAILED) return std::unexpected(OsError::last());
    return address;
  }

  void munmap(void* address, std::size_t length) noexcept override { ::munmap(address, length); }

  std::size_t page_size() override { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  std::expected<void, OsError> block_all_signals() override {
    sigset_t set;
    if (::sigfillset(&set) != 0) return std::unexpected(OsError::last());
    // pthread_sigmask reports its error as the result, not through errno.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
      return std::unexpected(OsError{error});
    }
    return {};
  }

  // Through the volatile pointer, each call is one real 32-bit access to the mapped register,
  // never cached or merged with another.
  std::uint32_t load32(const volatile std::uint32_t* address) override { return *address; }

  void store32(volatile std::uint32_t* address, std::uint32_t value) override { *address = value; }

  void fence() override { std::atomic_thread_fence(std::memory_order_seq_cst); }

  std::chrono::nanoseconds now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

  void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Null until a ScopedPlatform installs a platform; while it is null, current_platform falls back
// to the system platform.
Platform* installed = nullptr;

}  // namespace

Platform& system_platform() noexcept {
  static SystemPlatform platform;
  return platform;
}

Platform& current_platform() noexcept { return installed != nullptr ? *installed : system_platform(); }

// Keeps the previous installation so the destructor can put it back; scopes must end in the
// reverse order of their creation for each one to restore the right platform.
ScopedPlatform::ScopedPlatform(Platform& platform) noexcept : previous_(installed) { installed = &platform; }

ScopedPlatform::~ScopedPlatform() { installed = previous_; }

}  // namespace vrk_driver
