/*
 * Replays a captured configuration image onto the device and then clears the two host-sync mark
 * registers. The image has a 12-byte header: 8 bytes of magic and a 32-bit record count at offset
 * 8. One 8-byte record per register write follows, holding the offset and then the value. Captured
 * writes to the mark registers are dropped, and both marks are cleared at the end with a read-back
 * check.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "log_target.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/device.hpp"

namespace vrk_driver {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'V', 'R', 'K', 'C', 'F', 'G', '1', 0};
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kRecordSize = 8;

}  // namespace

std::expected<void, DriverError> Device::replay_configuration(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::unexpected(DriverError::Invalid("bad configuration image"));
  }
  // The header length was already checked, so offset 8 is in range; no record is read until the
  // total size has been confirmed below.
  const std::uint32_t count = *read_u32(bytes, 8);
  VRK_INFO(kTarget, "replaying device configuration", {"register_writes", count});

  // Example: a count of 2 needs exactly 12 + 2 * 8 = 28 bytes. A trailing or missing byte is
  // refused, and so is a product that overflows size_t.
  const auto records = vrk_base::checked_mul<std::size_t>(count, kRecordSize);
  const auto expected_size = records ? vrk_base::checked_add(*records, kHeaderSize) : std::nullopt;
  if (!expected_size || *expected_size != bytes.size()) {
    return std::unexpected(DriverError::Invalid("bad configuration image size"));
  }

  // The mark registers belong to the run-time protocol; captured writes to
  // them would start the loader from a stale handshake.
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + kRecordSize * i;
    const std::uint32_t offset = *read_u32(bytes, at);
    const std::uint32_t value = *read_u32(bytes, at + 4);
    if (offset == kHostMarkRegister || offset == kAcknowledgeRegister) {
      ++skipped;
      continue;
    }
    VRK_TRY(write_config(offset, value));
  }
  VRK_TRY(clear_host_sync_marks());
  VRK_DEBUG(kTarget, "discarded captured HSP protocol writes", {"skipped_host_sync_writes", skipped});
  return {};
}

std::expected<void, DriverError> Device::clear_host_sync_marks() const {
  for (const std::uint32_t reg : {kHostMarkRegister, kAcknowledgeRegister}) {
    VRK_TRY(write_config(reg, 0));
    VRK_ASSIGN_OR_RETURN(auto value, read_config(reg));
    // Only the low 16 bits carry the mark, so leftover upper bits are not treated as a failure to
    // clear.
    if (const std::uint32_t observed = value & 0xFFFF; observed != 0) {
      return std::unexpected(
          DriverError::Invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed)));
    }
  }
  return {};
}

}  // namespace vrk_driver
