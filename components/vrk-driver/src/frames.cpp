// Cuts a tile image into the 1024-byte frames that the secondary bootloader
// reads from the transport buffer.
#include <algorithm>
#include <cstring>

#include "frames.hpp"
#include "vrk_driver/loader.hpp"

namespace vrk_driver {

void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::size_t covered_bytes,
                     std::span<std::uint8_t> out) {
  const std::size_t frames = frame_count(covered_bytes);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::span<std::uint8_t> frame = out.subspan(i * kFrameBytes, kFrameBytes);
    write_u32(frame, 0, static_cast<std::uint32_t>(i));
    write_u32(frame, 4, physical_tile);
    write_u32(frame, 8, i + 1 == frames ? kLastFrameFlag : 0);
    const std::size_t begin = i * kFrameDataBytes;
    if (begin < image.size()) {
      const std::size_t end = std::min(begin + kFrameDataBytes, image.size());
      std::memcpy(frame.data() + kFrameHeaderBytes, image.data() + begin, end - begin);
    }
    std::memset(frame.data() + kFrameBytes - kFrameTrailerBytes, 0xFF, kFrameTrailerBytes);
  }
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::Invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> out(frame_count(image.size()) * kFrameBytes, 0);
  frame_tile_into(physical_tile, image, image.size(), out);
  return out;
}

}  // namespace vrk_driver
