#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "vrk_base/sha256.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_package/application.hpp"

namespace vrk_package {

namespace {

std::uint64_t insert_blob(Application& app, const Digest& digest, std::vector<std::uint8_t>&& bytes) {
  auto& blobs = app.blobs;
  auto& blob_indices = app.blob_indices;
  if (const auto found = blob_indices.find(digest); found != blob_indices.end()) {
    VRK_ASSERT(found->second < blobs.size());
    // Only a SHA-256 collision gets here with different bytes; storing either
    // copy would silently corrupt the other's users.
    VRK_ASSERT_MSG(blobs[found->second].bytes == bytes, "SHA-256 collision between package blobs");
    return found->second;
  }
  const std::uint64_t index = blobs.size();
  blobs.push_back(Blob{digest, std::move(bytes)});
  blob_indices.emplace(digest, index);
  return index;
}

}  // namespace

std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  return insert_blob(*this, vrk_base::sha256(bytes), std::move(bytes));
}

std::vector<std::uint64_t> Application::add_blobs(std::vector<std::vector<std::uint8_t>> blobs) {
  std::vector<Digest> digests(blobs.size());
  tbb::parallel_for(std::size_t{0}, blobs.size(), [&](std::size_t i) { digests[i] = vrk_base::sha256(blobs[i]); });
  // Deduplication follows the order of `blobs`, as one call per blob would.
  std::vector<std::uint64_t> indices;
  indices.reserve(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) indices.push_back(insert_blob(*this, digests[i], std::move(blobs[i])));
  return indices;
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  std::uint32_t load_base = tile->segments.front().address;
  for (const Segment& segment : tile->segments) load_base = std::min(load_base, segment.address);

  // 32-bit arithmetic as the package format defines it; a validated package
  // keeps every segment inside the tile-memory window, so nothing wraps there.
  std::uint64_t image_bytes = 0;
  for (const Segment& segment : tile->segments) {
    const std::uint32_t end = (segment.address - load_base) + segment.memory_size;
    image_bytes = std::max<std::uint64_t>(image_bytes, end);
  }

  std::vector<std::uint8_t> image(image_bytes, 0);
  VRK_TRACE("vrk_package", "reconstructing tile image", {"physical_tile", physical_tile},
            {"load_base", vrk_base::log::display(fmt::format("0x{:x}", load_base))},
            {"image_bytes", image_bytes});

  for (const Segment& segment : tile->segments) {
    // Callers validate first; an unvalidated package still must not make us
    // read or write out of bounds.
    const std::uint64_t offset = segment.address - load_base;
    const bool in_blob = segment.blob < blobs.size() &&
                         segment.blob_offset <= blobs[segment.blob].bytes.size() &&
                         segment.file_size <= blobs[segment.blob].bytes.size() - segment.blob_offset;
    if (!in_blob || segment.file_size > segment.memory_size || offset + segment.file_size > image.size()) {
      return std::unexpected(PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
    }
    const std::vector<std::uint8_t>& source = blobs[segment.blob].bytes;
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset), segment.file_size,
                image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return image;
}

}  // namespace vrk_package
