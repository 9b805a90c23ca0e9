// The write jitter of the host session: a random pause before each of its
// synchronization writes, drawn from a seeded generator so that a run can be
// repeated delay for delay.
#include <algorithm>
#include <limits>

#include "log_target.hpp"
#include "vrk_base/log.hpp"
#include "vrk_driver/host_session.hpp"

namespace vrk_driver {
namespace {

// The platform sleeps in nanoseconds of 64 bits; a longer pause is slept in
// pieces.
void sleep_micros(Platform& platform, std::uint64_t micros) {
  constexpr std::uint64_t kLongestPiece = std::chrono::nanoseconds::max().count() / 1000;
  do {
    const std::uint64_t piece = std::min(micros, kLongestPiece);
    platform.sleep(std::chrono::microseconds(piece));
    micros -= piece;
  } while (micros != 0);
}

}  // namespace

void HostSession::set_write_jitter(std::uint64_t seed, WriteJitterDuration max_delay) {
  if (max_delay == WriteJitterDuration::zero()) {
    write_jitter_.reset();
    return;
  }
  write_jitter_.emplace(HostWriteJitter{std::mt19937_64(seed), max_delay});
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  const unsigned __int128 whole_micros = write_jitter_->max_delay.count() / 1000;
  constexpr std::uint64_t kWidest = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t max_micros = whole_micros > kWidest ? kWidest : static_cast<std::uint64_t>(whole_micros);
  const std::uint64_t delay_micros = std::uniform_int_distribution<std::uint64_t>(0, max_micros)(write_jitter_->rng);
  VRK_TRACE(kTarget, "delaying host synchronization write", {"delay_micros", delay_micros});
  sleep_micros(device_->platform(), delay_micros);
}

}  // namespace vrk_driver
