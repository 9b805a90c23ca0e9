#pragma once

#include <chrono>

#include "vrk_driver/platform.hpp"

namespace vrk_driver {

// The platform clock's time `timeout` from now; a timeout too large for the
// clock waits for ever instead of wrapping the deadline into the past.
inline std::chrono::nanoseconds deadline_after(Platform& platform, std::chrono::nanoseconds timeout) {
  const std::chrono::nanoseconds start = platform.now();
  return timeout > std::chrono::nanoseconds::max() - start ? std::chrono::nanoseconds::max() : start + timeout;
}

// Device waits sleep this long between two reads of a register.
inline constexpr std::chrono::nanoseconds kPollInterval = std::chrono::microseconds(100);

}  // namespace vrk_driver
