#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "vrk_exchange/error.hpp"
#include "vrk_exchange/topology.hpp"

namespace vrk_exchange {

// Timing model of the fabric, on physical tile numbers.

// Signed distance the route travels between the two tiles' columns.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept;
// Send direction: 2 when the route displacement is not positive, else 1.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;
// Cycles from the sender's send to the data at the receiver's multiplexer;
// may be negative.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;
// A transfer moves 1 to kMaxExchangeCount words.
std::expected<void, ExchangeError> validate_count(std::uint32_t count);

// Delays a whole row by `cycles`. The row changes only on success.
std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles);

// Sets the source address of the row's first send. Word addresses must fit
// the send's 18-bit field (byte addresses below 0x100000).
std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address);

// Sets the receive buffer (in the exchange window 0x50000..=0x57FFC) of the
// row's first delay_pic.
std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Turns a pending point-to-point receiver into an executable row that waits
// for the given sending tile.
std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

// Clears the source address of the first send word in place; gives back its
// index and its value before clearing, or nothing when there is no send.
std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(std::span<std::uint32_t> row);
// Whether the row has a send word, that is whether normalizing would touch it.
bool has_sender_instruction(std::span<const std::uint32_t> row);

}  // namespace vrk_exchange
