// The fabric's timing as a tile sees it (when a send's data reach another
// tile's multiplexer) and the host exchange's packet headers and request
// bitmaps.
#include <cstdlib>
#include <optional>

#include "vrk_base/tile_memory.hpp"
#include "vrk_sim/device_words.hpp"

namespace vrk_sim {
namespace {

// Columns 8..15 of a half mirror columns 7..0.
std::int32_t mirrored_column(std::int32_t raw) { return raw > 7 ? raw ^ 15 : raw; }

// Signed column distance from the source's exchange multiplexer to the
// destination, plus the lane cost at the destination.
std::int32_t displacement(std::int32_t source, std::int32_t destination) {
  const std::int32_t source_raw = (source >> 2) & 15;
  const std::int32_t destination_raw = (destination >> 2) & 15;
  const std::int32_t source_mux = mirrored_column(source_raw) + ((source_raw >> 3) ^ (source & 1));
  const std::int32_t columns = 6 * (mirrored_column(destination_raw) - source_mux);
  const std::int32_t lane = destination & 3;
  const std::int32_t half = destination_raw >> 3;
  if (lane <= 1) return columns + (half == lane ? 1 : 5);
  return columns + (half == (destination & 1) ? 2 : 4);
}

}  // namespace

std::int32_t fabric_mux_cycles(std::uint32_t source_tile, std::uint32_t destination_tile) {
  const auto source = static_cast<std::int32_t>(source_tile);
  const auto destination = static_cast<std::int32_t>(destination_tile);
  const std::int32_t source_raw = (source >> 2) & 15;
  const std::int32_t destination_raw = (destination >> 2) & 15;
  const std::int32_t source_low = (source >> 2) & 7;
  // Edge distance of each end: four cycles per mirrored column.
  const std::int32_t source_edge = 4 * mirrored_column(source_raw);
  const std::int32_t destination_edge = 4 * mirrored_column(destination_raw);
  // Reaching the spine: 8 more for a source in the upper region (bit 5),
  // from column 3 down to the destination's raw column.
  const std::int32_t crossing = 8 * ((source >> 5) & 1) + 3 - destination_raw;
  const bool same_region = ((source >> 5) & 1) == ((destination >> 5) & 1);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  // Two cycles per group of 64 tiles, signed: source group minus destination group.
  const std::int32_t groups = 2 * (((source >> 6) & 31) - ((destination >> 6) & 31));
  // The model's constant part: 34 cycles below the sum of the terms above.
  return crossing + source_edge + turn - destination_edge + groups + std::abs(displacement(source, destination)) - 34;
}

std::uint8_t fabric_direction(std::uint32_t source, std::uint32_t destination) {
  return displacement(static_cast<std::int32_t>(source), static_cast<std::int32_t>(destination)) <= 0 ? 2 : 1;
}

std::optional<std::uint16_t> card_logical_tile(std::uint32_t physical) {
  // 23 rows of 64 tiles. Tile bit 1 is the pair's member; the other column
  // bits name one of 32 column blocks, which the numbering walks in pairs of
  // 23, down even blocks and up odd ones.
  constexpr std::uint32_t kRows = 23;
  if (physical >= 64 * kRows) return std::nullopt;
  const std::uint32_t row = physical / 64;
  const std::uint32_t column = physical % 64;
  const std::uint32_t member = (column >> 1) & 1u;
  const std::uint32_t block = 2 * (column >> 2) + (column & 1u);
  const std::uint32_t step = (block & 1u) != 0 ? kRows - 1 - row : row;
  return static_cast<std::uint16_t>(2 * (kRows * block + step) + member);
}

std::optional<HostHeader> decode_host_header(std::uint32_t word0, std::uint32_t word1) {
  HostHeader h;
  const std::uint32_t cls = word0 >> 26;
  h.tile = static_cast<std::uint16_t>((word0 >> 15) & 0x7FFu);
  if ((word1 >> 31) != (h.tile & 1u)) return std::nullopt;
  const std::uint32_t field = word1 & 0x7FFFFFFFu;
  bool long_packet = false;
  switch (cls) {
    case 0x33:  // 110011 short, last
    case 0x30:  // 110000 short, more to come
    case 0x3B:  // 111011 long, last
    case 0x38:  // 111000 long, more to come
      h.kind = HostHeader::Kind::HostToTile;
      h.last = (cls & 3u) == 3u;
      long_packet = (cls & 8u) != 0;
      if ((word0 & 0x7E00u) != 0x200u) return std::nullopt;  // bits 14..10 clear, bit 9 set
      h.tile_address = vrk_base::kExchangeWindowBase + 32u * (word0 & 0x1FFu);
      break;
    case 0x20:  // 100000 short
    case 0x28:  // 101000 long
      h.kind = HostHeader::Kind::TileToHost;
      long_packet = cls == 0x28;
      if ((word0 & 0x7FFFu) != 0) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  const std::uint32_t length = field & 0xFu;
  if (long_packet) {
    h.host_offset = (field >> 4) * 64u;
    h.bytes = length == 0 ? 1024u : length * 64u;
  } else {
    h.host_offset = (field >> 4) * 4u;
    h.bytes = length * 4u;
    // Only the zero-byte read (a host-to-tile short header with no offset) moves nothing.
    if (h.bytes == 0 && (h.kind != HostHeader::Kind::HostToTile || h.host_offset != 0)) return std::nullopt;
  }
  return h;
}

std::vector<std::uint16_t> requested_targets(std::uint16_t request_tile, std::uint32_t word0, std::uint32_t word1) {
  // Bit index i asks for the target in group i / 2 whose bit 1 is i mod 2,
  // sharing the request tile's bits 0 and 2..5. Indices 0..23 live in word 0,
  // 24..55 in word 1.
  std::vector<std::uint16_t> targets;
  for (std::uint32_t i = 0; i < 56; ++i) {
    const bool set = i < 24 ? ((word0 >> i) & 1u) != 0 : ((word1 >> (i - 24)) & 1u) != 0;
    if (!set) continue;
    targets.push_back(static_cast<std::uint16_t>((request_tile & 0x3Du) | ((i & 1u) << 1) | ((i >> 1) << 6)));
  }
  return targets;
}

}  // namespace vrk_sim
