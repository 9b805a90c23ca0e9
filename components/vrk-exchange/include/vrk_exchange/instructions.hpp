#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vrk_base/checked.hpp"
#include "vrk_exchange/error.hpp"

namespace vrk_exchange {

// Fixed words.
inline constexpr std::uint32_t kReturnWord = 0x43A00000;         // br m10: ends every program built here
inline constexpr std::uint32_t kExchangeSync = 0x41800003;       // opens every exchange row and plan program
inline constexpr std::uint32_t kHostOperationSync = 0x41800007;  // opens a host target op, closes every host op
inline constexpr std::uint32_t kHostRequestSync = 0x4180000F;    // opens a request or combined host op
inline constexpr std::uint32_t kHostClosingSync = 0x41800000;    // closes host target programs before the return

// Validating encoders: every operand is checked, and an operand out of range
// gives `Schedule` with the encoder's reason. The single-word ones are
// defined below, inline, over the raw encoders and their operand checks.
inline std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
inline std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
inline std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg);
// Argument order differs from bit order: the source register sits above the destination.
inline std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                                          std::int32_t immediate);
inline std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                          std::uint32_t target_address);
inline std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                           std::uint32_t target_address);
inline std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                                           std::uint8_t delta,
                                                                           std::uint16_t word_offset);
inline std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                           std::uint8_t delta,
                                                                           std::uint16_t word_offset);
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

// Whether `word` is a send of data from the tile's memory, as encode_send
// makes it: the word that tells a sending row from one that only receives.
constexpr bool is_send(std::uint32_t word) noexcept { return (word & 0xF8000000u) == 0x78000000u; }

constexpr std::uint32_t put_special_m(std::uint8_t special, std::uint8_t reg) noexcept {
  return 0x43008000u | (std::uint32_t{reg} << 20) | special;
}
constexpr std::uint32_t add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                        std::int32_t immediate) noexcept {
  return 0x22000000u | (std::uint32_t{source} << 20) | (std::uint32_t{destination} << 16) |
         (static_cast<std::uint32_t>(immediate) & 0xFFFFu);
}
constexpr std::uint32_t brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) noexcept {
  return 0x13000000u | (std::uint32_t{reg} << 20) | (target_address >> 2);
}
constexpr std::uint32_t call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) noexcept {
  return 0x18000000u | (std::uint32_t{return_register} << 20) | (target_address >> 2);
}
constexpr std::uint32_t ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                         std::uint16_t word_offset) noexcept {
  return 0x01000000u | (std::uint32_t{base} << 20) | (std::uint32_t{destination} << 16) | (std::uint32_t{delta} << 12) |
         word_offset;
}
constexpr std::uint32_t st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                                         std::uint16_t word_offset) noexcept {
  return 0x4F000000u | (std::uint32_t{base} << 20) | (std::uint32_t{source} << 16) | (std::uint32_t{delta} << 12) |
         word_offset;
}

// The operand checks of the validating encoders: true when the encoder gives
// the raw encoder's word. A caller that encodes millions of words tests these
// and builds the raw word, and calls the validating encoder only for its error.
constexpr bool is_register(std::uint8_t reg) noexcept { return reg <= 15; }
constexpr bool is_branch_target(std::uint32_t target_address) noexcept {
  return target_address % 4 == 0 && target_address < 0x200000u;
}
constexpr bool encodable_setzi_m(std::uint8_t reg, std::uint32_t immediate) noexcept {
  return is_register(reg) && immediate < 0x100000u;
}
constexpr bool encodable_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                         std::int32_t immediate) noexcept {
  return immediate >= -32768 && immediate <= 32767 && is_register(destination) && is_register(source);
}
constexpr bool encodable_branch(std::uint8_t reg, std::uint32_t target_address) noexcept {
  return is_register(reg) && is_branch_target(target_address);
}
constexpr bool encodable_memory_access(std::uint8_t reg, std::uint8_t base, std::uint8_t delta,
                                       std::uint16_t word_offset) noexcept {
  return is_register(reg) && is_register(base) && is_register(delta) && word_offset < 4096;
}

namespace detail {

inline std::unexpected<ExchangeError> fail_instruction(ScheduleReason reason) {
  return std::unexpected(ExchangeError::Schedule(reason));
}

}  // namespace detail

inline std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (!is_register(reg)) return detail::fail_instruction(ScheduleReason::BranchRegister);
  return br_m(reg);
}

inline std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (!encodable_setzi_m(reg, immediate)) return detail::fail_instruction(ScheduleReason::SetziOperand);
  return setzi_m(reg, immediate);
}

inline std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!is_register(reg)) return detail::fail_instruction(ScheduleReason::PutSourceRegister);
  return put_special_m(special, reg);
}

inline std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                                          std::int32_t immediate) {
  if (immediate < -32768 || immediate > 32767) return detail::fail_instruction(ScheduleReason::AddImmediateOperand);
  if (!is_register(destination) || !is_register(source))
    return detail::fail_instruction(ScheduleReason::AddRegisterOperand);
  return add_m_immediate(destination, source, immediate);
}

inline std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                          std::uint32_t target_address) {
  if (!encodable_branch(reg, target_address)) return detail::fail_instruction(ScheduleReason::BrzOperand);
  return brz_m_immediate(reg, target_address);
}

inline std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                           std::uint32_t target_address) {
  if (!encodable_branch(return_register, target_address)) return detail::fail_instruction(ScheduleReason::CallOperand);
  return call_m_immediate(return_register, target_address);
}

inline std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                                           std::uint8_t delta,
                                                                           std::uint16_t word_offset) {
  if (!encodable_memory_access(destination, base, delta, word_offset))
    return detail::fail_instruction(ScheduleReason::Ld32Operand);
  return ld32_m_immediate(destination, base, delta, word_offset);
}

inline std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                           std::uint8_t delta,
                                                                           std::uint16_t word_offset) {
  if (!encodable_memory_access(source, base, delta, word_offset))
    return detail::fail_instruction(ScheduleReason::St32Operand);
  return st32_m_immediate(source, base, delta, word_offset);
}

// The exchange timing model. Defined here, as the encoders are: exchange
// lowering times every row it schedules, and a result the caller receives
// in registers is not stored and read back.

// Cycles the word takes in the exchange timing model; 0 for untimed words.
constexpr std::uint32_t instruction_advance(std::uint32_t word) noexcept {
  if ((word & 0xFFF80000u) == 0x40A00000u) return (word & 0x7FFFFu) + 1;
  if ((word & 0xFC000000u) == 0x60000000u) return ((word >> 19) & 0x7Fu) + 1;
  if ((word & 0xFC000000u) == 0x64000000u) return ((word >> 14) & 0xFFFu) + 1;
  if ((word & 0xF8000000u) == 0x70000000u) return (((word >> 21) & 0x3Fu) | (((word >> 14) & 0x3Fu) << 6)) + 1;
  if (is_send(word)) return ((word >> 21) & 0x3Fu) + 1;
  return 0;
}

// Rewrites the wait of a delay, delay_pic or delay_xpic word so that it takes
// exactly `advance` cycles. The word changes only on success.
inline std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  if (advance == 0) return detail::fail_instruction(ScheduleReason::ZeroEventAdvance);
  const std::uint32_t v = advance - 1;
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    if (v > 0x7FFFFu) return detail::fail_instruction(ScheduleReason::DelayAdvanceOverflow);
    word = (word & 0xFFF80000u) | v;
    return {};
  }
  if ((word & 0xFC000000u) == 0x60000000u) {
    if (v > 0x7Fu) return detail::fail_instruction(ScheduleReason::PicDelayAdvanceOverflow);
    word = (word & 0xFC07FFFFu) | (v << 19);
    return {};
  }
  if ((word & 0xFC000000u) == 0x64000000u) {
    if (v > 0xFFFu) return detail::fail_instruction(ScheduleReason::XpicDelayAdvanceOverflow);
    word = (word & 0xFC003FFFu) | (v << 14);
    return {};
  }
  return detail::fail_instruction(ScheduleReason::FirstScheduledEventIsNotADelay);
}

// Sum of the words' cycle costs.
inline std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    const auto sum = vrk_base::checked_add(total, instruction_advance(word));
    if (!sum) return detail::fail_instruction(ScheduleReason::PlanEventHorizonOverflow);
    total = *sum;
  }
  return total;
}

}  // namespace vrk_exchange
