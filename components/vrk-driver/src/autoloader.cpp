// Installs the secondary bootloader on every tile through the hardware
// autoloader: the image goes word by word into the data register, then two
// operations (staging the image, then copying it to the tiles) each end when
// the control register's busy bit clears.
#include "deadline.hpp"
#include "log_target.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/loader.hpp"

namespace vrk_driver {
namespace {

// The status read that paces the data words: one after every 32 words.
constexpr std::size_t kWordsPerStatusRead = 32;
constexpr std::uint32_t kAutoloaderZone = 0x2000000;
constexpr std::uint32_t kStageControl = 0x100100;
constexpr std::uint32_t kBroadcastDescriptor = 0x209C000;

}  // namespace

std::expected<void, DriverError> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const std::chrono::nanoseconds deadline = deadline_after(*platform_, timeout);
  for (;;) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t control, read_config(kAutoloaderControlRegister));
    if ((control & kAutoloaderBusy) == 0) return {};
    if (platform_->now() >= deadline) return std::unexpected(DriverError::Timeout("hardware autoloader"));
    platform_->sleep(kPollInterval);
  }
}

std::expected<void, DriverError> Loader::install_bootloader(std::size_t tile_count) const {
  VRK_DEBUG(kTarget, "installing secondary bootloader", {"tile_count", tile_count},
            {"bootloader_bytes", bootloader_.size()});
  const Device& device = *device_;
  VRK_TRY(device.write_config(kAutoloaderControlRegister, 0));
  const std::size_t words = bootloader_.size() / 4;
  for (std::size_t index = 0; index < words; ++index) {
    VRK_ASSIGN_OR_RETURN(const std::uint32_t word, read_u32(bootloader_, 4 * index));
    VRK_TRY(device.write_config(kAutoloaderDataRegister, word));
    if (index % kWordsPerStatusRead == kWordsPerStatusRead - 1) {
      VRK_TRY(device.read_config(kAutoloaderControlRegister));
    }
  }

  // The image is whole 1024-byte blocks of at most 4096 bytes (`Loader::create`),
  // so these fit their fields. The tile count is the hardware's 32-bit field.
  const auto kib = static_cast<std::uint32_t>(bootloader_.size() / kBootloaderBlock);
  const auto load_pointer = static_cast<std::uint32_t>(words - 1) & 0x3F;
  const auto last_tile = static_cast<std::uint32_t>(tile_count) - 1;
  VRK_TRY(device.write_config(kAutoloaderDescriptorRegister, kib << 10 | kAutoloaderZone));
  VRK_TRY(device.write_config(kAutoloaderControlRegister, load_pointer | kStageControl));
  VRK_TRY(device.wait_autoloader(kAutoloaderTimeout));
  VRK_TRY(device.write_config(kAutoloaderDescriptorRegister, kib | kBroadcastDescriptor));
  VRK_TRY(device.write_config(kAutoloaderControlRegister, load_pointer | last_tile << 9 | kAutoloaderBusy));
  return device.wait_autoloader(kAutoloaderTimeout);
}

}  // namespace vrk_driver
