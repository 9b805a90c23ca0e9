// Decodes tile instruction words and gives each its exchange-timing cost.
#include <bit>

#include "vrk_sim/device_words.hpp"

namespace vrk_sim {
namespace {

std::uint8_t field4(std::uint32_t word, unsigned shift) { return static_cast<std::uint8_t>((word >> shift) & 0xFu); }

}  // namespace

DecodedWord decode_word(std::uint32_t word) {
  DecodedWord d;
  const std::uint32_t top = word >> 24;
  // Word-format tables: the top byte names most instructions; the exchange
  // words are told apart by their top five or six bits.
  if (top == 0xFE) {
    d.kind = WordKind::Native;
    d.value = word & 0xFFFFFFu;
    // Names are at most 0xFFFF bytes long.
    if (d.value > 0xFFFF) d.kind = WordKind::Invalid;
    return d;
  }
  switch (top) {
    case 0x19:
      d.kind = WordKind::Setzi;
      d.reg = field4(word, 20);
      d.value = word & 0xFFFFFu;
      return d;
    case 0x01:
    case 0x4F:
      d.kind = top == 0x01 ? WordKind::Ld32 : WordKind::St32;
      d.base = field4(word, 20);
      d.reg = field4(word, 16);
      d.delta = field4(word, 12);
      d.value = word & 0xFFFu;
      return d;
    case 0x22:
      d.kind = WordKind::Add;
      d.base = field4(word, 20);
      d.reg = field4(word, 16);
      d.immediate = static_cast<std::int16_t>(word & 0xFFFFu);
      return d;
    case 0x18:
    case 0x13:
      // The target field is 19 bits; bit 19 is never set by a valid encoding.
      if ((word & 0x80000u) != 0) return d;
      d.kind = top == 0x18 ? WordKind::Call : WordKind::Brz;
      d.reg = field4(word, 20);
      d.value = (word & 0x7FFFFu) << 2;
      return d;
    default:
      break;
  }
  if ((word & 0xFF0FFFFFu) == 0x43000000u) {
    d.kind = WordKind::Br;
    d.reg = field4(word, 20);
    return d;
  }
  if ((word & 0xFF0FFF00u) == 0x43008000u) {
    d.kind = WordKind::Put;
    d.reg = field4(word, 20);
    d.value = word & 0xFFu;
    return d;
  }
  if ((word & 0xFFFFFF00u) == 0x40C00000u || (word & 0xFFFFFF00u) == 0x41800000u) {
    d.kind = (word & 0xFFFFFF00u) == 0x40C00000u ? WordKind::Sans : WordKind::Sync;
    d.value = word & 0xFFu;
    return d;
  }
  if ((word & 0xFFF80000u) == 0x40A00000u) {
    d.kind = WordKind::Delay;
    d.value = word & 0x7FFFFu;
    return d;
  }
  switch (word & 0xFC000000u) {
    case 0x60000000u:
      d.kind = WordKind::DelayPic;
      d.value = (word >> 19) & 0x7Fu;
      d.flag = ((word >> 18) & 1u) != 0;
      d.extra = word & 0x3FFFFu;
      return d;
    case 0x64000000u:
      d.kind = WordKind::DelayXpic;
      d.value = (word >> 14) & 0xFFFu;
      d.flag = ((word >> 13) & 1u) != 0;
      d.extra = word & 0x1FFFu;
      return d;
    default:
      break;
  }
  switch (word & 0xF8000000u) {
    case 0x78000000u:
      d.kind = WordKind::Send;
      d.value = ((word >> 21) & 0x3Fu) + 1;
      d.extra = (word >> 3) & 0x3FFFFu;
      d.direction = static_cast<std::uint8_t>(word & 7u);
      return d;
    case 0x70000000u:
      // The 12-bit count is split: its low six bits at 26..21, its high six at 19..14.
      if ((word & 0x100000u) != 0) return d;
      d.kind = WordKind::SendOff;
      d.value = (((word >> 21) & 0x3Fu) | (((word >> 14) & 0x3Fu) << 6)) + 1;
      d.extra = (word >> 3) & 0x7FFu;
      d.direction = static_cast<std::uint8_t>(word & 7u);
      return d;
    default:
      break;
  }
  return d;
}

std::uint32_t exchange_cycles(const DecodedWord& word) {
  switch (word.kind) {
    case WordKind::Delay:
    case WordKind::DelayPic:
    case WordKind::DelayXpic:
      return word.value + 1;
    case WordKind::Send:
    case WordKind::SendOff:
      return word.value;
    default:
      return 0;
  }
}

}  // namespace vrk_sim
