#pragma once

// What the process has used so far, for packaging's stage times and the
// benchmarks' figures: on a shared machine wall time also counts the waits
// for a processor, so processor time and peak memory go beside it.

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace vrk_base {

// User and system time of every thread of the process so far.
inline std::chrono::microseconds process_cpu_time() noexcept {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto time = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

inline double process_cpu_seconds() noexcept { return std::chrono::duration<double>(process_cpu_time()).count(); }

// User and system time of the calling thread so far: what one thread's work
// took while others run beside it.
inline std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

inline double thread_cpu_seconds() noexcept { return std::chrono::duration<double>(thread_cpu_time()).count(); }

// The largest resident set the process has had so far, in bytes (Linux
// counts it in KiB).
inline std::uint64_t peak_resident_bytes() noexcept {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace vrk_base
