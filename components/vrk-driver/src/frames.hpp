#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vrk_driver/loader.hpp"

namespace vrk_driver {

// The number of frames that carry `covered_bytes` image bytes.
constexpr std::size_t frame_count(std::size_t covered_bytes) noexcept {
  return (covered_bytes + kFrameDataBytes - 1) / kFrameDataBytes;
}

// Writes the frames of `image`, padded to `covered_bytes` (at least its
// size), into the first `frame_count(covered_bytes)` frames of `out`. The
// padding is never written: `out` must hold zero there already, which lets
// the loader frame straight into its zeroed transport buffer.
void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image, std::size_t covered_bytes,
                     std::span<std::uint8_t> out);

}  // namespace vrk_driver
