#pragma once

// Options of one device run, read from the environment.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vrk_driver/host_session.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// A random delay before each synchronization write of the host session:
// uniform from 0 to `max_delay` whole microseconds, drawn from a generator
// seeded with `seed`. A zero `max_delay` leaves the session without jitter.
struct HostWriteJitter {
  std::uint64_t seed = 0;
  // Wide enough for every 64-bit count of microseconds.
  vrk_driver::WriteJitterDuration max_delay{};

  friend bool operator==(const HostWriteJitter&, const HostWriteJitter&) = default;
};

// The options of one device run. The default has no jitter.
struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;
  // The file the bootloader was read from: a bootloader the loader refuses
  // names it in the first cause (`read "{path}"`). Empty: none is named.
  std::filesystem::path bootloader_file;

  // VRK_HOST_WRITE_JITTER_MAX_US (microseconds) and, only when that is set,
  // VRK_HOST_WRITE_JITTER_SEED (a random seed when unset). Errors are those of
  // `optional_environment_number`.
  static Result<HostRunOptions> from_environment();

  friend bool operator==(const HostRunOptions&, const HostRunOptions&) = default;
};

// An unsigned 64-bit number from the environment: nothing when the variable
// is absent; decimal, or hexadecimal after a lower-case "0x", each with an
// optional "+" before the digits. Fails with "{name} is not valid UTF-8" or
// "invalid {name} value {value:?}: {reason}".
Result<std::optional<std::uint64_t>> optional_environment_number(const char* name);

}  // namespace vrk_runtime
