// Decoding a run's cycle samples into the profile report, one tile layout
// at a time.

#include "vrk_base/checked.hpp"
#include "vrk_runtime/profile/layout.hpp"

namespace vrk_runtime {
namespace {

std::uint32_t le_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
         std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

// Bytes of a tile's samples: steps + 1 boundary words, or a pair per step.
std::optional<std::size_t> sample_bytes(const ProfileTileLayout& tile) {
  const std::size_t steps = tile.steps.size();
  if (!tile.boundary_samples) return vrk_base::checked_mul(steps, std::size_t{8});
  const auto words = vrk_base::checked_add(steps, std::size_t{1});
  if (!words) return std::nullopt;
  return vrk_base::checked_mul(*words, std::size_t{4});
}

}  // namespace

Result<vrk_package::ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                                         std::uint64_t clock_hz) const {
  if (output_offset > output.size()) return std::unexpected(vrk_base::Error("profile output offset exceeds host result"));
  const auto profile = output.subspan(output_offset);
  vrk_package::ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (const ProfileTileLayout& layout : tiles) {
    const auto size = sample_bytes(layout);
    if (!size) return std::unexpected(vrk_base::Error("profile sample size overflow"));
    const auto end = vrk_base::checked_add(layout.file_offset, *size);
    if (!end || *end > profile.size()) {
      return std::unexpected(vrk_base::Error("profile tile range exceeds host result"));
    }
    const auto bytes = profile.subspan(layout.file_offset, *size);
    // Boundary form: step i from word i to word i + 1; pair form: from word 2i to 2i + 1.
    const std::size_t stride = layout.boundary_samples ? 4 : 8;
    vrk_package::TileProfile tile;
    tile.physical_tile = layout.physical_tile;
    tile.samples.reserve(layout.steps.size());
    for (std::size_t i = 0; i < layout.steps.size(); ++i) {
      tile.samples.push_back(
          vrk_package::CycleSample{layout.steps[i], le_word(bytes, stride * i), le_word(bytes, stride * i + 4)});
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace vrk_runtime
