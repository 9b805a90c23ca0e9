#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vrk_driver/loader.hpp"

namespace vrk_driver {

// The number of frames that carry `image_bytes` image bytes.
constexpr std::size_t frame_count(std::size_t image_bytes) noexcept {
  return (image_bytes + kFrameDataBytes - 1) / kFrameDataBytes;
}

// Writes the headers and trailers of the `frame_count(image_bytes)` frames
// at the start of `out` and leaves their image bytes as they are: the loader
// frames straight into its zeroed transport buffer, where every image byte
// not placed afterwards is already the zero it must be.
void frame_headers(std::uint32_t physical_tile, std::size_t image_bytes, std::span<std::uint8_t> out);

// Copies `bytes` to image offset `offset` of the frames at the start of
// `out`, across frame boundaries.
void place_image_bytes(std::span<std::uint8_t> out, std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace vrk_driver
