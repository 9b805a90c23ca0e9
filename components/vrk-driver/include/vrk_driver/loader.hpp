#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_driver/device.hpp"
#include "vrk_driver/error.hpp"
#include "vrk_package/application.hpp"

namespace vrk_driver {

// The hardware autoloader, which streams the secondary bootloader into every tile.
inline constexpr std::uint32_t kAutoloaderControlRegister = 0x2068;
inline constexpr std::uint32_t kAutoloaderDescriptorRegister = 0x206C;
inline constexpr std::uint32_t kAutoloaderDataRegister = 0x2070;
// Reads 1 in the control register while an operation runs.
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::chrono::nanoseconds kAutoloaderTimeout = std::chrono::seconds(2);

// Written with `kHostAccessEnable` once the bootloader is installed, when a
// host exchange session starts and before each of its pages is attached;
// what it does is the device's business.
inline constexpr std::uint32_t kHostAccessRegister = 0x3044;
inline constexpr std::uint32_t kHostAccessEnable = 0x800;

// The secondary bootloader: the one loadable segment of the kit's bootloader
// file at this tile address, at most this long.
inline constexpr std::uint32_t kBootloaderAddress = vrk_base::kTileMemoryBase;
inline constexpr std::size_t kBootloaderLimit = 4096;
inline constexpr std::size_t kBootloaderBlock = 1024;

// Every tile image begins here, past the bootloader's own first words.
inline constexpr std::uint32_t kSecondaryLoaderAddress = vrk_base::kTileEntryAddress;
// Every image covers at least this much tile memory from
// `kSecondaryLoaderAddress` on.
inline constexpr std::size_t kMinimumImageBytes = 16'692;

// Frames: a tile image travels to the bootloader in 1024-byte frames of a
// 16-byte header, 992 image bytes and a 16-byte 0xFF trailer.
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFrameDataBytes = 992;
inline constexpr std::size_t kFrameTrailerBytes = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;

// The transport buffer: a directory of 64 (offset, frame count) entries in
// its first 0x1000 bytes, then the frames of a batch of 64 tiles. It is
// attached as host buffer index 0 while loading.
inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::size_t kTransportDirectoryBytes = 0x1000;
inline constexpr std::size_t kTransportDirectoryEntryBytes = 8;
inline constexpr std::uint32_t kTransportIndex = 0;
inline constexpr std::size_t kBatchTiles = 64;
inline constexpr std::size_t kMaximumLoaderTiles = 2048;
// Every transport byte reads 0xFF to make the bootloader start the application.
inline constexpr std::uint8_t kExecuteSentinelByte = 0xFF;

// The secondary bootloader image bound to a device. Made, used for one
// `load` and destroyed; releasing it has no effect on the device, which it
// must not outlive.
class Loader {
 public:
  // Takes the bootloader image out of the kit's bootloader file: the file
  // bytes of its one non-empty loadable segment at `kBootloaderAddress`,
  // zero-filled to whole 1024-byte blocks.
  static std::expected<Loader, DriverError> create(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  const std::vector<std::uint8_t>& bootloader() const noexcept { return bootloader_; }

  // Streams the bootloader into tiles 0 to `tile_count` - 1 through the
  // hardware autoloader. A step of `load`.
  std::expected<void, DriverError> install_bootloader(std::size_t tile_count) const;

  // Validates `app`, installs the bootloader, hands every tile image to it in
  // batches of 64 tiles, starts the application with the execute sentinel and
  // completes its initial synchronization with `final_mark` (the number of
  // batches when `final_mark` is 0). On every way out the exchange-block
  // registers are restored first, then the transport buffer is detached and
  // then unmapped. A failure leaves the device partly loaded.
  std::expected<void, DriverError> load(const vrk_package::Application& app, std::uint32_t final_mark) const;

 private:
  Loader(const Device* device, std::vector<std::uint8_t> bootloader) noexcept
      : device_(device), bootloader_(std::move(bootloader)) {}

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// The frames of one tile image, back to back; `Invalid` for an empty image.
std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image);

}  // namespace vrk_driver
