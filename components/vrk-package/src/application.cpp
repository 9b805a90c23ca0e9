#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "vrk_base/fatal.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/sha256.hpp"
#include "vrk_base/try.hpp"
#include "vrk_package/application.hpp"
#include "vrk_package/image_layout.hpp"
#include "vrk_parallel/parallel.hpp"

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
  vrk_parallel::for_each(0, blobs.size(), [&](std::size_t i) { digests[i] = vrk_base::sha256(blobs[i]); });
  // Deduplication follows the order of `blobs`, as one call per blob would.
  std::vector<std::uint64_t> indices;
  indices.reserve(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) indices.push_back(insert_blob(*this, digests[i], std::move(blobs[i])));
  return indices;
}

std::vector<std::uint64_t> Application::take_blobs(Application& other) {
  Application* const others[] = {&other};
  return std::move(take_blobs(others).front());
}

std::vector<std::vector<std::uint64_t>> Application::take_blobs(std::span<Application* const> others) {
  // One pass in order decides every index; only the digests are read there.
  // The copies found stored already, by position in `others`, are compared
  // with the stored bytes afterwards.
  std::vector<std::vector<std::uint64_t>> indices(others.size());
  std::vector<std::pair<std::size_t, std::size_t>> repeats;
  for (std::size_t o = 0; o < others.size(); ++o) {
    std::vector<Blob>& taken = others[o]->blobs;
    indices[o].reserve(taken.size());
    for (std::size_t b = 0; b < taken.size(); ++b) {
      const auto [found, inserted] = blob_indices.try_emplace(taken[b].digest, blobs.size());
      if (inserted) {
        blobs.push_back(std::move(taken[b]));
      } else {
        VRK_ASSERT(found->second < blobs.size());
        repeats.emplace_back(o, b);
      }
      indices[o].push_back(found->second);
    }
  }
  vrk_parallel::for_each(0, repeats.size(), [&](std::size_t r) {
    const auto [o, b] = repeats[r];
    // As in insert_blob: only a SHA-256 collision fails here.
    VRK_ASSERT_MSG(blobs[indices[o][b]].bytes == others[o]->blobs[b].bytes, "SHA-256 collision between package blobs");
  });
  // Freeing the copies not taken, millions of small objects at full size,
  // on the workers too.
  vrk_parallel::for_each(0, others.size(), [&](std::size_t o) {
    others[o]->blobs.clear();
    others[o]->blob_indices.clear();
  });
  return indices;
}

std::expected<ImageLayout, PackageError> tile_image_layout(const Application& app, std::uint32_t physical_tile) {
  const auto tile = std::ranges::find(app.tiles, physical_tile, &TileImage::physical_tile);
  if (tile == app.tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  std::uint32_t load_base = tile->segments.front().address;
  for (const Segment& segment : tile->segments) load_base = std::min(load_base, segment.address);

  // 32-bit arithmetic as the package format defines it; a validated package
  // keeps every segment inside the tile-memory window, so nothing wraps there.
  ImageLayout layout;
  for (const Segment& segment : tile->segments) {
    const std::uint32_t end = (segment.address - load_base) + segment.memory_size;
    layout.size = std::max<std::uint64_t>(layout.size, end);
  }

  VRK_TRACE("vrk_package", "reconstructing tile image", {"physical_tile", physical_tile},
            {"load_base", vrk_base::log::display(fmt::format("0x{:x}", load_base))},
            {"image_bytes", layout.size});

  layout.pieces.reserve(tile->segments.size());
  for (const Segment& segment : tile->segments) {
    // Callers validate first; an unvalidated package still must not make us
    // read or write out of bounds.
    const std::uint64_t offset = segment.address - load_base;
    const bool in_blob = segment.blob < app.blobs.size() &&
                         segment.blob_offset <= app.blobs[segment.blob].bytes.size() &&
                         segment.file_size <= app.blobs[segment.blob].bytes.size() - segment.blob_offset;
    if (!in_blob || segment.file_size > segment.memory_size || offset + segment.file_size > layout.size) {
      return std::unexpected(PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
    }
    const std::vector<std::uint8_t>& source = app.blobs[segment.blob].bytes;
    layout.pieces.push_back(ImagePiece{offset, std::span(source).subspan(segment.blob_offset, segment.file_size)});
  }
  return layout;
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(
    std::uint32_t physical_tile) const {
  VRK_ASSIGN_OR_RETURN(const ImageLayout layout, tile_image_layout(*this, physical_tile));
  std::vector<std::uint8_t> image(layout.size, 0);
  for (const ImagePiece& piece : layout.pieces) {
    std::ranges::copy(piece.bytes, image.begin() + static_cast<std::ptrdiff_t>(piece.offset));
  }
  return image;
}

}  // namespace vrk_package
