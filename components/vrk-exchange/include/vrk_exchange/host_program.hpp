#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vrk_exchange/error.hpp"
#include "vrk_exchange/host_packet.hpp"

namespace vrk_exchange {

// A host exchange tile program and the words it sends, which the caller
// stores from the program's packet address on.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;
  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// The request tile's program: sends the two-word bitmap that marks the target.
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                                           std::uint32_t packet_address);

// The target's program for a host-to-tile transfer: sends the read headers.
std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                                                     std::uint32_t tile_address,
                                                                                     std::uint32_t host_offset,
                                                                                     std::uint32_t bytes,
                                                                                     std::uint32_t packet_address);

// The target's program for a tile-to-host transfer: sends each header with
// its payload, then a closing zero-byte read of `command_address`.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address, std::uint32_t command_address);

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address, std::uint32_t close_address);

// Sets the tile's host multiplexer around the operation and opens it with
// `entry_sync`. The operation must end with the return word.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t physical_tile,
                                                                             std::span<const std::uint32_t> operation,
                                                                             std::uint32_t entry_sync);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// A target that is its own request tile: the request send goes in after the
// target program's first two words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation, std::uint32_t xreq_packet_address);

}  // namespace vrk_exchange
