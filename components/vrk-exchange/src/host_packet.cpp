/*
 * Builds the two-word headers of packets that move data between a tile and host memory, and splits
 * a transfer into chunks that each fit one packet. `host_packet_size` sorts a host offset and byte
 * count into the short or long form, `host_address_length` packs them into word 1, and each header
 * function ORs the routing words for the tile with a class constant. `plan_host_transfer` walks
 * host offset and tile address forward together, calling a header function per chunk. Every
 * failure is the one `HostPacket` error, whatever check failed.
 */
#include "vrk_exchange/host_packet.hpp"

#include <algorithm>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"

namespace vrk_exchange {

namespace {

std::unexpected<ExchangeError> host_packet() { return std::unexpected(ExchangeError::HostPacket()); }

constexpr std::uint32_t kMaxHostTile = 4095;
// A chunk never runs past a 4096-byte boundary of the host offset.
constexpr std::uint32_t kHostPage = 4096;

// A window address a host-to-tile header can name: inside the window, in
// 32-byte units.
bool is_window_address(std::uint32_t tile_address) {
  return tile_address >= kHostWindowBase && tile_address % 32 == 0 && tile_address < kHostWindowEnd;
}

// The window index counts 32-byte units from the window base: base + 64 gives 2.
std::uint32_t window_index(std::uint32_t tile_address) { return (tile_address - kHostWindowBase) / 32; }

}  // namespace

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > kMaxHostTile) return host_packet();
  return {};
}

std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  VRK_TRY(validate_host_tile(target_physical_tile));
  // Masking with 0x3D keeps bits 0 and 2 to 5 and clears bit 1 and everything above bit 5: tile 70
  // (binary 1000110) gives 4.
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & 0x3Du), target_physical_tile};
}

std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  VRK_TRY(validate_host_tile(physical_tile));
  // Applies the same mask as host_hierarchy, then adds 1536; the results run from 1536 to 1597,
  // and tile 70 gives 1540.
  return (physical_tile & 0x3Du) + 1536u;
}

std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) {
  if (bytes >= 4 && bytes <= 60 && host_offset % 4 == 0 && bytes % 4 == 0) return HostPacketSize::Short;
  // Sizes of 4 to 60 bytes take the short form and 64 to 1024 the long; anything else fails, for
  // example 64 bytes at host offset 4, which is too large for short and misaligned for long.
  if (bytes >= 64 && bytes <= 1024 && host_offset % 64 == 0 && bytes % 64 == 0) return HostPacketSize::Long;
  return host_packet();
}

std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                                 HostPacketSize size) {
  const unsigned shift = size == HostPacketSize::Short ? 2 : 6;
  // Offset and length are counted in 4-byte units for short packets and 64-byte units for long;
  // the length sits in the low 4 bits, so a long 1024 (16 units) is encoded as 0. Short, offset 8,
  // 12 bytes: (2 << 4) | 3 = 35; long, offset 128, 1024 bytes: (2 << 4) | 0 = 32.
  const std::uint64_t length = (size == HostPacketSize::Long && bytes == 1024) ? 0 : (bytes >> shift);
  const std::uint64_t field = (std::uint64_t{host_offset >> shift} << 4) | length;
  // Only short packets can reach this limit, once host_offset is at least 2^29; a long packet's
  // offset shifted by 6 stays below it.
  if (field >= (std::uint64_t{1} << 31)) return host_packet();
  return static_cast<std::uint32_t>(field);
}

std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset, std::uint32_t bytes) {
  VRK_TRY(validate_host_tile(physical_tile));
  if (!is_window_address(tile_address)) return host_packet();
  // The packet's data land from tile_address on; none may fall past the window.
  if (std::uint64_t{tile_address} + bytes > kHostWindowEnd) return host_packet();
  VRK_ASSIGN_OR_RETURN(const auto size, host_packet_size(host_offset, bytes));
  VRK_ASSIGN_OR_RETURN(const auto field, host_address_length(host_offset, bytes, size));
  // The two constants select the short or long host-to-tile class; word 0 also carries the route
  // and window index, word 1 the route and the packed offset and length.
  const std::uint32_t cls = size == HostPacketSize::Short ? 0xCC000200u : 0xEC000200u;
  return HostPacketHeader{cls | host_route_word0(physical_tile) | window_index(tile_address),
                          host_route_word1(physical_tile) | field};
}

std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset, std::uint32_t bytes) {
  VRK_TRY(validate_host_tile(physical_tile));
  VRK_ASSIGN_OR_RETURN(const auto size, host_packet_size(host_offset, bytes));
  VRK_ASSIGN_OR_RETURN(const auto field, host_address_length(host_offset, bytes, size));
  // A tile-to-host header names no tile address, so word 0 holds just the class and route.
  const std::uint32_t cls = size == HostPacketSize::Short ? 0x80000000u : 0xA0000000u;
  return HostPacketHeader{cls | host_route_word0(physical_tile), host_route_word1(physical_tile) | field};
}

std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(std::uint16_t physical_tile,
                                                                     std::uint32_t dummy_tile_address) {
  VRK_TRY(validate_host_tile(physical_tile));
  if (!is_window_address(dummy_tile_address)) return host_packet();
  // Uses the short host-to-tile class but leaves the offset and length field of word 1 at zero.
  return HostPacketHeader{0xCC000200u | host_route_word0(physical_tile) | window_index(dummy_tile_address),
                          host_route_word1(physical_tile)};
}

// Offset 0, 2000 bytes, long limit 1024 gives chunks of 1024, 960 and 16; offset 4064, 100 bytes
// gives 32 up to the page boundary, then 64 and 4. An offset of 4 mod 32 stays misaligned: offset
// 4 with 200 bytes gives six 32-byte chunks and then 8.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(std::uint32_t tile_address,
                                                                                std::uint32_t host_offset,
                                                                                std::uint32_t bytes,
                                                                                std::uint32_t long_max_bytes,
                                                                                const HostHeaderFunction& header) {
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  while (remaining > 0) {
    const std::uint32_t room = kHostPage - host_offset % kHostPage;
    std::uint32_t chunk = std::min(remaining, room);
    if (host_offset % 64 != 0 || chunk < 64) {
      // Short packets until the host offset reaches a 64-byte boundary.
      if (chunk > 60) chunk = 32;
    } else {
      chunk = std::min(chunk, long_max_bytes) & ~std::uint32_t{63};
    }
    // Only a long limit below 64 makes the rounding down give zero.
    if (chunk == 0) return host_packet();  // a long limit below 64 bytes would never progress
    VRK_ASSIGN_OR_RETURN(const auto packet, header(tile_address, host_offset, chunk));
    chunks.push_back(HostTransferChunk{tile_address, host_offset, chunk, packet});
    const auto next_tile = vrk_base::checked_add(tile_address, chunk);
    const auto next_host = vrk_base::checked_add(host_offset, chunk);
    // A step that would wrap either address fails the whole transfer, and no chunks are returned.
    if (!next_tile || !next_host) return host_packet();
    tile_address = *next_tile;
    host_offset = *next_host;
    remaining -= chunk;
  }
  return chunks;
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || host_offset % 4 != 0 || tile_address % 32 != 0) return host_packet();
  // Each chunk's header also checks that its tile address and length stay inside the window.
  return plan_host_transfer(tile_address, host_offset, bytes, 1024,
                            [physical_tile](std::uint32_t address, std::uint32_t offset, std::uint32_t count) {
                              return host_to_tile_packet(physical_tile, address, offset, count);
                            });
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) return host_packet();
  // One send moves at most 64 words.
  return plan_host_transfer(tile_address, host_offset, bytes, 256,
                            [physical_tile](std::uint32_t, std::uint32_t offset, std::uint32_t count) {
                              // The tile address is ignored here because the header has no field
                              // for it; it still advances in each chunk record.
                              return tile_to_host_packet(physical_tile, offset, count);
                            });
}

}  // namespace vrk_exchange
