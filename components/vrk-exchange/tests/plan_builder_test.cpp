/*
 * Exercises PlanProgramBuilder, which joins scheduled exchange rows into one program for a tile. A
 * fresh builder holds only the sync word 0x41800003 and zero event cycles. append_scheduled_row
 * requires each row to open with that sync and close with br_m(10), drops both, and rewrites the
 * row's first timed event to wait only the cycles left after those already planned, so every event
 * keeps its time from the epoch start. finish, finish_into and finished_size pad with delay words
 * up to a horizon and append the return. Failed appends change nothing, and reset restores the
 * fresh state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/plan_builder.hpp"

namespace vrk_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

TEST(PlanProgramBuilder, DefaultFinishes) {
  // A fresh builder holds only the sync word; finish(5) pads with delay(4), which costs 5, before
  // the br_m(10) return.
  EXPECT_EQ(PlanProgramBuilder().words(), Words{0x41800003});
  EXPECT_EQ(PlanProgramBuilder().event_cycles(), 0u);
  EXPECT_EQ(PlanProgramBuilder().finish(0), (Words{0x41800003, 0x43A00000}));
  EXPECT_EQ(PlanProgramBuilder().finish(5), (Words{0x41800003, 0x40A00004, 0x43A00000}));
}

TEST(PlanProgramBuilder, SenderThenSecondRowKeepsEpochTiming) {
  PlanProgramBuilder builder;
  // 0x40A0008A is delay(138), which costs 139, and the send adds 1, so event_cycles reaches 140;
  // the row's return is dropped.
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000}).has_value());
  EXPECT_EQ(builder.words(), (Words{0x41800003, 0x40A0008A, 0x78000001}));
  EXPECT_EQ(builder.event_cycles(), 140u);

  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, 0x40A000C7, 0x78000002, 0x43A00000}).has_value());
  // The second row's sync and return are dropped. Its delay(199), due 200 cycles from the epoch
  // start, is rewritten to delay(59) so that 140 + 60 = 200, and its send then ends at 201.
  EXPECT_EQ(builder.words(), (Words{0x41800003, 0x40A0008A, 0x78000001, 0x40A0003B, 0x78000002}));
  EXPECT_EQ(builder.event_cycles(), 201u);
  EXPECT_EQ(plan_event_cycles(builder.words()), 201u);

  // Finishing at 250 pads the 201 cycles with delay(48), which costs 49.
  const auto program = std::move(builder).finish(250);
  EXPECT_EQ(program, (Words{0x41800003, 0x40A0008A, 0x78000001, 0x40A0003B, 0x78000002, 0x40A00030, 0x43A00000}));
  EXPECT_EQ(plan_event_cycles(*program), 250u);
}

TEST(PlanProgramBuilder, AppendFailuresLeaveTheBuilderUnchanged) {
  const Row first{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000};
  // The first row ends at 140, so a second row's first timed event must end after that; xpic(112)
  // ends at 113, pic(127) at 128 and delay(139) exactly at 140, and all three are rejected as
  // overlaps.
  const struct {
    const char* name;
    Row row;
    ScheduleReason reason;
  } cases[] = {
      {"xpic of 113 cycles", Row{0x41800003, delay_xpic(112, 0, 0), 0x43A00000},
       ScheduleReason::OverlappingTileExchangeRoles},
      {"delay of exactly 140", Row{0x41800003, delay(139), 0x78000001, 0x43A00000},
       ScheduleReason::OverlappingTileExchangeRoles},
      // The overlap check comes before the rewrite, so a short send reports the overlap.
      {"send of one word", Row{0x41800003, 0x78000001, 0x43A00000}, ScheduleReason::OverlappingTileExchangeRoles},
      {"no timed event", Row{0x41800003, sans(1), 0x43A00000}, ScheduleReason::ExchangeRowHasNoTimedEvent},
      {"entry", Row{0x41800007, delay(500), 0x43A00000}, ScheduleReason::ExchangeRowEntry},
      {"no return", Row{0x41800003, delay(500), 1, 2, 3, 4, 5, 6, 7}, ScheduleReason::ExchangeRowReturn},
      {"pic must fit", Row{0x41800003, delay_pic(127, 0, 0), 0x43A00000}, ScheduleReason::OverlappingTileExchangeRoles},
  };
  for (const auto& c : cases) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(first).has_value());
    const auto result = builder.append_scheduled_row(c.row);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), ExchangeError::Schedule(c.reason)) << c.name << ": " << result.error().debug();
    // Both words and event_cycles stay as the first row left them after every failure.
    EXPECT_EQ(builder.words(), (Words{0x41800003, 0x40A0008A, 0x78000001})) << c.name;
    EXPECT_EQ(builder.event_cycles(), 140u) << c.name;
  }
}

// A row whose first timed event is a send cannot absorb the cycles already
// spent: the send's length is its word count.
TEST(PlanProgramBuilder, SendAsFirstTimedEventIsNotADelay) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, delay(0), 0x43A00000}).has_value());
  ASSERT_EQ(builder.event_cycles(), 1u);
  // This send costs 2 and ends after cycle 1, so it passes the overlap check and fails only
  // because it cannot be rewritten.
  const auto result = builder.append_scheduled_row(Row{0x41800003, *encode_send(1, 1, 0), 0x43A00000});
  EXPECT_EQ(result, std::unexpected(ExchangeError::Schedule(ScheduleReason::FirstScheduledEventIsNotADelay)));
  EXPECT_EQ(builder.words(), (Words{0x41800003, delay(0)}));
}

TEST(PlanProgramBuilder, ReceiverRowsShortenTheirWaits) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, delay(9), 0x43A00000}).has_value());
  // A delay_xpic and a delay_pic as first timed events are shortened in their own fields.
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, delay_xpic(112, 0, 64), 0x64000640, 0x43A00000}));
  EXPECT_EQ(builder.words().back(), 0x64000640u);
  EXPECT_EQ(builder.words()[2], delay_xpic(102, 0, 64));
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, delay_pic(126, 0, 0x14005), 0x43A00000}));
  // delay_pic(126), which costs 127, is cut to 127 - 114 = 13 cycles, so its field holds 12.
  EXPECT_EQ(builder.words().back(), delay_pic(12, 0, 0x14005));
  EXPECT_EQ(builder.event_cycles(), 127u);
}

TEST(PlanProgramBuilder, UntimedRowsOnlyAtTheEpochStart) {
  PlanProgramBuilder builder;
  // At zero cycles, a row without a timed event is taken as it is and adds no cycles.
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, sans(1), 0x43A00000}).has_value());
  EXPECT_EQ(builder.words(), (Words{0x41800003, sans(1)}));
  EXPECT_EQ(builder.event_cycles(), 0u);
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, delay(3), 0x43A00000}).has_value());
  EXPECT_EQ(builder.append_scheduled_row(Row{0x41800003, sans(1), 0x43A00000}),
            std::unexpected(ExchangeError::Schedule(ScheduleReason::ExchangeRowHasNoTimedEvent)));
}

TEST(PlanProgramBuilder, FinishHorizons) {
  auto make = [] {
    PlanProgramBuilder builder;
    EXPECT_TRUE(builder.append_scheduled_row(Row{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000}).has_value());
    return builder;
  };
  // 139 comes before the first row's 140 and fails; 140 needs no padding; 141 adds delay(0), which
  // costs 1.
  EXPECT_EQ(make().finish(139),
            std::unexpected(ExchangeError::Schedule(ScheduleReason::PlanHorizonPrecedesTileEvents)));
  EXPECT_EQ(make().finish(140), (Words{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000}));
  EXPECT_EQ(make().finish(141), (Words{0x41800003, 0x40A0008A, 0x78000001, delay(0), 0x43A00000}));
}

// One builder serves every epoch of a thread: finishing leaves it as it was,
// and a reset one builds what a fresh one does, even after a failed append.
TEST(PlanProgramBuilder, ReusedBuilderMatchesAFreshOne) {
  const Row sender{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000};
  const Row receiver{0x41800003, 0x40A000C7, 0x78000002, 0x43A00000};
  PlanProgramBuilder fresh;
  ASSERT_TRUE(fresh.append_scheduled_row(sender).has_value());
  ASSERT_TRUE(fresh.append_scheduled_row(receiver).has_value());
  const auto expected = fresh.finish(250);
  ASSERT_TRUE(expected.has_value());
  // Finishing a named builder does not consume it: a second finish gives the same program, and
  // event_cycles stays at 201.
  EXPECT_EQ(fresh.finish(250), expected);
  EXPECT_EQ(fresh.event_cycles(), 201u);

  PlanProgramBuilder reused;
  // Two full delays bring the builder to 0x100000 cycles, so the later delay(3) row overlaps and
  // fails.
  ASSERT_TRUE(reused.append_scheduled_row(Row{0x41800003, delay(0x7FFFF), delay(0x7FFFF), 0x43A00000}));
  ASSERT_TRUE(reused.finish(0x100000).has_value());
  ASSERT_FALSE(reused.append_scheduled_row(Row{0x41800003, delay(3), 0x43A00000}).has_value());
  reused.reset();
  EXPECT_EQ(reused.words(), Words{0x41800003});
  EXPECT_EQ(reused.event_cycles(), 0u);
  ASSERT_TRUE(reused.append_scheduled_row(sender).has_value());
  ASSERT_TRUE(reused.append_scheduled_row(receiver).has_value());
  EXPECT_EQ(reused.finish(250), expected);
  // The finished program's storage is sized exactly to its words.
  EXPECT_EQ(reused.finish(250)->capacity(), expected->size());
}

// Programs laid side by side: each appended program is the one finish gives,
// of the size announced, and a horizon before the tile's events appends
// nothing.
TEST(PlanProgramBuilder, FinishIntoAppendsWhatFinishGives) {
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, 0x40A0008A, 0x78000001, 0x43A00000}).has_value());
  Words side_by_side{7, 8};
  for (const std::uint32_t horizon : {140u, 141u, 0x100000u}) {
    SCOPED_TRACE(horizon);
    const auto program = builder.finish(horizon);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(builder.finished_size(horizon), program->size());
    const std::size_t before = side_by_side.size();
    ASSERT_TRUE(builder.finish_into(horizon, side_by_side).has_value());
    EXPECT_EQ(Words(side_by_side.begin() + static_cast<std::ptrdiff_t>(before), side_by_side.end()), *program);
  }
  const Words kept = side_by_side;
  // Horizon 139 is refused by both finished_size and finish_into, and side_by_side stays
  // unchanged.
  EXPECT_FALSE(builder.finished_size(139).has_value());
  EXPECT_FALSE(builder.finish_into(139, side_by_side).has_value());
  EXPECT_EQ(side_by_side, kept);
}

// A gap longer than one delay word is padded with several, so the program
// still lasts exactly the horizon.
TEST(PlanProgramBuilder, LongGapsArePaddedToTheExactHorizon) {
  const struct {
    std::uint32_t horizon;
    Words tail;
  } cases[] = {
      {0x80000, {delay(0x7FFFF)}},
      {0x80001, {delay(0x7FFFF), delay(0)}},
      {0x100005, {delay(0x7FFFF), delay(0x7FFFF), delay(4)}},
  };
  for (const auto& c : cases) {
    const auto program = PlanProgramBuilder().finish(c.horizon);
    ASSERT_TRUE(program.has_value());
    Words expected{0x41800003};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back(0x43A00000);
    EXPECT_EQ(*program, expected) << c.horizon;
    EXPECT_EQ(plan_event_cycles(*program), c.horizon);
  }
  const auto longest = PlanProgramBuilder().finish(0xFFFFFFFF);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(plan_event_cycles(*longest), 0xFFFFFFFFu);
  // 0xFFFFFFFF takes 8191 full delays (0xFFF80000 cycles) plus one delay(0x7FFFE), so 8192 delay
  // words lie between the sync and the return.
  EXPECT_EQ(longest->size(), 1u + 8192u + 1u);
}

}  // namespace
}  // namespace vrk_exchange
