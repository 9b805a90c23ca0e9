// Cuts a tile image into the 1024-byte frames that the secondary bootloader
// reads from the transport buffer.
#include <algorithm>
#include <cstring>

#include "frames.hpp"
#include "vrk_driver/loader.hpp"

namespace vrk_driver {

// Each frame gets the same header layout: word 0 holds its index, word 4 the physical tile and
// word 8 the last-frame flag, and its trailer is filled with 0xFF. `out` must hold at least
// `frame_count(image_bytes) * kFrameBytes` bytes for the subspans to exist.
void frame_headers(std::uint32_t physical_tile, std::size_t image_bytes, std::span<std::uint8_t> out) {
  const std::size_t frames = frame_count(image_bytes);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::span<std::uint8_t> frame = out.subspan(i * kFrameBytes, kFrameBytes);
    write_u32(frame, 0, static_cast<std::uint32_t>(i));
    write_u32(frame, 4, physical_tile);
    // Only the final frame is flagged: with three frames, index 2 gets kLastFrameFlag and indices
    // 0 and 1 get 0.
    write_u32(frame, 8, i + 1 == frames ? kLastFrameFlag : 0);
    std::memset(frame.data() + kFrameBytes - kFrameTrailerBytes, 0xFF, kFrameTrailerBytes);
  }
}

// Image offset `offset` lives in frame `offset / kFrameDataBytes`, `within` bytes past that
// frame's header, and each piece stops at the end of that frame's data area. For example, offset
// kFrameDataBytes + 5 lands at kFrameBytes + kFrameHeaderBytes + 5.
void place_image_bytes(std::span<std::uint8_t> out, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t within = offset % kFrameDataBytes;
    const std::size_t piece = std::min(bytes.size(), kFrameDataBytes - within);
    const std::size_t at = static_cast<std::size_t>(offset / kFrameDataBytes) * kFrameBytes + kFrameHeaderBytes + within;
    std::memcpy(out.subspan(at, piece).data(), bytes.data(), piece);
    bytes = bytes.subspan(piece);
    offset += piece;
  }
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::Invalid("cannot frame empty tile image"));
  // The zero-filled vector supplies the padding after the image in the last frame.
  std::vector<std::uint8_t> out(frame_count(image.size()) * kFrameBytes, 0);
  frame_headers(physical_tile, image.size(), out);
  place_image_bytes(out, 0, image);
  return out;
}

}  // namespace vrk_driver
