// Package validation: the structural promises that the writer, tile_image and
// the host session rely on, checked in a fixed order so that the first
// failure is the one reported.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vrk_base/checked.hpp"
#include "vrk_package/application.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_package {
namespace {

// Wraps text as an `Invalid` error, ready to return from `validate`.
std::unexpected<PackageError> invalid(std::string text) { return std::unexpected(PackageError::invalid(std::move(text))); }

// What is wrong with the segments of `tile`, if anything: one off the
// tile-memory window or its blob, or two overlapping. `ranges` is scratch.
std::optional<std::string> tile_segment_failure(const TileImage& tile, const std::vector<Blob>& blobs,
                                                std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  // Callers reuse `ranges` across tiles, so the previous tile's ranges must go.
  ranges.clear();
  for (const Segment& segment : tile.segments) {
    // An empty result means the end wrapped: for example, 0xFFFFF000 plus 0x2000 does not fit in
    // 32 bits.
    const auto end = vrk_base::checked_add(segment.address, segment.memory_size);
    if (!end) return "segment address overflow";
    // A segment must lie inside the tile-memory window, must not load more bytes than it occupies,
    // and must name an existing blob.
    bool valid = segment.address >= kTileMemoryBase && *end <= kTileMemoryEnd &&
                 segment.file_size <= segment.memory_size && segment.blob < blobs.size();
    if (valid) {
      // The end is computed in 64 bits, so a 64-bit offset plus a 32-bit size is checked against
      // the blob's length.
      const auto blob_end = vrk_base::checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
      valid = blob_end && *blob_end <= blobs[segment.blob].bytes.size();
    }
    if (!valid) return fmt::format("invalid segment on tile {}", tile.physical_tile);
    // Zero-size segments occupy no memory and cannot overlap, so they are left out of the overlap
    // check.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // Once the ranges are sorted, an overlap must show up between neighbours. For example,
  // 0x100..0x200 and 0x180..0x280 overlap since 0x180 < 0x200, while a range that starts at 0x200
  // only touches the first.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      return fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile.physical_tile,
                         first_start, first_end, second_start, second_end);
    }
  }
  return std::nullopt;
}

}  // namespace

// The checks run in order: tiles present, configuration writes, tile segments and duplicate tiles,
// bindings, the host page table, the startup word, then host calls. The first failure is returned.
std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  std::unordered_set<std::uint32_t> config_offsets;
  for (const DeviceConfigWrite& write : device_config_writes) {
    // An `insert` that finds the offset already present returns false, which marks a duplicate.
    if (write.offset % 4 != 0 || !config_offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }

  // The first repeated tile ends the checks; the segments of the tiles
  // before it are checked on oneTBB's workers, and the first tile in order
  // with a bad segment is reported.
  std::unordered_set<std::uint32_t> seen_tiles;
  // A value of `tiles.size()` means no tile repeats.
  std::size_t first_repeat = tiles.size();
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (!seen_tiles.insert(tiles[t].physical_tile).second) {
      first_repeat = t;
      break;
    }
  }
  using SegmentRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Workers only report whether a tile fails. Its message is then rebuilt, with fresh scratch, for
  // the first failing tile alone.
  const std::size_t first_bad = vrk_parallel::first_failing_index_with<SegmentRanges>(
      first_repeat,
      [&](std::size_t t, SegmentRanges& ranges) { return tile_segment_failure(tiles[t], blobs, ranges).has_value(); });
  // A bad segment on a tile before the first repeat is reported in preference to the duplicate.
  if (first_bad < first_repeat) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    return invalid(*tile_segment_failure(tiles[first_bad], blobs, ranges));
  }
  if (first_repeat < tiles.size()) {
    return invalid(fmt::format("duplicate physical tile {}", tiles[first_repeat].physical_tile));
  }

  // seen_tiles now holds every physical tile of the package.
  std::unordered_set<std::string_view> names;
  for (const std::vector<Binding>* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      // Names must be unique across inputs, outputs and weights together, not just within one
      // list.
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const RegionSlice& slice : binding.slices) {
        // The 64-bit size must fit in 32 bits before it is added to a 32-bit tile address.
        const auto size = vrk_base::narrow<std::uint32_t>(slice.size);
        if (!size) return invalid(fmt::format("binding {} slice is too large", binding.name));
        const auto end = vrk_base::checked_add(slice.tile_address, *size);
        if (!end) return invalid("binding address overflow");
        // A slice must name a tile that the package has and must stay inside the tile-memory
        // window.
        if (!seen_tiles.contains(slice.tile) || slice.tile_address < kTileMemoryBase || *end > kTileMemoryEnd) {
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }

  const HostExchange& exchange = host_exchange;
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  for (const HostPage& page : exchange.pages) page_sizes.emplace(page.index, page.size);
  // `emplace` ignores a repeated index, so a map with fewer entries than the page list means a
  // duplicate index. Every attach entry must name an existing page.
  if (page_sizes.size() < exchange.pages.size() ||
      !std::ranges::all_of(exchange.attach_order, [&](std::uint32_t index) { return page_sizes.contains(index); })) {
    return invalid("invalid host page table");
  }

  if (!exchange.calls.empty()) {
    const auto page = page_sizes.find(exchange.command_page);
    // The 4-byte command word must fit in its page: offset 4092 in a 4096-byte page passes, and
    // 4093 does not.
    const auto word_end = vrk_base::checked_add<std::uint64_t>(exchange.command_offset, 4);
    if (page == page_sizes.end() || !word_end || *word_end > page->second) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    // A call with zero invocations is refused even if its slices are valid.
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    for (const std::vector<HostSlice>* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) return invalid(fmt::format("host call {} references missing page", call.name));
        // Each slice must end within its page, with an overflowing end refused too.
        const auto end = vrk_base::checked_add(slice.page_offset, slice.size);
        if (!end || *end > page->second) return invalid(fmt::format("host call {} exceeds page bounds", call.name));
      }
    }
  }
  return {};
}

}  // namespace vrk_package
