/*
 * Tests for the K710 tile topology and for the texts of ExchangeError. The mapping is checked two
 * ways: through the free function k710_logical_to_physical and through the table that
 * Topology::k710() holds. The two must agree entry by entry and must form a permutation of all
 * 1472 tiles. A logical number past the card comes back from Topology::physical as an
 * ExchangeError::Tile error, while the free function stops the process instead. The error tests
 * fix each kind's display and debug text, its conversion to vrk_base::Error, its discriminants and
 * size, and the text of each listed schedule reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_exchange/error.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_exchange {
namespace {

using vrk_testing::ErrorIs;

// Known logical-to-physical pairs, checked against both the free function and Topology::physical
// so that the two paths cannot drift apart.
TEST(Topology, K710MappingPairs) {
  const struct {
    std::uint16_t logical, physical;
  } pairs[] = {{0, 0},       {1, 2},       {2, 64},   {3, 66},  {44, 1408}, {45, 1410},
               {46, 1409},   {47, 1411},   {91, 3},   {92, 4},  {93, 6},    {1471, 63}};
  const Topology topology = Topology::k710();
  for (const auto& p : pairs) {
    // The streamed logical number names the failing pair in the test output.
    EXPECT_EQ(k710_logical_to_physical(p.logical), p.physical) << p.logical;
    EXPECT_EQ(topology.physical(p.logical), p.physical) << p.logical;
  }
}

// Proves the mapping is a bijection: the table matches the free function at every index, and after
// sorting it equals 0, 1, ..., 1471, so each physical tile is hit exactly once.
TEST(Topology, K710IsABijectionOntoAllTiles) {
  const Topology topology = Topology::k710();
  // ASSERT rather than EXPECT, since both loops below index up to tile_count.
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<std::uint16_t> sorted = topology.logical_to_physical();
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], k710_logical_to_physical(i));
  std::ranges::sort(sorted);
  // A duplicate in the table would leave a gap that this loop finds at the first index where
  // sorted[i] no longer equals i.
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
}

// 1472 is the first number past the last tile, and 65535 is the largest uint16_t; each must fail
// with a Tile error that carries that same number.
TEST(Topology, OffTheCardIsTileError) {
  const Topology topology = Topology::k710();
  for (std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{4095}, std::uint16_t{65535}}) {
    const auto result = topology.physical(logical);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::Tile(logical));
  }
  // The display text of the same failure, matched through the project's ErrorIs matcher.
  EXPECT_THAT(topology.physical(1472), ErrorIs("logical tile 1472 is out of range"));
}

// Numbers past the card would alias real tiles; the mapping refuses them.
TEST(TopologyDeathTest, MappingAssertsTheRange) {
  // Unlike Topology::physical, the free function has no error path: out of range, it exits with
  // code 101 and prints "assertion failed".
  EXPECT_EXIT(k710_logical_to_physical(1472), testing::ExitedWithCode(101), "assertion failed");
}

// Each kind's display text against its debug text. Address is shown in lowercase hex for display
// and in decimal for debug: 0x50001 is 5*65536+1 = 327681, and 0x4F000 is 4*65536+15*4096 =
// 323584.
TEST(ExchangeError, DisplayAndDebugTexts) {
  const struct {
    ExchangeError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {ExchangeError::Tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::DuplicateTile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::ReceiverSet(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::Schedule(ScheduleReason::PlanOffsetRange),
       "exchange schedule is not encodable: plan offset range", "Schedule(\"plan offset range\")"},
      {ExchangeError::Schedule(ScheduleReason::SenderDelay), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::Address(0x50001), "tile address 0x50001 is not encodable", "Address(327681)"},
      {ExchangeError::Address(0x4F000), "tile address 0x4f000 is not encodable", "Address(323584)"},
      {ExchangeError::HostPacket(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Converting to the general vrk_base::Error keeps the display text and adds no source errors.
TEST(ExchangeError, ConvertsToTheGeneralError) {
  const vrk_base::Error error = ExchangeError::Schedule(ScheduleReason::SenderDelay);
  EXPECT_EQ(error.message(), "exchange schedule is not encodable: sender delay");
  EXPECT_TRUE(error.sources().empty());
}

// Tile must stay discriminant 0 and HostPacket 6. The static_assert keeps the whole error within 8
// bytes.
TEST(ExchangeError, KindsKeepTheirDiscriminants) {
  EXPECT_EQ(static_cast<int>(ExchangeError::Tile(0).kind()), 0);
  EXPECT_EQ(static_cast<int>(ExchangeError::HostPacket().kind()), 6);
  static_assert(sizeof(ExchangeError) <= 8);
}

// Each listed reason has its own text, and a Schedule error's message is that text after the fixed
// prefix "exchange schedule is not encodable: ".
TEST(ExchangeError, EveryReasonText) {
  const std::pair<ScheduleReason, const char*> reasons[] = {
      {ScheduleReason::BranchRegister, "branch register"},
      {ScheduleReason::SetziOperand, "setzi operand"},
      {ScheduleReason::PutSourceRegister, "put source register"},
      {ScheduleReason::AddRegisterOperand, "add register operand"},
      {ScheduleReason::AddImmediateOperand, "add immediate operand"},
      {ScheduleReason::BrzOperand, "brz operand"},
      {ScheduleReason::CallOperand, "call operand"},
      {ScheduleReason::Ld32Operand, "ld32 operand"},
      {ScheduleReason::St32Operand, "st32 operand"},
      {ScheduleReason::SendInstructionOperand, "send instruction operand"},
      {ScheduleReason::ZeroEventAdvance, "zero event advance"},
      {ScheduleReason::DelayAdvanceOverflow, "delay advance overflow"},
      {ScheduleReason::PicDelayAdvanceOverflow, "PIC delay advance overflow"},
      {ScheduleReason::XpicDelayAdvanceOverflow, "XPIC delay advance overflow"},
      {ScheduleReason::FirstScheduledEventIsNotADelay, "first scheduled event is not a delay"},
      {ScheduleReason::PlanEventHorizonOverflow, "plan event horizon overflow"},
      {ScheduleReason::SenderDelay, "sender delay"},
      {ScheduleReason::MulticastStartCycle, "multicast start cycle"},
      {ScheduleReason::MulticastReceiveCycle, "multicast receive cycle"},
      {ScheduleReason::PlanOffsetEntry, "plan offset entry"},
      {ScheduleReason::PlanOffsetReturn, "plan offset return"},
      {ScheduleReason::PlanOffsetRange, "plan offset range"},
      {ScheduleReason::PointReceiverPatchIndex, "point receiver patch index"},
      {ScheduleReason::ExchangeRowEntry, "exchange row entry"},
      {ScheduleReason::ExchangeRowReturn, "exchange row return"},
      {ScheduleReason::ExchangeRowHasNoTimedEvent, "exchange row has no timed event"},
      {ScheduleReason::OverlappingTileExchangeRoles, "overlapping tile exchange roles"},
      {ScheduleReason::PlanHorizonPrecedesTileEvents, "plan horizon precedes tile events"},
      {ScheduleReason::HostTargetOperationReturn, "host target operation return"},
      {ScheduleReason::LocalHostOperationReturn, "local host operation return"},
      {ScheduleReason::LocalHostOperationPrefix, "local host operation prefix"},
  };
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(reason_text(reason), text);
    EXPECT_EQ(ExchangeError::Schedule(reason).message(), std::string("exchange schedule is not encodable: ") + text);
  }
}

}  // namespace
}  // namespace vrk_exchange
