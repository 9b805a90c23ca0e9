// Cuts a tile image into the 1024-byte frames that the secondary bootloader
// reads from the transport buffer.
#include <algorithm>
#include <cstring>

#include "vrk_driver/loader.hpp"

namespace vrk_driver {

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::Invalid("cannot frame empty tile image"));
  const std::size_t frames = (image.size() + kFrameDataBytes - 1) / kFrameDataBytes;
  std::vector<std::uint8_t> out(frames * kFrameBytes, 0);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::span<std::uint8_t> frame = std::span(out).subspan(i * kFrameBytes, kFrameBytes);
    write_u32(frame, 0, static_cast<std::uint32_t>(i));
    write_u32(frame, 4, physical_tile);
    write_u32(frame, 8, i + 1 == frames ? kLastFrameFlag : 0);
    const std::size_t begin = i * kFrameDataBytes;
    const std::size_t end = std::min(begin + kFrameDataBytes, image.size());
    std::memcpy(frame.data() + kFrameHeaderBytes, image.data() + begin, end - begin);
    std::memset(frame.data() + kFrameBytes - kFrameTrailerBytes, 0xFF, kFrameTrailerBytes);
  }
  return out;
}

}  // namespace vrk_driver
