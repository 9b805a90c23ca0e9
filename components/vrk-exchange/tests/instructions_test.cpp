/*
 * Pins the instruction encoders to exact 32-bit words and checks the helpers that read those words
 * back. Plain encoders such as delay and send_off return words directly, while the encode_* forms
 * return std::expected and fail with a ScheduleReason naming the bad operand. instruction_advance
 * gives a word's cycle cost and is_send picks out memory sends. set_instruction_advance rewrites
 * the count of a delay-type word and leaves the word untouched on failure, and plan_event_cycles
 * sums a program's costs and fails once the sum would reach 2^32.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "vrk_exchange/instructions.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_exchange {
namespace {

using vrk_testing::IsOk;

// Records a failure through the IsOk matcher and yields 0, so the table can still be built and the
// other cases still run.
std::uint32_t ok(const std::expected<std::uint32_t, ExchangeError>& word) {
  EXPECT_THAT(word, IsOk());
  return word.value_or(0);
}

TEST(Instructions, WordsAndCycleCosts) {
  // The cost column shows each timed word costing its count plus one: delay(56) costs 57,
  // send_off(4083, ...) costs 4084 and encode_send(63, ...) costs 64, while every other word costs
  // 0.
  const struct {
    const char* call;
    std::uint32_t word, expected, cost;
  } cases[] = {
      {"br_m 10", br_m(10), 0x43A00000, 0},
      {"setzi_m 8 1600", setzi_m(8, 1600), 0x19800640, 0},
      {"put_special_from_m8 160", put_special_from_m8(160), 0x438080A0, 0},
      {"put_special_from_m8 166", put_special_from_m8(166), 0x438080A6, 0},
      {"sans 1", sans(1), 0x40C00001, 0},
      {"delay 0", delay(0), 0x40A00000, 1},
      {"delay 56", delay(56), 0x40A00038, 57},
      {"delay 0x7FFFF", delay(0x7FFFF), 0x40A7FFFF, 524288},
      {"delay masks", delay(0x80000), 0x40A00000, 1},
      {"encode_send 63 3 0x3FFFF", ok(encode_send(63, 3, 0x3FFFF)), 0x7FFFFFFB, 64},
      {"encode_send 0 1 0", ok(encode_send(0, 1, 0)), 0x78000001, 1},
      {"send_off 4083 3 0", send_off(4083, 3, 0), 0x766FC003, 4084},
      {"send_off 1 3 0", send_off(1, 3, 0), 0x70200003, 2},
      {"delay_xpic 112 0 0", delay_xpic(112, 0, 0), 0x641C0000, 113},
      {"delay_xpic 0 0 1600", delay_xpic(0, 0, 1600), 0x64000640, 1},
      {"delay_pic 95 0 0x14005", delay_pic(95, 0, 0x14005), 0x62F94005, 96},
      {"add 1 2 -1", ok(encode_add_m_immediate(1, 2, -1)), 0x2221FFFF, 0},
      {"ld32 1 2 3 4095", ok(encode_ld32_m_immediate(1, 2, 3, 4095)), 0x01213FFF, 0},
      {"st32 1 2 3 4", ok(encode_st32_m_immediate(1, 2, 3, 4)), 0x4F213004, 0},
      {"brz 0 0x1FFFFC", ok(encode_brz_m_immediate(0, 0x1FFFFC)), 0x1307FFFF, 0},
      {"call 10 0x4C010", ok(encode_call_m_immediate(10, 0x4C010)), 0x18A13004, 0},
      {"encode_br_m 10", ok(encode_br_m(10)), 0x43A00000, 0},
      {"encode_setzi_m 8 1600", ok(encode_setzi_m(8, 1600)), 0x19800640, 0},
      {"encode_put_special_m 166 8", ok(encode_put_special_m(166, 8)), 0x438080A6, 0},
      {"encode_put_special_m 1 2", ok(encode_put_special_m(1, 2)), 0x43208001, 0},
      {"sync", kExchangeSync, 0x41800003, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.word, c.expected) << c.call;
    EXPECT_EQ(instruction_advance(c.word), c.cost) << c.call;
    // Of these, only encode_send's words send from memory (not send_off's).
    EXPECT_EQ(is_send(c.word), std::string_view(c.call).starts_with("encode_send")) << c.call;
  }
}

TEST(Instructions, ValidatingEncodersRejectOperands) {
  // brz needs a 4-aligned target below 0x200000 (0x1FFFFC passes, 0x1FFFFE fails), and the ld32
  // and st32 offsets stop at 4095.
  const struct {
    const char* call;
    std::expected<std::uint32_t, ExchangeError> result;
    ScheduleReason reason;
  } cases[] = {
      {"send count 64", encode_send(64, 1, 0), ScheduleReason::SendInstructionOperand},
      {"send direction 8", encode_send(0, 8, 0), ScheduleReason::SendInstructionOperand},
      {"send base 0x40000", encode_send(0, 1, 0x40000), ScheduleReason::SendInstructionOperand},
      {"add immediate first", encode_add_m_immediate(16, 16, 32768), ScheduleReason::AddImmediateOperand},
      {"add immediate low", encode_add_m_immediate(0, 0, -32769), ScheduleReason::AddImmediateOperand},
      {"add destination", encode_add_m_immediate(16, 0, 0), ScheduleReason::AddRegisterOperand},
      {"add source", encode_add_m_immediate(0, 16, 0), ScheduleReason::AddRegisterOperand},
      {"brz 0x200000", encode_brz_m_immediate(0, 0x200000), ScheduleReason::BrzOperand},
      {"brz 0x1FFFFE", encode_brz_m_immediate(0, 0x1FFFFE), ScheduleReason::BrzOperand},
      {"brz register", encode_brz_m_immediate(16, 0), ScheduleReason::BrzOperand},
      {"call misaligned", encode_call_m_immediate(10, 0x4C012), ScheduleReason::CallOperand},
      {"call register", encode_call_m_immediate(16, 0), ScheduleReason::CallOperand},
      {"setzi 0x100000", encode_setzi_m(8, 0x100000), ScheduleReason::SetziOperand},
      {"setzi register", encode_setzi_m(16, 0), ScheduleReason::SetziOperand},
      {"br register", encode_br_m(16), ScheduleReason::BranchRegister},
      {"put register", encode_put_special_m(160, 16), ScheduleReason::PutSourceRegister},
      {"ld32 offset", encode_ld32_m_immediate(1, 2, 3, 4096), ScheduleReason::Ld32Operand},
      {"ld32 delta", encode_ld32_m_immediate(1, 2, 16, 0), ScheduleReason::Ld32Operand},
      {"st32 source", encode_st32_m_immediate(16, 2, 3, 0), ScheduleReason::St32Operand},
      {"st32 offset", encode_st32_m_immediate(1, 2, 3, 4096), ScheduleReason::St32Operand},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.call;
    EXPECT_EQ(c.result.error(), ExchangeError::Schedule(c.reason)) << c.call;
  }
  // The accepted limits sit just inside the rejected ones: immediates 32767 and -32768 against
  // 32768 and -32769, and register 15 against 16.
  EXPECT_EQ(encode_add_m_immediate(15, 15, 32767), 0x22FF7FFFu);
  EXPECT_EQ(encode_add_m_immediate(0, 0, -32768), 0x22008000u);
}

TEST(Instructions, SetInstructionAdvanceLimits) {
  const std::uint32_t delay_word = 0x40A00000;
  const std::uint32_t pic_word = delay_pic(95, 0, 0x14005);
  const std::uint32_t xpic_word = delay_xpic(112, 1, 1600);
  // set_instruction_advance writes advance - 1 into the count field, so advance 0x80000 gives
  // 0x7FFFF. The ceilings are 0x80000 for delay, 128 for delay_pic and 4096 for delay_xpic; zero
  // is refused, and send words are not delays.
  const struct {
    std::uint32_t word, advance;
    std::optional<std::uint32_t> expected;
    ScheduleReason reason;
  } cases[] = {
      {delay_word, 0x80000, 0x40A7FFFF, {}},
      {delay_word, 0x80001, std::nullopt, ScheduleReason::DelayAdvanceOverflow},
      {delay_word, 0, std::nullopt, ScheduleReason::ZeroEventAdvance},
      {pic_word, 128, delay_pic(127, 0, 0x14005), {}},
      {pic_word, 129, std::nullopt, ScheduleReason::PicDelayAdvanceOverflow},
      {xpic_word, 4096, delay_xpic(4095, 1, 1600), {}},
      {xpic_word, 4097, std::nullopt, ScheduleReason::XpicDelayAdvanceOverflow},
      {xpic_word, 1, delay_xpic(0, 1, 1600), {}},
      {0x78000001, 1, std::nullopt, ScheduleReason::FirstScheduledEventIsNotADelay},
      {send_off(1, 3, 0), 1, std::nullopt, ScheduleReason::FirstScheduledEventIsNotADelay},
  };
  for (const auto& c : cases) {
    // The word is copied because set_instruction_advance rewrites its argument in place.
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << std::hex << c.word << " " << c.advance;
      EXPECT_EQ(word, *c.expected);
      // Round trip: the rewritten word costs exactly the requested advance.
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      ASSERT_FALSE(result.has_value()) << std::hex << c.word << " " << c.advance;
      EXPECT_EQ(result.error(), ExchangeError::Schedule(c.reason));
      EXPECT_EQ(word, c.word) << "a failed rewrite leaves the word alone";
    }
  }
}

TEST(Instructions, PlanEventCycles) {
  // An empty program costs nothing; the row costs sync 0 + delay(4) 5 + send 1 = 6, and the return
  // adds 0.
  EXPECT_EQ(plan_event_cycles({}), 0u);
  const std::vector<std::uint32_t> row{0x41800003, 0x40A00004, 0x78000001, 0x43A00000};
  EXPECT_EQ(plan_event_cycles(row), 6u);
  // 8192 delays of 0x80000 cycles make exactly 2^32.
  const std::vector<std::uint32_t> long_program(8192, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(long_program),
            std::unexpected(ExchangeError::Schedule(ScheduleReason::PlanEventHorizonOverflow)));
  const std::vector<std::uint32_t> just_fits(8191, delay(0x7FFFF));
  // 8191 × 0x80000 = 0xFFF80000, which still fits in 32 bits.
  EXPECT_EQ(plan_event_cycles(just_fits), 8191u * 0x80000u);
}

}  // namespace
}  // namespace vrk_exchange
