/*
 * Tests how the transfers of each exchange phase in a Schedule are validated, grouped by source,
 * tensor and byte count, coloured into time slots and turned into per-tile instruction rows that
 * share one cycle horizon. Each test builds a schedule from home and staging allocations and
 * lowers it through an AllocationIndex over those allocations. It then compares the results with
 * golden rows, exact error messages, captured log lines or a reference colouring. The row scanners
 * and expect_lockstep read the emitted words directly, so the checks do not depend on how the
 * lowering builds them internally.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vrk_base/log.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_exchange/exchange.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_compiler {
namespace {

using vrk_exchange::Row;
using vrk_testing::ErrorIs;

// A function-local static is built once on the first call, so every test and every point_to_point
// golden plan uses the same topology instance that lower() passes to the lowering.
const vrk_exchange::Topology& k710() {
  static const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  return topology;
}

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  // Home buffers are 0x4000 bytes, start at phase 0 and never expire (kOpenLifetime), so a tile
  // with a home can always act as a source for that tensor.
  return Allocation{TensorId(tensor), tile, address, 0x4000, 0, kOpenLifetime, AllocationKind::home()};
}

// A receive buffer filled by exchange phase `phase`, read by phase + 1.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase,
                   std::size_t until = 0) {
  // Lifetime is [phase, until); passing until = 0 selects phase + 1. For example, staging(4, 1,
  // 0x50400, 0, 3) stays live through phase 2, which lets a later exchange phase send from it.
  return Allocation{TensorId(tensor), tile,      address, 0x400, phase, until == 0 ? phase + 1 : until,
                    AllocationKind::exchange_staging(phase)};
}

Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor, std::uint32_t bytes) {
  // Argument order is source, destination, tensor, bytes; the tensor comes third, not first.
  return Transfer{source, destination, TensorId(tensor), bytes};
}

// One exchange phase (index 0) and the compute phase that reads it.
Schedule one_exchange(std::vector<Transfer> transfers, std::vector<Allocation> allocations,
                      std::uint16_t tile_count = 1472) {
  // The default of 1472 tiles matches the shared topology; passing 1473 triggers the "too few
  // tiles" error. The exchange sits at index 0 and its reader at index 1, so staging(..., 0)
  // buffers belong to this exchange.
  Schedule s{.tile_count = tile_count};
  s.phases.push_back(ExchangePhase{std::move(transfers)});
  s.phases.push_back(ComputePhase{OpId(1), {}});
  s.allocations = std::move(allocations);
  return s;
}

CompileResult<std::vector<LoweredExchangePhase>> lower(const Schedule& s) {
  // Lowering finds home and staging buffers through this index, so only allocations placed in
  // s.allocations can satisfy a transfer.
  const AllocationIndex index(s.allocations);
  return s.lower_exchanges_with_index(k710(), index);
}

std::string error_of(const Schedule& s) {
  auto result = lower(s);
  // Success collapses to the literal "ok", so table cases can compare one string for both
  // outcomes.
  return result ? std::string("ok") : result.error().message();
}

// The cycle count plan_event_cycles gives for a row; tests compare it with the epoch horizon.
std::uint32_t cycles(std::span<const std::uint32_t> words) { return vrk_exchange::plan_event_cycles(words).value(); }

// The byte address the row's first send reads from.
std::uint32_t send_address(std::span<const std::uint32_t> row) {
  for (std::uint32_t word : row) {
    // Matches the first word whose top five bits equal those of 0x78000000 and reads bits 3..20 as
    // a word index. For example, 0x780C0001 gives 0x18000, and times 4 gives 0x60000.
    if ((word & 0xF8000000u) == 0x78000000u) return ((word >> 3) & 0x3FFFFu) * 4;
  }
  // Real results are at most 0x3FFFF * 4 = 0xFFFFC, so 0xFFFFFFFF cannot be mistaken for a found
  // address.
  return 0xFFFFFFFFu;
}

// The byte address the row's first delay_pic receives into.
std::uint32_t receive_address(std::span<const std::uint32_t> row) {
  for (std::uint32_t word : row) {
    // The six-bit mask keeps bit 26, so words such as 0x641C0040 are skipped. For example,
    // 0x61914010 has low 18 bits 0x14010, and times 4 gives 0x50040.
    if ((word & 0xFC000000u) == 0x60000000u) return (word & 0x3FFFFu) * 4;
  }
  return 0xFFFFFFFFu;
}

// Every program of the phase ends with the return word after exactly the horizon.
void expect_lockstep(const LoweredExchangeEpoch& epoch) {
  for (const auto& [tile, words] : epoch.tile_rows) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    // An empty row aborts only this helper through ASSERT. Otherwise each tile program must open
    // with the sync word, contain the return word exactly once as its last word, and last exactly
    // estimated_cycles, which shows that padding delays line all tiles up.
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), vrk_exchange::kExchangeSync);
    EXPECT_EQ(words.back(), vrk_exchange::kReturnWord);
    EXPECT_EQ(std::count(words.begin(), words.end(), vrk_exchange::kReturnWord), 1);
    EXPECT_EQ(cycles(words), epoch.cost.estimated_cycles);
  }
}

// Transfers are checked in list order and the first failure sets the message. A transfer to its
// own tile or of zero bytes is invalid, and two transfers to the same (destination, tensor) clash
// whatever their sources or sizes.
TEST(ValidateTransfers, FirstFailingTransferDecides) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::string error;
  };
  // The last two cases hold the same three transfers in different orders. The clash is only seen
  // at its second occurrence, so whichever fault appears earlier in the list wins: the duplicate
  // at index 1, or the self-transfer at index 1.
  const Case cases[] = {
      {"empty", {}, "ok"},
      {"distinct targets", {transfer(0, 1, 4, 8), transfer(0, 2, 4, 8), transfer(3, 1, 5, 8)}, "ok"},
      {"to its own tile", {transfer(3, 3, 4, 8)}, "invalid graph: invalid exchange transfer"},
      {"zero bytes", {transfer(3, 4, 4, 0)}, "invalid graph: invalid exchange transfer"},
      {"duplicate target, other source", {transfer(1, 9, 4, 8), transfer(2, 9, 4, 8)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"duplicate target, same source and bytes", {transfer(1, 9, 4, 8), transfer(1, 9, 4, 8)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"duplicate before invalid", {transfer(1, 9, 4, 8), transfer(2, 9, 4, 8), transfer(5, 5, 1, 4)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"invalid before duplicate", {transfer(1, 9, 4, 8), transfer(5, 5, 1, 4), transfer(2, 9, 4, 8)},
       "invalid graph: invalid exchange transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_transfers(c.transfers);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.error);
    if (!result) {
      // Every validation failure here, duplicate or malformed, is a Graph error.
      EXPECT_EQ(result.error().kind(), CompileError::Kind::Graph);
    }
  }
}

// A single 2-to-0 transfer of one word gives the point-to-point rows of the
// K710 pair logical 2 (physical 64) -> logical 0 (physical 0), patched.
TEST(LowerExchanges, SingleTransferTwoToZeroGolden) {
  // Source tile 2 keeps tensor 1 at home at 0x60000, and destination tile 0 receives into its
  // phase-0 staging buffer at 0x50040.
  const Schedule s = one_exchange({transfer(2, 0, 1, 4)}, {home(1, 2, 0x60000), staging(1, 0, 0x50040, 0)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 1u);
  const LoweredExchangePhase& phase = lowered->front();
  EXPECT_EQ(phase.phase, 0u);
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs.front();
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups.front();
  EXPECT_EQ(group.source_tile, 2u);
  EXPECT_EQ(group.destination_tiles, std::vector<std::uint16_t>{0});
  EXPECT_EQ(group.tensor, TensorId(1));
  EXPECT_EQ(group.bytes, 4u);
  // A single destination uses the point-to-point form with absolute addresses.
  EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
  // Send base word 0x60000 / 4 = 0x18000 in bits 3..20: 0x78000001 | 0xC0000.
  EXPECT_EQ(group.sender, (Row{0x41800003, 0x40A0008A, 0x780C0001, 0x43A00000, 0, 0, 0, 0, 0}));
  // The first delay_xpic carries the sender's physical tile 64 (0x40); the
  // delay_pic the window word 0x14000 | (0x50040 - 0x50000) / 4.
  ASSERT_EQ(group.receivers.size(), 1u);
  EXPECT_EQ(group.receivers[0],
            (Row{0x41800003, 0x641C0040, 0x64000640, 0x61914010, 0x40A00005, 0x43A00000, 0, 0, 0}));

  // Sender 139 + 1 = 140 cycles, receiver 113 + 58 = 171: the sender waits 31
  // more cycles (delay of 30) before its return.
  const ExchangeCost cost{1, 171, 1};
  // Four bytes give one payload word, and the horizon 171 is the slower receiver's count. The
  // epoch and the phase report the same cost because the phase has just one epoch.
  EXPECT_EQ(epoch.cost, cost);
  EXPECT_EQ(phase.cost, cost);
  // Tile programs drop the zero padding of the fixed-size rows. The sender gains the padding delay
  // 0x40A0001E before its return; the receiver is already at the horizon and is unchanged.
  const std::map<std::uint16_t, std::vector<std::uint32_t>> rows = {
      {0, {0x41800003, 0x641C0040, 0x64000640, 0x61914010, 0x40A00005, 0x43A00000}},
      {2, {0x41800003, 0x40A0008A, 0x780C0001, 0x40A0001E, 0x43A00000}},
  };
  EXPECT_EQ(epoch.tile_rows, rows);
}

// Logical 0 to logical 1, 2 and 47 (physical 2, 64, 1411), one word: start
// cycle 70, receive cycles 42, 39 and 0.
TEST(LowerExchanges, MulticastGroupGolden) {
  // Transfers list tile 47 first, yet the group's destinations come out sorted as 1, 2, 47.
  const Schedule s = one_exchange(
      {transfer(0, 47, 3, 4), transfer(0, 1, 3, 4), transfer(0, 2, 3, 4)},
      {home(3, 0, 0x60000), staging(3, 1, 0x50040, 0), staging(3, 2, 0x50080, 0), staging(3, 47, 0x57FFC, 0)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = lowered->front().epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups.front();
  EXPECT_EQ(group.destination_tiles, (std::vector<std::uint16_t>{1, 2, 47}));
  EXPECT_EQ(group.sender, (Row{0x41800003, 0x40A00045, 0x780C0003, 0x43A00000, 0, 0, 0, 0, 0}));
  // Window words 0x10, 0x20 and 0x1FFF, paired with the destinations in order.
  const std::vector<Row> receivers = {
      Row{0x41800003, 0x640A8000, 0x61994010, 0x40A00005, 0x43A00000, 0, 0, 0, 0},
      Row{0x41800003, 0x6409C000, 0x61A94020, 0x40A00005, 0x43A00000, 0, 0, 0, 0},
      Row{0x41800003, 0x64000000, 0x62F95FFF, 0x40A00005, 0x43A00000, 0, 0, 0, 0},
  };
  EXPECT_EQ(group.receivers, receivers);
  // Costs: sender 71, receivers 43 + 58 = 101, 40 + 60 = 100, 1 + 102 = 103.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, 103, 1}));
  // A delay of n adds n + 1 cycles, as the sender's 30 for 31 in the two-to-zero case shows. Here
  // the sender needs 103 - 71 = 32 (delay 0x1F), tile 1 needs 2 (delay 1), tile 2 needs 3 (delay
  // 2), and tile 47 is already at 103.
  const std::map<std::uint16_t, std::vector<std::uint32_t>> rows = {
      {0, {0x41800003, 0x40A00045, 0x780C0003, 0x40A0001F, 0x43A00000}},
      {1, {0x41800003, 0x640A8000, 0x61994010, 0x40A00005, 0x40A00001, 0x43A00000}},
      {2, {0x41800003, 0x6409C000, 0x61A94020, 0x40A00005, 0x40A00002, 0x43A00000}},
      {47, {0x41800003, 0x64000000, 0x62F95FFF, 0x40A00005, 0x43A00000}},
  };
  EXPECT_EQ(epoch.tile_rows, rows);
}

TEST(LowerExchanges, EmptyPhaseHasNoEpochAndZeroCost) {
  // Capturing at debug level also records the per-phase composition line, even though no programs
  // are built.
  vrk_base::log::Capture capture("debug");
  const Schedule s = one_exchange({}, {});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 1u);
  // An exchange phase with no transfers still yields a record: index 0, no epochs and a default
  // cost.
  EXPECT_EQ(lowered->front(), (LoweredExchangePhase{0, {}, ExchangeCost{}}));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG composed exchange programs horizon=0 tile_rows={}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO lowered exchange schedule phases=1 launches=0"), std::string::npos) << lines[1];
}

TEST(LowerExchanges, RecordsComeOutInPhaseOrderAndLogTheirLaunches) {
  Schedule s{.tile_count = 1472};
  // Records exist only for exchange phases, indexed by their position in s.phases (1, 3 and 5).
  // The staging buffers therefore name phases 1 and 5.
  s.phases = {ComputePhase{OpId(0), {}}, ExchangePhase{{transfer(2, 0, 1, 4)}}, ComputePhase{OpId(2), {}},
              ExchangePhase{},           ComputePhase{OpId(4), {}},          ExchangePhase{{transfer(0, 2, 1, 4)}},
              ComputePhase{OpId(6), {}}};
  s.allocations = {home(1, 2, 0x60000), staging(1, 0, 0x50040, 1), home(1, 0, 0x60000), staging(1, 2, 0x50040, 5)};
  // At info level only the closing summary is captured. launches counts epochs, so the empty phase
  // 3 adds nothing: 2 launches for 3 phases.
  vrk_base::log::Capture capture("info");
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 3u);
  EXPECT_EQ((*lowered)[0].phase, 1u);
  EXPECT_EQ((*lowered)[1].phase, 3u);
  EXPECT_EQ((*lowered)[2].phase, 5u);
  EXPECT_EQ((*lowered)[0].epochs.size(), 1u);
  EXPECT_TRUE((*lowered)[1].epochs.empty());
  EXPECT_EQ((*lowered)[2].epochs.size(), 1u);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("lowered exchange schedule phases=3 launches=2"), std::string::npos);
}

// Phases lower on several workers, except with debug events on: then they
// come in phase order.
TEST(LowerExchanges, DebugEventsComeInPhaseOrder) {
  Schedule s{.tile_count = 1472};
  s.phases = {ExchangePhase{{transfer(2, 0, 1, 4)}}, ComputePhase{OpId(1), {}}, ExchangePhase{{transfer(0, 2, 1, 4)}},
              ComputePhase{OpId(3), {}}, ExchangePhase{{transfer(5, 7, 3, 4)}}, ComputePhase{OpId(5), {}}};
  s.allocations = {home(1, 2, 0x60000), staging(1, 0, 0x50040, 0), home(1, 0, 0x60000), staging(1, 2, 0x50040, 2),
                   home(3, 5, 0x60000), staging(3, 7, 0x50040, 4)};
  // The filter enables debug output for the compiler module only. That gives a rows line and a
  // composed line per phase, then the summary: 7 lines in all.
  vrk_base::log::Capture capture("vrk_compiler=debug");
  ASSERT_TRUE(lower(s));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 7u);
  // The trailing space after each source number keeps, for example, "source=2 " from matching a
  // longer number such as 20.
  const char* expected[] = {"lowered multicast rows source=2 ", "composed exchange programs",
                            "lowered multicast rows source=0 ", "composed exchange programs",
                            "lowered multicast rows source=5 ", "composed exchange programs",
                            "lowered exchange schedule phases=3 launches=3"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  }
}

TEST(LowerExchanges, SameSourceTensorAndBytesFormOneMulticastGroup) {
  // Both transfers share source 1, tensor 5 and 64 bytes, so they join one group with two
  // destinations.
  const Schedule s = one_exchange({transfer(1, 2, 5, 64), transfer(1, 3, 5, 64)},
                                  {home(5, 1, 0x60000), staging(5, 2, 0x50000, 0), staging(5, 3, 0x50100, 0)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = lowered->front().epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 1u);
  const LoweredExchangeGroup& group = epoch.groups.front();
  EXPECT_EQ(group.destination_tiles, (std::vector<std::uint16_t>{2, 3}));
  // Multicast form: the first receiver wait names the sender's physical tile
  // (logical 1 is physical 2), and the send of a multi-receiver group takes direction 3.
  ASSERT_EQ(group.receivers.size(), 2u);
  EXPECT_EQ(group.receivers[0][1] & 0x1FFFu, 2u);
  EXPECT_EQ(group.receivers[1][1] & 0x1FFFu, 2u);
  EXPECT_EQ(send_address(group.sender), 0x60000u);
  EXPECT_EQ(receive_address(group.receivers[0]), 0x50000u);
  EXPECT_EQ(receive_address(group.receivers[1]), 0x50100u);
  // 64 bytes are 16 words.
  EXPECT_EQ(epoch.cost.payload_words, 16u);  // counted once for two destinations
  expect_lockstep(epoch);
}

// Equal keys (same source and tensor, other byte counts): the higher group
// index is coloured first, so the 128-byte group takes slot 0 in the
// point-to-point form and the 64-byte group the second slot in multicast form.
TEST(LowerExchanges, DifferentByteCountsTakeTwoSlotsHighestIndexFirst) {
  // Same source and tensor, but the sizes differ, so there are two groups. Both include tile 1, so
  // they conflict and need different slots.
  const Schedule s = one_exchange({transfer(1, 2, 5, 64), transfer(1, 3, 5, 128)},
                                  {home(5, 1, 0x60000), staging(5, 2, 0x50000, 0), staging(5, 3, 0x50100, 0)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = lowered->front().epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);
  const LoweredExchangeGroup& first = epoch.groups[0];
  const LoweredExchangeGroup& second = epoch.groups[1];
  EXPECT_EQ(first.bytes, 128u);
  EXPECT_EQ(second.bytes, 64u);

  // Slot 0 is the plain point-to-point plan, patched.
  auto plan = k710().point_to_point(1, 3, 32).value();
  Row receiver = vrk_exchange::finalize_point_receiver(plan.receiver, 2).value();
  ASSERT_TRUE(vrk_exchange::patch_sender_address(plan.sender, 0x60000));
  ASSERT_TRUE(vrk_exchange::patch_receiver_address(receiver, 0x50100));
  EXPECT_EQ(first.sender, plan.sender);
  EXPECT_EQ(first.receivers, std::vector<Row>{receiver});

  // Slot 1 starts one cycle after slot 0's horizon: every row opens with a
  // delay of exactly that many cycles (delay field = horizon).
  std::uint32_t first_horizon = cycles(first.sender);
  for (const Row& row : first.receivers) first_horizon = std::max(first_horizon, cycles(row));
  // Slot 1 is shifted by prepending one delay word, so every field after it moves up one place.
  EXPECT_EQ(second.sender[1], vrk_exchange::delay(first_horizon));
  ASSERT_EQ(second.receivers.size(), 1u);
  EXPECT_EQ(second.receivers[0][1], vrk_exchange::delay(first_horizon));
  // Index 2 rather than 1, because word 1 is now the leading delay.
  EXPECT_EQ(second.receivers[0][2] & 0x1FFFu, 2u);  // multicast receiver: names the sender
  EXPECT_EQ(send_address(second.sender), 0x60000u);
  EXPECT_EQ(receive_address(second.receivers[0]), 0x50000u);

  std::uint32_t horizon = cycles(second.sender);
  for (const Row& row : second.receivers) horizon = std::max(horizon, cycles(row));
  EXPECT_GT(horizon, first_horizon);
  // Payload adds both groups: 16 words for 64 bytes plus 32 for 128 bytes.
  EXPECT_EQ(epoch.cost, (ExchangeCost{1, horizon, 16 + 32}));
  // Tile 3 only takes part in the first slot and still runs to the end.
  ASSERT_EQ(epoch.tile_rows.size(), 3u);
  expect_lockstep(epoch);
}

TEST(LowerExchanges, DisjointGroupsShareSlotZeroAtOffsetZero) {
  // The groups share no tile, so both take colour 0 and run side by side from offset 0. The two
  // homes sit at different addresses so each sender's patch can be told apart.
  const Schedule s = one_exchange({transfer(1, 2, 5, 64), transfer(3, 4, 6, 64)},
                                  {home(5, 1, 0x60000), home(6, 3, 0x61000), staging(5, 2, 0x50000, 0),
                                   staging(6, 4, 0x50000, 0)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = lowered->front().epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);
  // Both in the point-to-point form at offset 0, in group order.
  for (std::size_t i = 0; i < 2; ++i) {
    // 16 words equal the 64 bytes sent.
    const auto plan = k710().point_to_point(epoch.groups[i].source_tile, epoch.groups[i].destination_tiles[0], 16);
    ASSERT_TRUE(plan);
    Row sender = plan->sender;
    ASSERT_TRUE(vrk_exchange::patch_sender_address(sender, i == 0 ? 0x60000 : 0x61000));
    EXPECT_EQ(epoch.groups[i].sender, sender);
  }
  EXPECT_EQ(epoch.groups[0].source_tile, 1u);
  EXPECT_EQ(epoch.groups[1].source_tile, 3u);
  expect_lockstep(epoch);
}

// Tile 5 holds tensor 7 at home and sends it to tile 2, which forwards it to
// tile 3 in the same phase.
std::vector<Allocation> relay_allocations() {
  // Tile 2's staging buffer at 0x50100 is both the target of the home send and the source of the
  // relay. Tile 3's buffer at 0x50200 receives the relay.
  return {home(7, 5, 0x60000), staging(7, 2, 0x50100, 0), staging(7, 3, 0x50200, 0)};
}

TEST(LowerExchanges, RelayRunsAfterTheSlotThatFeedsIt) {
  const Schedule s = one_exchange({transfer(5, 2, 7, 64), transfer(2, 3, 7, 64)}, relay_allocations());
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = lowered->front().epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);
  // The relay (source 2) was coloured first (colour 0), but the home send
  // (colour 1) runs first.
  EXPECT_EQ(epoch.groups[0].source_tile, 5u);
  EXPECT_EQ(epoch.groups[1].source_tile, 2u);
  EXPECT_EQ(send_address(epoch.groups[0].sender), 0x60000u);
  // The relay sends out of its receive buffer of this phase.
  EXPECT_EQ(send_address(epoch.groups[1].sender), 0x50100u);
  EXPECT_EQ(receive_address(epoch.groups[1].receivers[0]), 0x50200u);
  // Tile 2 receives, then sends: one program holding both rows in time.
  const std::vector<std::uint32_t>& relay = epoch.tile_rows.at(2);
  // The receive and the send are merged into one time-ordered program with a single opening sync.
  EXPECT_EQ(std::count(relay.begin(), relay.end(), vrk_exchange::kExchangeSync), 1);
  EXPECT_EQ(receive_address(relay), 0x50100u);
  EXPECT_EQ(send_address(relay), 0x50100u);
  expect_lockstep(epoch);
}

TEST(LowerExchanges, StagingDependencyFailures) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::string error;
  };
  const Case cases[] = {
      {"relay without its feed", {transfer(2, 3, 7, 64)},
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 7 on tile 2"},
      {"two tiles waiting on each other", {transfer(2, 3, 7, 64), transfer(3, 2, 7, 64)},
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 7 on tile "
       "2, tensor 7 on tile 3"},
      // The ready home send runs; then the two waiting relays are listed in slot order.
      {"a cycle beside a ready slot", {transfer(5, 4, 7, 64), transfer(2, 3, 7, 64), transfer(3, 2, 7, 64)},
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 7 on tile "
       "2, tensor 7 on tile 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Allocation> allocations = relay_allocations();
    // Tile 4 gets a receive buffer so the home send 5 -> 4 in the third case is well formed; only
    // the cycle between tiles 2 and 3 fails.
    allocations.push_back(staging(7, 4, 0x50000, 0));
    EXPECT_EQ(error_of(one_exchange(c.transfers, allocations)), c.error);
  }
}

TEST(LowerExchanges, GroupAndScheduleFailures) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    std::uint16_t tile_count;
    std::string error;
  };
  // Tensor 4 has a home on tile 1 and phase-0 receive buffers on tiles 9 and 2. Reusing 0x50000 is
  // fine because the buffers sit on different tiles.
  const std::vector<Allocation> fine = {home(4, 1, 0x60000), staging(4, 9, 0x50000, 0), staging(4, 2, 0x50000, 0)};
  const Case cases[] = {
      {"topology too small", {}, {}, 1473, "invalid graph: exchange topology has too few tiles"},
      {"duplicate send with equal bytes", {transfer(1, 9, 4, 64), transfer(2, 9, 4, 64)}, fine, 1472,
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"six bytes", {transfer(1, 9, 4, 6)}, fine, 1472, "invalid graph: tensor 4 exchange size is not whole words"},
      {"4149 words", {transfer(1, 9, 4, 16596)}, fine, 1472,
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {"4149 words to two tiles", {transfer(1, 9, 4, 16596), transfer(1, 2, 4, 16596)}, fine, 1472,
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {"no source buffer", {transfer(3, 9, 4, 64)}, fine, 1472,
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 4 on tile 3"},
      {"no receive buffer", {transfer(1, 8, 4, 64)}, fine, 1472,
       "SRAM allocation failed: missing staging allocation for tensor 4 on tile 8"},
      {"a middle destination without a receive buffer",
       {transfer(1, 2, 4, 64), transfer(1, 8, 4, 64), transfer(1, 9, 4, 64)}, fine, 1472,
       "SRAM allocation failed: missing staging allocation for tensor 4 on tile 8"},
      {"receive buffer of another phase", {transfer(1, 9, 4, 64)},
       {home(4, 1, 0x60000), staging(4, 9, 0x50000, 2)}, 1472,
       "SRAM allocation failed: missing staging allocation for tensor 4 on tile 9"},
      {"home is no receive buffer", {transfer(1, 9, 4, 64)}, {home(4, 1, 0x60000), home(4, 9, 0x50000)}, 1472,
       "SRAM allocation failed: missing staging allocation for tensor 4 on tile 9"},
      {"source address not encodable", {transfer(1, 9, 4, 64)},
       {home(4, 1, 0x60002), staging(4, 9, 0x50000, 0)}, 1472,
       "exchange lowering failed: tile address 0x60002 is not encodable"},
      {"receive buffer outside the window", {transfer(1, 9, 4, 64)},
       {home(4, 1, 0x60000), staging(4, 9, 0x58000, 0)}, 1472,
       "exchange lowering failed: tile address 0x58000 is not encodable"},
      {"tile beyond the topology", {transfer(1, 1500, 4, 64)}, fine, 1472,
       "invalid graph: exchange phase 0 transfer of tensor 4 from tile 1 to tile 1500 names a tile outside the "
       "1472-tile topology"},
      {"source beyond the topology", {transfer(1472, 1, 4, 64)}, fine, 1472,
       "invalid graph: exchange phase 0 transfer of tensor 4 from tile 1472 to tile 1 names a tile outside the "
       "1472-tile topology"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(one_exchange(c.transfers, c.allocations, c.tile_count)), c.error);
  }
}

TEST(LowerExchanges, RelayFeedNeedsAReceiveBufferOfThisPhase) {
  // Tile 2's only buffer of tensor 7 belongs to a later phase.
  const Schedule s = one_exchange({transfer(5, 2, 7, 64), transfer(2, 3, 7, 64)},
                                  {home(7, 5, 0x60000), staging(7, 2, 0x50100, 1), staging(7, 3, 0x50200, 0)});
  EXPECT_EQ(error_of(s), "SRAM allocation failed: missing staging allocation for tensor 7 on tile 2");
}

// A source tile holding a live receive buffer of an earlier phase and a home
// sends from the receive buffer; once the buffer's lifetime is over, from the home.
TEST(LowerExchanges, SourcePreferenceFollowsStagingAvailability) {
  Schedule s{.tile_count = 1472};
  // Exchanges sit at phases 0, 2 and 4; lowered record k is phase 2k.
  s.phases = {ExchangePhase{}, ComputePhase{OpId(1), {}}, ExchangePhase{{transfer(1, 2, 4, 64)}},
              ComputePhase{OpId(3), {}}, ExchangePhase{{transfer(1, 3, 4, 64)}}, ComputePhase{OpId(5), {}}};
  // Tile 1's staging buffer filled in phase 0 lives [0, 3): live at phase 2, gone by phase 4.
  s.allocations = {home(4, 1, 0x60000), staging(4, 1, 0x50400, 0, 3), staging(4, 2, 0x50000, 2),
                   staging(4, 3, 0x50000, 4)};
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 3u);
  // At phase 2 the live staging buffer wins over the home; at phase 4 the home is the only source
  // left.
  EXPECT_EQ(send_address((*lowered)[1].epochs.at(0).groups.at(0).sender), 0x50400u);
  EXPECT_EQ(send_address((*lowered)[2].epochs.at(0).groups.at(0).sender), 0x60000u);
}

// Without a home, a tile can forward a staged tensor only while some staging
// buffer of it is live after the phase that filled it.
TEST(LowerExchanges, StagedDataStayAvailableWhileAnyBufferLives) {
  Schedule s{.tile_count = 1472};
  for (std::size_t p = 0; p < 10; p += 2) {
    s.phases.push_back(ExchangePhase{});
    s.phases.push_back(ComputePhase{OpId(p + 1), {}});
  }
  // Tile 1 receives tensor 4 twice: buffers live [0, 5) and [2, 7) (filled by
  // phases 0 and 2), so the data can leave tile 1 in phases 1 to 6.
  s.allocations = {staging(4, 1, 0x50400, 0, 5), staging(4, 1, 0x50800, 2, 7)};
  // At phase 4 both buffers are live and the first by index (0x50400) is used. At phase 6 only [2,
  // 7) remains (0x50800). At phase 8 neither is live and there is no home, so there is no source.
  for (std::size_t p : {4, 6, 8}) {
    SCOPED_TRACE(testing::Message() << "phase " << p);
    Schedule t = s;
    t.phases[p] = ExchangePhase{{transfer(1, 2, 4, 64)}};
    // Each trial adds a receive buffer on tile 2 for its own phase, so only the source side can
    // fail.
    t.allocations.push_back(staging(4, 2, 0x50000, p));
    const auto lowered = lower(t);
    if (p == 8) {
      ASSERT_FALSE(lowered);
      EXPECT_THAT(
          lowered,
          ErrorIs("invalid graph: exchange phase 8 staging dependencies contain a cycle or missing source: tensor 4 "
                  "on tile 1"));
      continue;
    }
    ASSERT_TRUE(lowered) << lowered.error().message();
    // The first buffer, by index, that is live at the phase.
    EXPECT_EQ(send_address((*lowered)[p / 2].epochs.at(0).groups.at(0).sender), p == 4 ? 0x50400u : 0x50800u);
  }
}

TEST(LowerExchanges, LogsEachGroupsRows) {
  const Schedule s = one_exchange({transfer(2, 0, 1, 4)}, {home(1, 2, 0x60000), staging(1, 0, 0x50040, 0)});
  vrk_base::log::Capture capture("vrk_compiler=debug");
  ASSERT_TRUE(lower(s));
  const auto lines = capture.lines();
  // A rows line, a composed line and the info summary. The numbers are decimal: 327744 is 0x50040,
  // and the sender list is the golden sender row including its zero padding.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("DEBUG lowered multicast rows source=2 destinations=[0] destination_addresses=[327744] "
                          "sender=[1098907651, 1084227722, 2014052353, 1134559232, 0, 0, 0, 0, 0] receivers=[["),
            std::string::npos)
      << lines[0];
  // horizon=171 is the same horizon as the golden two-to-zero cost.
  EXPECT_NE(lines[1].find("DEBUG composed exchange programs horizon=171 tile_rows={0: [1098907651, "),
            std::string::npos)
      << lines[1];
}

// A literal rendering of the saturation-first colouring over the groups of a
// phase: the lowering must give the same groups in the same order whenever
// every source is a home (so the slots run in colour order).
std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>> reference_order(
    const std::vector<Transfer>& transfers) {
  // Groups use the same (source, tensor, bytes) key as the lowering. Each tile set holds the
  // source as well as the destinations, so groups conflict whenever they share any tile.
  struct Group {
    std::uint16_t source;
    std::size_t tensor;
    std::uint32_t bytes;
    std::set<std::uint16_t> tiles;
  };
  std::vector<Group> groups;
  for (const Transfer& t : transfers) {
    auto it = std::ranges::find_if(groups, [&](const Group& g) {
      return g.source == t.source_tile && g.tensor == t.tensor.value && g.bytes == t.bytes;
    });
    // Groups are kept in order of first appearance among the transfers; this index is what breaks
    // the final tie.
    if (it == groups.end()) {
      groups.push_back(Group{t.source_tile, t.tensor.value, t.bytes, {t.source_tile}});
      it = groups.end() - 1;
    }
    it->tiles.insert(t.destination_tile);
  }
  const std::size_t n = groups.size();
  std::vector<std::set<std::size_t>> adjacency(n);
  // Two groups are adjacent when any tile appears in both, and adjacency is symmetric by
  // construction.
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (a == b) continue;
      for (std::uint16_t tile : groups[a].tiles) {
        if (groups[b].tiles.contains(tile)) adjacency[a].insert(b);
      }
    }
  }
  std::vector<std::optional<std::size_t>> colour(n);
  std::vector<std::set<std::size_t>> saturation(n);
  // Each round colours exactly one uncoloured group, so n rounds colour all of them.
  for (std::size_t round = 0; round < n; ++round) {
    std::optional<std::size_t> best;
    for (std::size_t g = 0; g < n; ++g) {
      if (colour[g]) continue;
      if (!best) {
        best = g;
        continue;
      }
      const std::size_t b = *best;
      // The key prefers more distinct neighbour colours, then more neighbours, then the lower
      // source and then the lower tensor (hence the negation). In the 64/128-byte test both keys
      // are (0, 1, -1, -5), so index 1, the 128-byte group, is picked first.
      const auto key = [&](std::size_t x) {
        return std::tuple(saturation[x].size(), adjacency[x].size(), -static_cast<long>(groups[x].source),
                          -static_cast<long>(groups[x].tensor));
      };
      if (key(g) >= key(b)) best = g;  // later index wins ties
    }
    std::size_t c = 0;
    while (saturation[*best].contains(c)) ++c;
    colour[*best] = c;
    // Saturation is updated only for neighbours still uncoloured, because coloured groups are
    // never picked again.
    for (std::size_t other : adjacency[*best]) {
      if (!colour[other]) saturation[other].insert(c);
    }
  }
  std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>> order;
  // The order is by colour, then by group index within a colour, matching how slots and their
  // groups come out.
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t g = 0; g < n; ++g) {
      if (colour[g] == c) order.emplace_back(groups[g].source, groups[g].tensor, groups[g].bytes);
    }
  }
  return order;
}

// Phases lower independently: each lowers as it does alone, whatever groups
// (source, destinations, size) it repeats from or nearly shares with others.
TEST(LowerExchanges, RepeatedGroupsLowerAsTheyDoAlone) {
  struct Group {
    std::uint16_t source;
    std::vector<std::uint16_t> destinations;
    std::uint32_t bytes;
  };
  const Group groups[] = {
      {1, {2, 3}, 64},  {1, {2, 3}, 128}, {1, {2, 47}, 64}, {5, {2, 3}, 64},
      {1, {2, 3}, 64},  {1, {2, 3, 700}, 64}, {1, {2, 47}, 64}, {1, {3}, 64},
  };
  Schedule all{.tile_count = 1472};
  std::vector<Schedule> alone;
  for (std::size_t k = 0; k < std::size(groups); ++k) {
    const Group& group = groups[k];
    // Each group gets its own tensor, so no two phases clash on a target. In the combined schedule
    // group k sits at phase 2k, while alone it sits at phase 0.
    const std::size_t tensor = k + 1;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations{home(tensor, group.source, 0x60000)};
    std::vector<Allocation> alone_allocations = allocations;
    for (std::uint16_t destination : group.destinations) {
      transfers.push_back(transfer(group.source, destination, tensor, group.bytes));
      allocations.push_back(staging(tensor, destination, 0x50040, 2 * k));
      alone_allocations.push_back(staging(tensor, destination, 0x50040, 0));
    }
    all.phases.push_back(ExchangePhase{transfers});
    all.phases.push_back(ComputePhase{OpId(1), {}});
    for (const Allocation& allocation : allocations) all.allocations.push_back(allocation);
    alone.push_back(one_exchange(transfers, alone_allocations));
  }
  const auto lowered = lower(all);
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), std::size(groups));
  for (std::size_t k = 0; k < std::size(groups); ++k) {
    SCOPED_TRACE(testing::Message() << "phase " << 2 * k);
    const auto expected = lower(alone[k]);
    ASSERT_TRUE(expected) << expected.error().message();
    // Only epochs are compared, because the phase index differs between the combined and the
    // single runs.
    EXPECT_EQ((*lowered)[k].epochs, expected->front().epochs);
  }
}

TEST(LowerExchanges, ColouringMatchesTheSaturationFirstRule) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20240611);
  // Few tiles, tensors and sizes, so that keys tie often.
  const std::uint16_t tiles[] = {0, 1, 2, 3, 46, 47, 700, 1471};
  const std::uint32_t sizes[] = {4, 64};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint16_t, std::size_t>> targets;
    // Up to 24 draws per round; self-transfers and repeated (destination, tensor) targets are
    // skipped, since validation would reject them.
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) {
      const std::uint16_t source = tiles[rng() % 8];
      const std::uint16_t destination = tiles[rng() % 8];
      const std::size_t tensor = 1 + rng() % 3;
      if (source == destination || !targets.emplace(destination, tensor).second) continue;
      transfers.push_back(transfer(source, destination, tensor, sizes[rng() % 2]));
    }
    std::vector<Allocation> allocations;
    // Every tile gets a home and a staging buffer for each tensor, at addresses that differ per
    // tensor, so any drawn transfer resolves both its source and its destination.
    for (std::uint16_t tile : tiles) {
      for (std::size_t tensor = 1; tensor <= 3; ++tensor) {
        allocations.push_back(home(tensor, tile, 0x60000 + 0x1000 * static_cast<std::uint32_t>(tensor)));
        allocations.push_back(staging(tensor, tile, 0x50000 + 0x400 * static_cast<std::uint32_t>(tensor), 0));
      }
    }
    const auto lowered = lower(one_exchange(transfers, allocations));
    ASSERT_TRUE(lowered) << lowered.error().message();
    std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>> order;
    // With no transfers there is no epoch, so at(0) would fail; the reference order is then empty
    // as well.
    if (!transfers.empty()) {
      for (const LoweredExchangeGroup& g : lowered->front().epochs.at(0).groups) {
        order.emplace_back(g.source_tile, g.tensor.value, g.bytes);
      }
      expect_lockstep(lowered->front().epochs.at(0));
    }
    EXPECT_EQ(order, reference_order(transfers));
  }
}

}  // namespace
}  // namespace vrk_compiler
