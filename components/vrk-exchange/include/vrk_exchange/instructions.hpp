#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vrk_exchange/error.hpp"

namespace vrk_exchange {

// Fixed words.
inline constexpr std::uint32_t kReturnWord = 0x43A00000;        // br m10: ends every program built here
inline constexpr std::uint32_t kExchangeSync = 0x41800003;      // opens every exchange row and plan program
inline constexpr std::uint32_t kHostOperationSync = 0x41800007;  // opens a host target op, closes every host op
inline constexpr std::uint32_t kHostRequestSync = 0x4180000F;    // opens a request or combined host op
inline constexpr std::uint32_t kHostClosingSync = 0x41800000;    // closes host target programs before the return

// Validating encoders: every operand is checked, and an operand out of range
// gives `Schedule` with the encoder's reason.
std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg);
// Argument order differs from bit order: the source register sits above the destination.
std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                                   std::int32_t immediate);
std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address);
std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address);
std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset);
std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset);
std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word);

// Raw encoders: fields are masked where the format says so; otherwise the
// caller keeps the operands in range.
constexpr std::uint32_t br_m(std::uint8_t reg) noexcept { return 0x43000000u | (std::uint32_t{reg} << 20); }
constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) noexcept {
  return 0x19000000u | (std::uint32_t{reg} << 20) | immediate;
}
// put special <- m8
constexpr std::uint32_t put_special_from_m8(std::uint8_t special) noexcept { return 0x43808000u | special; }
constexpr std::uint32_t sans(std::uint8_t selector) noexcept { return 0x40C00000u | selector; }
// Waits cycles + 1 cycles (low 19 bits taken).
constexpr std::uint32_t delay(std::uint32_t cycles) noexcept { return 0x40A00000u | (cycles & 0x7FFFFu); }
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x60000000u | ((a & 0x7Fu) << 19) | ((b & 1u) << 18) | (c & 0x3FFFFu);
}
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x64000000u | ((a & 0xFFFu) << 14) | ((b & 1u) << 13) | (c & 0x1FFFu);
}
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) noexcept {
  return 0x70000000u | ((count_minus_one & 0x3Fu) << 21) | (((count_minus_one >> 6) & 0x3Fu) << 14) |
         ((base_word & 0x7FFu) << 3) | (direction & 7u);
}

// Cycles the word takes in the exchange timing model; 0 for untimed words.
std::uint32_t instruction_advance(std::uint32_t word) noexcept;

// Rewrites the wait of a delay, delay_pic or delay_xpic word so that it takes
// exactly `advance` cycles. The word changes only on success.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

// Sum of the words' cycle costs.
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words);

}  // namespace vrk_exchange
