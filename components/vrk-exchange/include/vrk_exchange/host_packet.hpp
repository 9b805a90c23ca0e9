#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_exchange/error.hpp"

namespace vrk_exchange {

// Host exchange window of a tile: host-to-tile packets land here, addressed
// in 32-byte units.
inline constexpr std::uint32_t kHostWindowBase = vrk_base::kExchangeWindowBase;
inline constexpr std::uint32_t kHostWindowEnd = vrk_base::kHostWindowLimit;  // exclusive

// Short: 4 to 60 bytes in 4-byte units; Long: 64 to 1024 bytes in 64-byte units.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

// The two words a tile sends to announce one packet.
struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

// One packet of a host transfer.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;
  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// The request tile and the target tile of a host transfer.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;
  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

// Physical tiles on the host exchange are at most 4095.
std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);

std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile);

// The host multiplexer value of a tile, 1536 to 1597 on the K710.
std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile);

std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes);

// Header word1's host offset and length field; bit 31 stays free.
std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                                 HostPacketSize size);

constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) noexcept {
  return (static_cast<std::uint32_t>(physical_tile >> 1) << 16) | (static_cast<std::uint32_t>(physical_tile & 1u) << 15);
}
constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) noexcept {
  return static_cast<std::uint32_t>(physical_tile & 1u) << 31;
}

// A read of host memory into the tile's host exchange window. The whole
// packet must lie inside the window.
std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset, std::uint32_t bytes);

// A write of tile data to host memory.
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset, std::uint32_t bytes);

// A read that moves no data; it names a window address but no host range.
std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(std::uint16_t physical_tile,
                                                                     std::uint32_t dummy_tile_address);

using HostHeaderFunction = std::function<std::expected<HostPacketHeader, ExchangeError>(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes)>;

// Cuts a transfer into packets that never cross a 4096-byte host boundary.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(std::uint32_t tile_address,
                                                                                std::uint32_t host_offset,
                                                                                std::uint32_t bytes,
                                                                                std::uint32_t long_max_bytes,
                                                                                const HostHeaderFunction& header);

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes);

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t physical_tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_offset,
                                                                               std::uint32_t bytes);

}  // namespace vrk_exchange
