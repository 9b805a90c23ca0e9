#include "vrk_exchange/instructions.hpp"

#include "vrk_base/checked.hpp"

namespace vrk_exchange {

using detail::fail_instruction;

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
  if (is_send(word)) return ((word >> 21) & 0x3Fu) + 1;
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
