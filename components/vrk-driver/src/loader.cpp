// Puts an application package onto the device: the bootloader through the
// autoloader, then the tile images in batches of 64 tiles through the
// transport buffer, then the execute sentinel and the initial
// synchronization. The frame format lives in frames.cpp, the autoloader in
// autoloader.cpp.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "frames.hpp"
#include "log_target.hpp"
#include "vrk_base/align.hpp"
#include "vrk_base/display.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_driver/host_buffer.hpp"
#include "vrk_driver/loader.hpp"
#include "vrk_elf/reader.hpp"
#include "vrk_package/image_layout.hpp"

namespace vrk_driver {
namespace {

// The host mark wait of a handshake step; its error becomes the step's own
// timeout, whose text ends with the wait's.
std::expected<void, DriverError> wait_handshake(const Device& device, std::string_view step) {
  VRK_TRY(device.wait_mark(kHostMarkRegister, 0, kMarkTimeout), [step](DriverError&& error) {
    return DriverError::Timeout(fmt::format("{}: {}", step, error.message()));
  });
  return {};
}

// The layout of one tile's image as the bootloader receives it: it must
// begin at the secondary-loader address. The bootloader receives at least
// `kMinimumImageBytes`; the zeros past a shorter image are the framing's.
std::expected<vrk_package::ImageLayout, DriverError> load_image(const vrk_package::Application& app,
                                                                const vrk_package::TileImage& tile) {
  std::optional<std::uint32_t> lowest;
  for (const auto& segment : tile.segments) lowest = std::min(lowest.value_or(segment.address), segment.address);
  if (lowest != kSecondaryLoaderAddress) {
    const auto shown = lowest ? std::optional<std::string>(std::to_string(*lowest)) : std::nullopt;
    return std::unexpected(DriverError::Invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                                            tile.physical_tile, vrk_base::debug_option(shown),
                                                            kSecondaryLoaderAddress)));
  }
  return vrk_package::tile_image_layout(app, tile.physical_tile);
}

// Fills the transport buffer with the batch of 64 tiles that starts at
// position `first` of the package's tile list; returns the bytes used,
// directory area included. Only the device reads the buffer, so zeroing the
// `dirty` bytes the previous batch used leaves all of it zero, as a fill of
// the whole 42 MB would, at a fraction of the cost. The frames are written in
// place, so an image's padding is the buffer's own zeros.
std::expected<std::size_t, DriverError> fill_batch(const vrk_package::Application& app, std::size_t first,
                                                   std::span<std::uint8_t> transport, std::size_t dirty) {
  std::fill_n(transport.begin(), dirty, 0);
  std::size_t cursor = kTransportDirectoryBytes;
  for (std::size_t slot = 0; slot < kBatchTiles; ++slot) {
    const vrk_package::TileImage& tile = app.tiles[first + slot];
    VRK_ASSIGN_OR_RETURN(const auto image, load_image(app, tile));
    const std::size_t image_bytes = std::max<std::size_t>(image.size, kMinimumImageBytes);
    const std::size_t framed = frame_count(image_bytes) * kFrameBytes;
    if (framed > transport.size() - cursor) {
      return std::unexpected(DriverError::Invalid("tile batch exceeds transport"));
    }
    // The transport buffer is far below 4 GiB, so both entries fit.
    write_u32(transport, kTransportDirectoryEntryBytes * slot, static_cast<std::uint32_t>(cursor));
    write_u32(transport, kTransportDirectoryEntryBytes * slot + 4, static_cast<std::uint32_t>(framed / kFrameBytes));
    const std::span<std::uint8_t> frames = transport.subspan(cursor, framed);
    frame_headers(tile.physical_tile, image_bytes, frames);
    for (const vrk_package::ImagePiece& piece : image.pieces) place_image_bytes(frames, piece.offset, piece.bytes);
    cursor += framed;
  }
  return cursor;
}

}  // namespace

std::expected<Loader, DriverError> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  VRK_ASSIGN_OR_RETURN(const auto object, vrk_elf::reader::Object::parse(bootloader_elf));
  VRK_ASSIGN_OR_RETURN(const auto segments, object.loadable_segments());

  std::optional<std::vector<std::uint8_t>> taken;
  for (const auto& segment : segments) {
    if (segment.virtual_address != kBootloaderAddress || segment.memory_size == 0) continue;
    if (taken) return std::unexpected(DriverError::Invalid("multiple bootloader load segments"));
    VRK_ASSIGN_OR_RETURN(taken, object.file_bytes(segment));
  }
  if (!taken) return std::unexpected(DriverError::Invalid("missing bootloader segment"));
  if (taken->size() > kBootloaderLimit) {
    return std::unexpected(DriverError::Invalid("bootloader exceeds descriptor area"));
  }
  // The autoloader's descriptor has no value for an empty image: refuse it
  // before anything is written to the device.
  if (taken->empty()) return std::unexpected(DriverError::Invalid("empty bootloader segment"));
  taken->resize(vrk_base::align_up(taken->size(), kBootloaderBlock), 0);
  return Loader(&device, std::move(*taken));
}

std::expected<void, DriverError> Loader::load(const vrk_package::Application& app, std::uint32_t final_mark) const {
  const Device& device = *device_;
  VRK_TRY(app.validate());
  const std::size_t tile_count = app.tiles.size();
  VRK_INFO(kTarget, "loading application", {"tile_count", tile_count}, {"final_mark", final_mark});
  if (tile_count == 0 || tile_count % kBatchTiles != 0 || tile_count > kMaximumLoaderTiles) {
    return std::unexpected(DriverError::Invalid("tile count is not complete loader batches"));
  }
  VRK_TRY(install_bootloader(tile_count));
  VRK_TRY(device.write_config(kHostAccessRegister, kHostAccessEnable));

  // Declared in creation order, so destroyed in reverse on every way out:
  // the guard restores the registers, then index 0 is detached, then the
  // buffer is unmapped.
  VRK_ASSIGN_OR_RETURN(auto transport, HostBuffer::create(kTransportBytes));
  VRK_ASSIGN_OR_RETURN(const auto attachment,
                       BufferAttachment::create(device, kTransportIndex, transport.data(), transport.size()));
  VRK_ASSIGN_OR_RETURN(const auto guard, ExchangeBufferGuard::create(device));
  VRK_TRY(guard.restore_primary());

  Platform& platform = device.platform();
  std::size_t dirty = 0;  // a new buffer is all zero
  for (std::size_t first = 0, batch = 0; first < tile_count; first += kBatchTiles, ++batch) {
    VRK_ASSIGN_OR_RETURN(const std::size_t used, fill_batch(app, first, transport.bytes_mut(), dirty));
    dirty = used;
    // Every byte of the batch must be in memory before the device is told.
    platform.fence();
    VRK_DEBUG(kTarget, "submitting application tile batch", {"batch", batch}, {"first_tile", first},
              {"transport_bytes", used});
    VRK_TRY(device.set_mark(1));
    VRK_TRY(wait_handshake(device, fmt::format("bootloader batch {}", batch)));
  }

  std::ranges::fill(transport.bytes_mut(), kExecuteSentinelByte);
  platform.fence();
  VRK_TRY(wait_handshake(device, "before execute sentinel"));
  VRK_TRY(device.set_mark(1));
  VRK_TRY(wait_handshake(device, "execute sentinel"));
  // A package without a startup mark of its own ends with the batch count.
  const auto last_mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kBatchTiles);
  VRK_TRY(device.set_mark(last_mark));
  VRK_TRY(wait_handshake(device, "application initial sync"));
  VRK_TRY(guard.restore_all());
  VRK_INFO(kTarget, "application loaded and initial synchronization completed", {"tile_count", tile_count});
  return {};
}

}  // namespace vrk_driver
