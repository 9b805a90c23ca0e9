#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include <sys/types.h>

#include "vrk_driver/error.hpp"

namespace vrk_driver {

// Every contact of the driver with the operating system and the card goes
// through this interface: system calls, register loads and stores, fences and
// time. The default implementation makes the real calls; a simulated card
// installs its own for a scope (see `ScopedPlatform`). Failures carry the
// error number captured right after the failing call.
class Platform {
 public:
  virtual ~Platform() = default;

  // open(2); the descriptor.
  virtual std::expected<int, OsError> open(const char* path, int flags) = 0;
  virtual void close(int fd) noexcept = 0;
  // ioctl(2) with an integer or an address as the argument; the call's result
  // (a failure is the call returning -1).
  virtual std::expected<long, OsError> ioctl(int fd, unsigned long request, unsigned long argument) = 0;
  // mmap(2) at an address the system chooses.
  virtual std::expected<void*, OsError> mmap(std::size_t length, int prot, int flags, int fd,
                                             off_t offset) = 0;
  virtual void munmap(void* address, std::size_t length) noexcept = 0;
  virtual std::size_t page_size() = 0;
  // Fills a signal set with every signal and blocks it for the calling thread.
  virtual std::expected<void, OsError> block_all_signals() = 0;

  // One 32-bit access of a mapped device register, never merged or elided.
  virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
  virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;
  // Full memory fence between host-memory writes and device handshakes.
  virtual void fence() = 0;

  // Monotonic clock and sleeping; all device waits and deadlines use these.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The real operating system.
Platform& system_platform() noexcept;

// The platform in force: the innermost installed one, else the system.
// Not synchronised: the device is driven by one thread and platforms are
// installed around whole runs.
Platform& current_platform() noexcept;

// Installs a platform until destroyed, then restores the previous one.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& platform) noexcept;
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

}  // namespace vrk_driver
