#include "vrk_exchange/instructions.hpp"

#include "vrk_base/checked.hpp"

namespace vrk_exchange {

namespace {

std::unexpected<ExchangeError> fail_instruction(ScheduleReason reason) {
  return std::unexpected(ExchangeError::Schedule(reason));
}

constexpr bool is_register(std::uint8_t reg) { return reg <= 15; }

bool is_branch_target(std::uint32_t target_address) {
  return target_address % 4 == 0 && target_address < 0x200000u;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (!is_register(reg)) return fail_instruction(ScheduleReason::BranchRegister);
  return br_m(reg);
}

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (!is_register(reg) || immediate >= 0x100000u) return fail_instruction(ScheduleReason::SetziOperand);
  return setzi_m(reg, immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (!is_register(reg)) return fail_instruction(ScheduleReason::PutSourceRegister);
  return 0x43008000u | (std::uint32_t{reg} << 20) | special;
}

std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                                   std::int32_t immediate) {
  if (immediate < -32768 || immediate > 32767) return fail_instruction(ScheduleReason::AddImmediateOperand);
  if (!is_register(destination) || !is_register(source)) return fail_instruction(ScheduleReason::AddRegisterOperand);
  return 0x22000000u | (std::uint32_t{source} << 20) | (std::uint32_t{destination} << 16) |
         (static_cast<std::uint32_t>(immediate) & 0xFFFFu);
}

std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (!is_register(reg) || !is_branch_target(target_address)) return fail_instruction(ScheduleReason::BrzOperand);
  return 0x13000000u | (std::uint32_t{reg} << 20) | (target_address >> 2);
}

std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address) {
  if (!is_register(return_register) || !is_branch_target(target_address))
    return fail_instruction(ScheduleReason::CallOperand);
  return 0x18000000u | (std::uint32_t{return_register} << 20) | (target_address >> 2);
}

std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset) {
  if (!is_register(destination) || !is_register(base) || !is_register(delta) || word_offset >= 4096)
    return fail_instruction(ScheduleReason::Ld32Operand);
  return 0x01000000u | (std::uint32_t{base} << 20) | (std::uint32_t{destination} << 16) |
         (std::uint32_t{delta} << 12) | word_offset;
}

std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                                    std::uint8_t delta, std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset >= 4096)
    return fail_instruction(ScheduleReason::St32Operand);
  return 0x4F000000u | (std::uint32_t{base} << 20) | (std::uint32_t{source} << 16) | (std::uint32_t{delta} << 12) |
         word_offset;
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu)
    return fail_instruction(ScheduleReason::SendInstructionOperand);
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

std::uint32_t instruction_advance(std::uint32_t word) noexcept {
  if ((word & 0xFFF80000u) == 0x40A00000u) return (word & 0x7FFFFu) + 1;
  if ((word & 0xFC000000u) == 0x60000000u) return ((word >> 19) & 0x7Fu) + 1;
  if ((word & 0xFC000000u) == 0x64000000u) return ((word >> 14) & 0xFFFu) + 1;
  if ((word & 0xF8000000u) == 0x70000000u) return (((word >> 21) & 0x3Fu) | (((word >> 14) & 0x3Fu) << 6)) + 1;
  if ((word & 0xF8000000u) == 0x78000000u) return ((word >> 21) & 0x3Fu) + 1;
  return 0;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  if (advance == 0) return fail_instruction(ScheduleReason::ZeroEventAdvance);
  const std::uint32_t v = advance - 1;
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    if (v > 0x7FFFFu) return fail_instruction(ScheduleReason::DelayAdvanceOverflow);
    word = (word & 0xFFF80000u) | v;
    return {};
  }
  if ((word & 0xFC000000u) == 0x60000000u) {
    if (v > 0x7Fu) return fail_instruction(ScheduleReason::PicDelayAdvanceOverflow);
    word = (word & 0xFC07FFFFu) | (v << 19);
    return {};
  }
  if ((word & 0xFC000000u) == 0x64000000u) {
    if (v > 0xFFFu) return fail_instruction(ScheduleReason::XpicDelayAdvanceOverflow);
    word = (word & 0xFC003FFFu) | (v << 14);
    return {};
  }
  return fail_instruction(ScheduleReason::FirstScheduledEventIsNotADelay);
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    const auto sum = vrk_base::checked_add(total, instruction_advance(word));
    if (!sum) return fail_instruction(ScheduleReason::PlanEventHorizonOverflow);
    total = *sum;
  }
  return total;
}

}  // namespace vrk_exchange
