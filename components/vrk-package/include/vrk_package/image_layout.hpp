#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_package/error.hpp"

namespace vrk_package {

// The file bytes of one segment and where they lie in its tile's image.
struct ImagePiece {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// A tile image without its bytes: its length and the pieces that are not
// zero, in segment order (a later piece overwrites an earlier one where they
// overlap). The spans point into the package's blobs.
struct ImageLayout {
  std::uint64_t size = 0;
  std::vector<ImagePiece> pieces;
};

// The layout of `Application::tile_image(physical_tile)`, with the same
// checks and errors, for callers that place the bytes themselves.
std::expected<ImageLayout, PackageError> tile_image_layout(const Application& app, std::uint32_t physical_tile);

}  // namespace vrk_package
