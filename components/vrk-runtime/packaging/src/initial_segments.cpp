// The graph's initial tile-memory contents as package segments: one segment
// per run of touching or overlapping initializers of a tile.

#include <fmt/format.h>

#include <algorithm>

#include "support.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

namespace {

constexpr std::uint32_t kInitialSegmentFlags = 3;

}  // namespace

Result<void> append_initial_segments(vrk_package::Application& app, std::vector<vrk_package::Segment>& segments,
                                     const InitialContents& initial, std::uint16_t logical) {
  // The map orders its keys by (tile, address), so tile `logical`'s initializers form one key
  // range running from address 0 to UINT32_MAX.
  const auto first = initial.lower_bound({logical, 0});
  const auto last = initial.upper_bound({logical, UINT32_MAX});

  std::vector<AddressRange> ranges;
  for (auto it = first; it != last; ++it) {
    const std::uint32_t address = it->first.second;
    // The end is summed in 64 bits, so an initializer at 0xFFFFFFF0 with 32 bytes fails here
    // instead of wrapping to a small end.
    const auto end = vrk_base::narrow<std::uint32_t>(std::uint64_t{address} + it->second.size());
    if (!end) return vrk_base::failure("initializer range overflow");
    ranges.emplace_back(address, *end);
  }
  // Touching ranges merge too: one segment per contiguous run.
  ranges = packaging_detail::sort_and_merge(std::move(ranges));

  for (const auto& [start, end] : ranges) {
    std::vector<std::uint8_t> buffer(end - start, 0);
    // `written` separates bytes already set by an earlier initializer from the zero fill.
    // Overlapping initializers may repeat a byte but not change it.
    std::vector<bool> written(buffer.size(), false);
    // Merged runs neither touch nor overlap, so every initializer found from `start` below `end`
    // lies wholly in this run and `offset + i` stays inside the buffer.
    for (auto it = initial.lower_bound({logical, start}); it != last && it->first.second < end; ++it) {
      const std::size_t offset = it->first.second - start;
      const std::vector<std::uint8_t>& bytes = it->second;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (written[offset + i] && buffer[offset + i] != bytes[i])
          return vrk_base::failure(fmt::format("conflicting initializers on tile {}", logical));
        buffer[offset + i] = bytes[i];
        written[offset + i] = true;
      }
    }
    const std::uint32_t size = end - start;
    // The blob holds the whole run, so the segment reads it from offset 0 with a file size equal
    // to its memory size.
    const std::uint64_t blob = app.add_blob(std::move(buffer));
    segments.push_back(vrk_package::Segment{.address = start,
                                            .memory_size = size,
                                            .blob = blob,
                                            .blob_offset = 0,
                                            .file_size = size,
                                            .flags = kInitialSegmentFlags});
  }
  return {};
}

}  // namespace vrk_runtime
