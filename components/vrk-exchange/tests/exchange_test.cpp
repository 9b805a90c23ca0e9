/*
 * Checks point-to-point and multicast plans built from the k710 topology. The tests cover exact
 * row words for small cases, timing totals from plan_event_cycles over all pairs and sampled
 * counts, the order in which invalid input is reported, and debug log output. They also cover the
 * helpers that patch rows afterwards: offset_plan, the two address patchers,
 * finalize_point_receiver and normalize_sender_instruction. Timing expectations come from
 * time_to_mux on physical tiles, so logical numbers are first mapped through the topology. In each
 * Row, the return word is followed by zeros.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_exchange/exchange.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_exchange {
namespace {

using vrk_testing::IsOk;

// Wraps a reason as a schedule error so that whole ExchangeError values can be compared.
ExchangeError schedule(ScheduleReason reason) { return ExchangeError::Schedule(reason); }

// value() throws std::bad_expected_access when the words cannot be timed, which turns an untimable
// row into a test error rather than a wrong number.
std::uint32_t cycles(std::span<const std::uint32_t> words) { return plan_event_cycles(words).value(); }

class PointToPoint : public testing::Test {
 protected:
  // Each test gets a fresh k710 topology from its own fixture instance.
  Topology topology = Topology::k710();
};

TEST_F(PointToPoint, TimingModelWorkedExample) {
  // Arguments are physical tiles: logical 2 maps to 64 (pair 1, block 0, row 1) and logical 0 maps
  // to 0, so these are the numbers behind the 2 -> 0 plans below.
  EXPECT_EQ(route_displacement(64, 0), 1);
  EXPECT_EQ(time_to_mux(64, 0), -27);
  EXPECT_EQ(direction(64, 0), 1u);
  // The multicast example's three receivers.
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(0, 64), -31);
  EXPECT_EQ(time_to_mux(0, 1411), -70);
}

TEST_F(PointToPoint, TwoToZeroCountOne) {
  // Logical 2 to logical 0 (physical 64 to 0), one word.
  const auto plan = topology.point_to_point(2, 0, 1);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->sender, (Row{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0}));
  // 140 = 111 - (-27) + 2, the count-one sender formula that AllPairs checks for every pair.
  EXPECT_EQ(cycles(plan->sender), 140u);
  // The pending receiver carries a patch index in word 0, ahead of the row proper.
  EXPECT_EQ(plan->receiver,
            (Row{0x00000001, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0}));

  // 64 is the sender's physical tile: the index word is dropped, the row shifts left, and word 1
  // of the result gains 0x40.
  auto receiver = finalize_point_receiver(plan->receiver, 64);
  ASSERT_TRUE(receiver.has_value());
  EXPECT_EQ(*receiver, (Row{0x41800003, 0x641C0040, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0, 0}));
  EXPECT_EQ(cycles(*receiver), 171u);

  // The receive window word takes the word address: 0x50040 / 4 = 0x14010, giving 0x61914010.
  ASSERT_TRUE(patch_receiver_address(*receiver, 0x50040).has_value());
  EXPECT_EQ(*receiver, (Row{0x41800003, 0x641C0040, 0x64000640, 0x61914010, 0x40A00005, 0x43A00000, 0, 0, 0}));

  Row sender = plan->sender;
  // The send's base field at bit 3 takes 0x60000 / 4 = 0x18000, which is 0xC0000 within the word.
  ASSERT_TRUE(patch_sender_address(sender, 0x60000).has_value());
  EXPECT_EQ(sender, (Row{0x41800003, 0x40A0008A, 0x780C0001, 0x43A00000, 0, 0, 0, 0, 0}));
}

TEST_F(PointToPoint, TwoToZeroLongerCounts) {
  const auto hundred = topology.point_to_point(2, 0, 100);
  ASSERT_TRUE(hundred.has_value());
  // At count 100 the sender holds two send words, the first with count field 63 (64 words) and the
  // second moving the remaining 36.
  EXPECT_EQ(hundred->sender, (Row{0x41800003, 0x40A0008A, 0x7FE00001, 0x74600001, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(hundred->receiver,
            (Row{0x00000001, 0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0}));

  // 4148 is the largest accepted count; ErrorsInCheckOrder rejects 4149.
  const auto largest = topology.point_to_point(2, 0, 4148);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->sender, (Row{0x41800003, 0x40A0008A, 0x7FE00001, 0x766FC001, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(largest->receiver,
            (Row{0x00000001, 0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000, 0, 0}));
  // 139 = 111 - (-27) + 1, so the sender's total is its start delay plus one cycle per word sent.
  EXPECT_EQ(cycles(largest->sender), 139u + 4148u);
}

TEST_F(PointToPoint, ReceiverFormsByCount) {
  // Words 3..6 of the pending receiver for 2 -> 0 (receiver phase 0).
  const struct {
    std::uint32_t count;
    std::array<std::uint32_t, 4> words;
  } cases[] = {
      {2, {delay_xpic(1, 0, 1600), delay_pic(49, 0, 0), delay(6), kReturnWord}},
      {51, {delay_xpic(50, 0, 1600), delay_pic(0, 0, 0), delay(55), kReturnWord}},
      {52, {delay_pic(50, 0, 0), delay_xpic(0, 0, 1600), delay(56), kReturnWord}},
      {53, {delay_pic(51, 0, 0), delay_xpic(0, 0, 1600), delay(56), kReturnWord}},
  };
  for (const auto& c : cases) {
    const auto plan = topology.point_to_point(2, 0, c.count);
    ASSERT_TRUE(plan.has_value()) << c.count;
    // Offset 3 skips the patch index, the row's first word and the fixed first wait.
    EXPECT_TRUE(std::equal(c.words.begin(), c.words.end(), plan->receiver.begin() + 3)) << c.count;
  }
}

TEST_F(PointToPoint, ErrorsInCheckOrder) {
  const struct {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  } cases[] = {
      {2, 0, 0, ExchangeError::Count(0)},
      {2, 0, 4149, ExchangeError::Count(4149)},
      {5000, 5000, 0, ExchangeError::Count(0)},           // count before anything else
      {5000, 5000, 1, ExchangeError::DuplicateTile()},    // equal logical numbers before lookup
      {1472, 1473, 1, ExchangeError::Tile(1472)},         // sender first
      {0, 1472, 1, ExchangeError::Tile(1472)},
  };
  // Each case expects the first error found; 5000 -> 5000 shows that count, then duplicate, are
  // judged before either tile is looked up.
  for (const auto& c : cases) {
    const auto plan = topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value()) << c.error.debug();
    // Comparing whole ExchangeError values also checks the carried count or tile, such as
    // Tile(1472) for the sender.
    EXPECT_EQ(plan.error(), c.error) << plan.error().debug();
  }
}

// Every ordered pair of the card is plannable at count 1, and the rows keep
// the model's timing: the send starts at 112 - mux and the receiver's words
// after its first wait take phase + count + 57 cycles.
TEST_F(PointToPoint, AllPairsRowInvariantsAtCountOne) {
  // 1472 tiles give 1472 * 1471 ordered pairs, about 2.2 million plans.
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  for (std::uint16_t s = 0; s < tiles; ++s) {
    const std::uint16_t sp = topology.physical(s).value();
    for (std::uint16_t r = 0; r < tiles; ++r) {
      if (r == s) continue;
      const std::uint16_t rp = topology.physical(r).value();
      const auto plan = topology.point_to_point(s, r, 1);
      ASSERT_TRUE(plan.has_value()) << s << " -> " << r;
      // For 2 -> 0 this is 111 - (-27) = 138, so 140 cycles as in TwoToZeroCountOne; the max with
      // 6 is a floor that applies once the mux time exceeds 107.
      const std::int64_t sender_delay = 111 - time_to_mux(sp, rp);
      ASSERT_EQ(cycles(plan->sender), std::max<std::int64_t>(sender_delay + 2, 6)) << s << " -> " << r;
      // Phase is twice the receiver's row: 0 for tile 0, and 2 * 22 = 44 for tile 1408.
      const std::uint32_t phase = 2 * (rp / 64);
      ASSERT_EQ(cycles(std::span(plan->receiver).subspan(3)), phase + 1 + 57) << s << " -> " << r;
      // Word 2 of every pending receiver is the same fixed wait, whatever the pair.
      ASSERT_EQ(plan->receiver[2], delay_xpic(112, 0, 0));
    }
  }
}

TEST_F(PointToPoint, BoundaryCountsOnSampledPairs) {
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{2, 0}, {0, 1471}, {1471, 0}, {46, 47}, {700, 3}, {91, 1200}};
  for (const auto& [s, r] : pairs) {
    const std::uint16_t sp = topology.physical(s).value();
    const std::uint16_t rp = topology.physical(r).value();
    // Counts straddle the wait-order switch at 51/52/53, the 64-word send limit at 64/65, and the
    // maximum 4148.
    for (std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 4148u}) {
      const auto plan = topology.point_to_point(s, r, count);
      ASSERT_TRUE(plan.has_value()) << s << " -> " << r << " x" << count;
      // Same formula as AllPairs with count in place of 1: for 2 -> 0 at count 100 it gives 138 +
      // 1 + 100 = 239.
      const std::int64_t sender_delay = 111 - time_to_mux(sp, rp);
      EXPECT_EQ(cycles(plan->sender), std::max<std::int64_t>(sender_delay + 1 + count, 6)) << count;
      EXPECT_EQ(cycles(std::span(plan->receiver).subspan(3)), 2 * (rp / 64) + count + 57) << count;
      // The sender sends exactly `count` words.
      std::uint32_t sent = 0;
      // Sums the advance of every word whose top nibble is 7, including the 0x746 word of split
      // sends; count 100 gives 64 + 36.
      for (std::uint32_t w : plan->sender)
        if ((w & 0xF0000000u) == 0x70000000u) sent += instruction_advance(w);
      EXPECT_EQ(sent, count);
      // Rows end with the return word and zeros.
      const auto ret = std::ranges::find(plan->sender, kReturnWord);
      ASSERT_NE(ret, plan->sender.end());
      EXPECT_TRUE(std::all_of(ret + 1, plan->sender.end(), [](std::uint32_t w) { return w == 0; }));
    }
  }
}

TEST_F(PointToPoint, TraceEventAtDebugLevel) {
  vrk_base::log::Capture cap("debug");
  ASSERT_TRUE(topology.point_to_point(2, 0, 1).has_value());
  // 2 -> 2 fails with DuplicateTile, and the capture shows only the earlier success.
  ASSERT_FALSE(topology.point_to_point(2, 2, 1).has_value());  // failures emit nothing
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("assembled point-to-point exchange sender_logical=2 receiver_logical=0 count=1"))
      << lines[0];
}

class Multicast : public testing::Test {
 protected:
  Topology topology = Topology::k710();
};

TEST_F(Multicast, ZeroToThreeReceivers) {
  const std::vector<std::uint16_t> receivers{1, 2, 47};
  // With offset 0 the send starts at cycle 70, the negated minimum mux time (-70, for physical
  // 1411).
  const auto plan = topology.multicast(0, receivers, 1, 0);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->sender, (Row{0x41800003, 0x40A00045, 0x78000003, 0x43A00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 3u);
  // Each receiver's first wait ends one cycle after the data reach its mux: tile 2 waits -28 + 70
  // + 1 = 43 cycles, and tile 1411 waits 1.
  EXPECT_EQ(plan->receivers[0], (Row{0x41800003, 0x640A8000, 0x61994000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[1], (Row{0x41800003, 0x6409C000, 0x61A94000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[2], (Row{0x41800003, 0x64000000, 0x62F94000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));

  Row sender = plan->sender;
  // offset_plan inserts one 10-cycle wait after the first word and shifts the rest right; the send
  // word itself is unchanged.
  ASSERT_TRUE(offset_plan(sender, 10).has_value());
  EXPECT_EQ(sender, (Row{0x41800003, 0x40A00009, 0x40A00045, 0x78000003, 0x43A00000, 0, 0, 0, 0}));
}

TEST_F(Multicast, SingleReceiverTakesItsDirection) {
  const std::vector<std::uint16_t> one{0};
  const auto plan = topology.multicast(2, one, 1, 0);
  ASSERT_TRUE(plan.has_value());
  // 2 -> 0 has direction 1 and mux time -27: the send starts at cycle 27.
  EXPECT_EQ(plan->sender, (Row{0x41800003, delay(26), 0x78000001, 0x43A00000, 0, 0, 0, 0, 0}));
  // The five listed words are followed by zeros; the first wait has argument 0 because -27 + 27 +
  // 1 leaves a single cycle.
  EXPECT_EQ(plan->receivers[0], (Row{0x41800003, delay_xpic(0, 0, 64), 0x61994000, 0x40A00005, 0x43A00000}));
}

TEST_F(Multicast, LongTransferSendOffAlwaysDirectionThree) {
  const std::vector<std::uint16_t> one{0};
  const auto plan = topology.multicast(2, one, 100, 5);
  ASSERT_TRUE(plan.has_value());
  // Offset 5 moves the send from cycle 27 to 32, hence delay(31); the first send keeps direction 1
  // while the word after it uses 3.
  EXPECT_EQ(plan->sender, (Row{0x41800003, delay(31), 0x7FE00001, 0x74600003, 0x43A00000, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[0], (Row{0x41800003, delay_xpic(5, 0, 64), 0x61994000, 0x640BC640, 0x40A00038,
                                     0x43A00000, 0, 0, 0}));
}

TEST_F(Multicast, ReceiverWordsKeepTheirCost) {
  const std::uint16_t sender = 700;
  const std::vector<std::uint16_t> receivers{1, 2, 47, 1471, 44, 699};
  const std::uint32_t sp = topology.physical(sender).value();
  // Starting at 0 means a group whose receivers all have positive mux times still starts exactly
  // at the offset.
  std::int64_t minimum_mux = 0;
  for (std::uint16_t r : receivers) minimum_mux = std::min<std::int64_t>(minimum_mux, time_to_mux(sp, *topology.physical(r)));
  const std::int64_t start = -minimum_mux + 3;
  for (std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 4148u}) {
    const auto plan = topology.multicast(sender, receivers, count, 3);
    ASSERT_TRUE(plan.has_value()) << count;
    // The send starts at the start cycle.
    EXPECT_EQ(cycles(std::span(plan->sender).first(2)), start) << count;
    EXPECT_EQ(cycles(plan->sender), std::max<std::int64_t>(start + count, 6)) << count;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint32_t rp = topology.physical(receivers[i]).value();
      const Row& row = plan->receivers[i];
      EXPECT_EQ(cycles(std::span(row).subspan(2)), 2 * (rp / 64) + count + 57) << count;
      // Every receiver's wait ends one cycle after the data reach its mux.
      EXPECT_EQ(instruction_advance(row[1]), static_cast<std::uint32_t>(time_to_mux(sp, rp) + start + 1));
      EXPECT_EQ(row[1] & 0x1FFFu, sp) << "the first wait names the sending tile";
    }
  }
}

TEST_F(Multicast, ReusedPlanHoldsOnlyTheNewGroup) {
  // A plan reused from a larger group, and from a failed one, keeps nothing of either.
  const std::vector<std::uint16_t> six{1, 2, 47, 1471, 44, 699};
  const std::vector<std::uint16_t> two{3, 5};
  const std::vector<std::uint16_t> first{0};
  MulticastPlan reused;
  // The reuse overload writes into reused. The failing middle call, with receive cycle 15 + 4081 =
  // 4096, must leave nothing that the third call keeps.
  ASSERT_TRUE(topology.multicast(700, six, 65, 3, reused).has_value());
  ASSERT_FALSE(topology.multicast(44, first, 1, 4081, reused).has_value());
  ASSERT_TRUE(topology.multicast(9, two, 2, 7, reused).has_value());
  const auto fresh = topology.multicast(9, two, 2, 7);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(reused, *fresh);
  EXPECT_EQ(reused.receivers.size(), 2u);
}

TEST_F(Multicast, Errors) {
  const std::vector<std::uint16_t> none;
  const std::vector<std::uint16_t> with_sender{1, 0};
  const std::vector<std::uint16_t> repeated{1, 2, 1};
  const std::vector<std::uint16_t> repeated_in_order{1, 1, 2};
  const std::vector<std::uint16_t> beyond{1, 1472};
  const std::vector<std::uint16_t> fine{1, 2, 47};
  const std::vector<std::uint16_t> first{0};
  const struct {
    const char* name;
    std::uint16_t sender;
    const std::vector<std::uint16_t>& receivers;
    std::uint32_t count, offset;
    ExchangeError error;
  } cases[] = {
      {"count first", 1472, none, 0, 0, ExchangeError::Count(0)},
      {"sender tile", 1472, none, 1, 0, ExchangeError::Tile(1472)},
      {"empty", 0, none, 1, 0, ExchangeError::ReceiverSet()},
      {"sender in list", 0, with_sender, 1, 0, ExchangeError::ReceiverSet()},
      {"repeated", 0, repeated, 1, 0, ExchangeError::ReceiverSet()},
      {"repeated in order", 0, repeated_in_order, 1, 0, ExchangeError::ReceiverSet()},
      {"sender among ascending receivers", 2, fine, 1, 0, ExchangeError::ReceiverSet()},
      {"beyond the card", 0, beyond, 1, 0, ExchangeError::ReceiverSet()},
      {"start 4096", 0, fine, 1, 4096 - 70, schedule(ScheduleReason::MulticastStartCycle)},
      {"offset overflow", 0, fine, 1, 0xFFFFFFFF, schedule(ScheduleReason::MulticastStartCycle)},
      // Logical 44 (physical 1408) reaches logical 0 at mux time +15.
      {"receive cycle", 44, first, 1, 4081, schedule(ScheduleReason::MulticastReceiveCycle)},
      {"receive cycle at start 4095", 44, first, 1, 4095, schedule(ScheduleReason::MulticastReceiveCycle)},
  };
  // Cases follow the check order: count, sender tile, receiver set, start cycle, then receive
  // cycle. For "start 4096", the offset 4026 plus the 70 cycles for physical 1411 exceeds 4095.
  for (const auto& c : cases) {
    const auto plan = topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name << ": " << plan.error().debug();
  }
}

TEST_F(Multicast, LatestReceiveCycleIs4095) {
  // With offset 4080 the receive wait is 15 + 4080 = 4095, the last accepted value; offset 4081
  // fails in Errors.
  ASSERT_EQ(time_to_mux(1408, 0), 15);
  const std::vector<std::uint16_t> first{0};
  const auto plan = topology.multicast(44, first, 1, 4080);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->receivers[0][1], delay_xpic(4095, 0, 1408));
}

TEST_F(Multicast, TraceEventAtDebugLevel) {
  vrk_base::log::Capture cap("debug");
  const std::vector<std::uint16_t> receivers{1, 2, 47};
  // A successful multicast logs exactly one debug line naming the sender, receivers, count and
  // offset.
  ASSERT_TRUE(topology.multicast(0, receivers, 1, 0).has_value());
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "assembled multicast exchange sender_logical=0 receiver_logical=[1, 2, 47] count=1 schedule_offset=0"))
      << lines[0];
}

// offset_plan accepts 0 to 0x80000 cycles and needs a free word after the return; every failure
// leaves the row unchanged.
TEST(OffsetPlan, ZeroAndRangeFailures) {
  const Row sender{0x41800003, 0x40A00045, 0x78000003, 0x43A00000, 0, 0, 0, 0, 0};
  Row row = sender;
  ASSERT_TRUE(offset_plan(row, 0).has_value());
  EXPECT_EQ(row, sender);
  // Zero cycles succeed even on a row that is not a row at all.
  Row junk{};
  EXPECT_TRUE(offset_plan(junk, 0).has_value());

  // full has its return at index 8, leaving no slot for an inserted word; seven has its return at
  // 7.
  Row full{0x41800003, 1, 2, 3, 4, 5, 6, 7, 0x43A00000};
  Row seven{0x41800003, 1, 2, 3, 4, 5, 6, 0x43A00000, 0};
  Row no_return{0x41800003, 1, 2, 3, 4, 5, 6, 7, 8};
  Row wrong_entry{0x41800007, 0x43A00000};
  const struct {
    const char* name;
    Row row;
    std::uint32_t cycles;
    ScheduleReason reason;
  } cases[] = {
      {"0x80001 cycles", sender, 0x80001, ScheduleReason::PlanOffsetRange},
      {"return at index 8", full, 1, ScheduleReason::PlanOffsetRange},
      {"no return", no_return, 1, ScheduleReason::PlanOffsetReturn},
      {"entry", wrong_entry, 1, ScheduleReason::PlanOffsetEntry},
  };
  for (const auto& c : cases) {
    Row r = c.row;
    const auto result = offset_plan(r, c.cycles);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), schedule(c.reason)) << c.name;
    EXPECT_EQ(r, c.row) << c.name;
  }
  // A return at index 7 still leaves room for one word; the largest offset fits.
  ASSERT_TRUE(offset_plan(seven, 0x80000).has_value());
  // The inserted wait for 0x80000 cycles sits at index 1, and the rest shift right, pushing the
  // return to index 8.
  EXPECT_EQ(seven, (Row{0x41800003, 0x40A7FFFF, 1, 2, 3, 4, 5, 6, 0x43A00000}));
}

TEST(PatchAddresses, ReceiverAddressBounds) {
  const Row pending{0x41800003, 0x641C0040, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0, 0};
  // Rejected: below the window, unaligned, one word past 0x57FFC, zero, and the top of the 32-bit
  // range.
  for (std::uint32_t address : {0x4FFFCu, 0x50002u, 0x58000u, 0u, 0xFFFFFFFCu}) {
    Row row = pending;
    EXPECT_EQ(patch_receiver_address(row, address), std::unexpected(ExchangeError::Address(address)));
    EXPECT_EQ(row, pending);
  }
  Row row = pending;
  ASSERT_TRUE(patch_receiver_address(row, 0x57FFC).has_value());
  // 0x57FFC / 4 = 0x15FFF, written as 0x14000 | 0x1FFF into the window word.
  EXPECT_EQ(row[3], 0x61900000u | 0x14000u | 0x1FFFu);
  // Patching again replaces the window word instead of mixing the two.
  ASSERT_TRUE(patch_receiver_address(row, 0x50000).has_value());
  EXPECT_EQ(row[3], 0x61914000u);
  // The mask keeps bits 13 and 15 as they were.
  Row odd{0x41800003, 0x6190A000, 0x43A00000};
  ASSERT_TRUE(patch_receiver_address(odd, 0x50004).has_value());
  // 0x50004 / 4 = 0x14001; OR with the kept 0xA000 gives 0x1E001.
  EXPECT_EQ(odd[1], 0x6191E001u);

  Row no_pic{0x41800003, 0x40A00005, 0x43A00000};
  // A row with no window word has nothing to patch, so the address itself is reported.
  EXPECT_EQ(patch_receiver_address(no_pic, 0x50000), std::unexpected(ExchangeError::Address(0x50000)));
}

TEST(PatchAddresses, SenderAddressBounds) {
  const Row sender{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0};
  const Row no_send{0x41800003, 0x40A0008A, 0x43A00000};
  const struct {
    const Row& row;
    std::uint32_t address;
  } failures[] = {
      {sender, 0x60002},
      {no_send, 0x60000},
      // The send's base field holds 18 bits: 0x100000 would wrap to address 0.
      {sender, 0x100000},
      {sender, 0xFFFFFFFC},
  };
  for (const auto& f : failures) {
    Row row = f.row;
    EXPECT_EQ(patch_sender_address(row, f.address), std::unexpected(ExchangeError::Address(f.address)));
    EXPECT_EQ(row, f.row);
  }
  Row row = sender;
  // 0xFFFFC is the highest accepted address: word 0x3FFFF fills the 18-bit base field.
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).has_value());
  EXPECT_EQ(row[2], 0x78000001u | (0x3FFFFu << 3));
  // A second patch replaces the first.
  ASSERT_TRUE(patch_sender_address(row, 0x60000).has_value());
  EXPECT_EQ(row[2], 0x780C0001u);
}

TEST(FinalizePointReceiver, PatchIndexChecks) {
  Row pending{0x00000001, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0};
  // The patch value must fit 13 bits (0x1FFF is accepted, 0x2000 is not), and the index must fall
  // within the eight words left after the index word is dropped.
  EXPECT_EQ(finalize_point_receiver(pending, 0x2000),
            std::unexpected(schedule(ScheduleReason::PointReceiverPatchIndex)));
  EXPECT_TRUE(finalize_point_receiver(pending, 0x1FFF).has_value());
  Row bad = pending;
  bad[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad, 64), std::unexpected(schedule(ScheduleReason::PointReceiverPatchIndex)));
  bad[0] = 7;
  const auto last = finalize_point_receiver(bad, 64);
  ASSERT_TRUE(last.has_value());
  // Index 7 patched the word shifted in from position 8, which was zero, so it reads 64; word 8 is
  // the vacated slot and stays zero.
  EXPECT_EQ((*last)[7], 64u);
  EXPECT_EQ((*last)[8], 0u);
}

TEST(NormalizeSender, ClearsTheFirstSendOnly) {
  std::vector<std::uint32_t> row{0x41800003, 0x40A0008A, 0x780C0001, 0x780C0002, 0x43A00000};
  EXPECT_TRUE(has_sender_instruction(row));
  const auto found = normalize_sender_instruction(row);
  ASSERT_TRUE(found.has_value());
  // Only the first send's base field is cleared; the result reports that word's index and its
  // value before clearing.
  EXPECT_EQ(found->first, 2u);
  EXPECT_EQ(found->second, 0x780C0001u);
  EXPECT_EQ(row, (std::vector<std::uint32_t>{0x41800003, 0x40A0008A, 0x78000001, 0x780C0002, 0x43A00000}));

  std::vector<std::uint32_t> none{0x41800003, 0x74600001, 0x43A00000};
  const auto before = none;
  // has_sender_instruction does not treat 0x74600001 as a send, so a row holding only that word is
  // left untouched.
  EXPECT_FALSE(has_sender_instruction(none));
  EXPECT_FALSE(normalize_sender_instruction(none).has_value());
  EXPECT_EQ(none, before);
}

}  // namespace
}  // namespace vrk_exchange
