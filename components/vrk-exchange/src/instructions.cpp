/*
 * Packs a send word after range-checking its fields: count - 1 (0..63) at bit 21, the 18-bit base
 * word at bit 3, and direction in the low 3 bits; encode_send(1, 3, 0x18000) gives 0x782C0003.
 */
#include "vrk_exchange/instructions.hpp"

namespace vrk_exchange {

using detail::fail_instruction;

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFFu)
    return fail_instruction(ScheduleReason::SendInstructionOperand);
  return 0x78000000u | (count_minus_one << 21) | (base_word << 3) | direction;
}

}  // namespace vrk_exchange
