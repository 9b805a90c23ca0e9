// What the interpreter reports: reads of bytes that another tensor wrote,
// of a tensor whose allocation has ended, and of bytes nothing wrote.

#include <gtest/gtest.h>

#include "support.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_sim {
namespace {

using namespace testing;
using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::kOpenLifetime;
using vrk_compiler::TensorId;
using vrk_testing::ErrorIs;

// Builds a copy_u64 command on one tile that reads tensor `from` and writes tensor `to`. Its
// arguments split 8 units as 1 for each of six workers plus 2 extra (6 × 1 + 2 = 8), a split the
// kernel entry accepts, and the reads it makes span the whole 64 bytes that `home` gives each
// tensor.
vrk_compiler::KernelCommand copy(std::uint16_t tile, std::size_t from, std::size_t to) {
  return vrk_compiler::KernelCommand{.tile = tile,
                                     .output = TensorId(to),
                                     .inputs = {TensorId(from), TensorId(from)},
                                     .arguments = {8, 1, 2},
                                     .specialization = vrk_compiler::SpecializationKey{.operation = "copy_u64"}};
}

// A 64-byte home allocation of `tensor` at `address` on `tile`, live from phase `from` until phase
// `until`; the default leaves it live to the end of the schedule.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t from,
                std::size_t until = kOpenLifetime) {
  return Allocation{TensorId(tensor), tile, address, 64, from, until, AllocationKind::home()};
}

// The interpreter asks for defines per phase and command; none of these kernels needs any. The
// static empty map keeps the returned reference valid after the call.
const KernelDefines& no_defines(std::size_t, const vrk_compiler::KernelCommand&) {
  static const KernelDefines none;
  return none;
}

TEST(ScheduleInterpreter, ReportsForeignDeadAndUnwrittenReads) {
  vrk_compiler::Schedule s{.tile_count = 2};
  // Tensor 2 deliberately overlaps the upper half of tensor 1, which ends
  // before the exchange that still sends it.
  s.allocations = vrk_compiler::AllocationList({
      home(1, 0, 0x1000, 0, 2),
      home(2, 0, 0x1020, 0),
      home(3, 0, 0x2000, 0),
      home(4, 1, 0x2000, 0),
      home(5, 1, 0x3000, 0),
      Allocation{TensorId(1), 1, 0x50000, 64, 2, 3, AllocationKind::exchange_staging(2)},
  });
  // Fills tensor 2 (0x1020..0x105F) with tensor 3's threes, writing over the upper half of tensor
  // 1's home.
  s.phases.push_back(vrk_compiler::ComputePhase{.op = vrk_compiler::OpId(0), .commands = {copy(0, 3, 2)}});
  // Reads all 64 bytes of tensor 1: the lower 32 hold its ones, but the upper 32 now hold tensor
  // 2, so one Foreign report is expected at phase 1.
  s.phases.push_back(vrk_compiler::ComputePhase{.op = vrk_compiler::OpId(1), .commands = {copy(0, 1, 3)}});
  // Tensor 1's home ends at phase 2, so sending it here reads dead memory. There are two reports,
  // one per 32-byte run, because the runs hold different tensors.
  s.phases.push_back(vrk_compiler::ExchangePhase{.transfers = {{0, 1, TensorId(1), 64}}});
  // The first copy reads the staged tensor 1 without a report. The second reads tensor 5, which
  // nothing wrote.
  s.phases.push_back(
      vrk_compiler::ComputePhase{.op = vrk_compiler::OpId(3), .commands = {copy(1, 1, 4), copy(1, 5, 4)}});

  ScheduleInterpreter sim(s);
  std::vector<std::uint8_t> ones(32, 1);
  std::vector<std::uint8_t> threes(64, 3);
  write_bytes(sim, 0, 0x1000, ones);
  write_bytes(sim, 0, 0x2000, threes);
  auto ran = sim.run(no_defines);
  ASSERT_TRUE(ran) << ran.error().message();

  using Kind = BadRead::Kind;
  const std::vector<BadRead> want = {
      {Kind::Foreign, 0, 0x1020, 32, 1, TensorId(1), TensorId(1), TensorId(2)},
      {Kind::Dead, 0, 0x1000, 32, 2, TensorId(1), TensorId(1), TensorId(1)},
      {Kind::Dead, 0, 0x1020, 32, 2, TensorId(1), TensorId(1), TensorId(2)},
      {Kind::Unwritten, 1, 0x3000, 64, 3, TensorId(5), TensorId(5), std::nullopt},
  };
  EXPECT_EQ(sim.bad_reads(), want);
  // Checked before indexing so the message checks below stay within the vector.
  ASSERT_EQ(sim.bad_reads().size(), 4u);
  EXPECT_EQ(sim.bad_reads()[0].message(),
            "phase 1 tile 0: read of tensor 1 at 0x1020 (32 bytes): foreign bytes (they hold tensor 2, not tensor 1)");
  EXPECT_EQ(sim.bad_reads()[2].message(),
            "phase 2 tile 0: read of tensor 1 at 0x1020 (32 bytes): dead memory (tensor 1 is not live; the bytes hold "
            "tensor 2)");
  EXPECT_EQ(sim.bad_reads()[3].message(), "phase 3 tile 1: read of tensor 5 at 0x3000 (64 bytes): never written");
  // The staged copy carries what tile 0 held: tensor 1's half, then tensor 2's.
  std::vector<std::uint8_t> sent(64, 3);
  // Tile 0's 64 bytes at the send: 32 host-written ones, then the threes that phase 0 copied into
  // tensor 2.
  std::fill(sent.begin(), sent.begin() + 32, 1);
  EXPECT_EQ(read_bytes(sim, 1, 0x50000, 64), sent);
}

// No tensor number is set aside to mean "never written": the largest one's
// bytes read as written, and its unwritten bytes as never written.
TEST(ScheduleInterpreter, TheLargestTensorNumberHoldsBytesLikeAnyOther) {
  constexpr std::size_t top = vrk_compiler::kLargestTensorNumber;
  vrk_compiler::Schedule s{.tile_count = 1};
  s.allocations = vrk_compiler::AllocationList(
      {home(top, 0, 0x1000, 0), home(top - 1, 0, 0x2000, 0), home(top - 2, 0, 0x3000, 0), home(1, 0, 0x4000, 0)});
  // The host writes only the top tensor. Copying it must give clean bytes, while tensor top − 1,
  // next to it, was never written.
  s.phases.push_back(vrk_compiler::ComputePhase{.op = vrk_compiler::OpId(0),
                                                .commands = {copy(0, top, top - 2), copy(0, top - 1, 1)}});

  ScheduleInterpreter sim(s);
  const std::vector<std::uint8_t> sevens(64, 7);
  write_bytes(sim, 0, 0x1000, sevens);
  auto ran = sim.run(no_defines);
  ASSERT_TRUE(ran) << ran.error().message();

  const std::vector<BadRead> want = {
      {BadRead::Kind::Unwritten, 0, 0x2000, 64, 0, TensorId(top - 1), TensorId(top - 1), std::nullopt}};
  EXPECT_EQ(sim.bad_reads(), want);
  // The top tensor's sevens arrived intact at tensor top − 2's home.
  EXPECT_EQ(read_bytes(sim, 0, 0x3000, 64), sevens);
}

TEST(ScheduleInterpreter, ReportsAReceiveBufferThatItsExchangeNeverFilled) {
  vrk_compiler::Schedule s{.tile_count = 2};
  // Tensor 1 is staged at 0x50000 of tile 1 twice; the second exchange lacks
  // its transfer, so the second reader finds the first copy there.
  s.allocations = vrk_compiler::AllocationList({
      home(1, 0, 0x1000, 0),
      home(2, 1, 0x2000, 0),
      Allocation{TensorId(1), 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{TensorId(1), 1, 0x50000, 64, 2, 3, AllocationKind::exchange_staging(2)},
  });
  s.phases.push_back(vrk_compiler::ExchangePhase{.transfers = {{0, 1, TensorId(1), 64}}});
  // Reads the first staged copy while its allocation (phases 0 to 1) is live: no report.
  s.phases.push_back(vrk_compiler::ComputePhase{.op = vrk_compiler::OpId(1), .commands = {copy(1, 1, 2)}});
  // This exchange has no transfers, so the staging allocation live from phase 2 is never filled.
  // Phase 3 then finds the bytes from phase 0 and reports them as Stale.
  s.phases.push_back(vrk_compiler::ExchangePhase{});
  s.phases.push_back(vrk_compiler::ComputePhase{.op = vrk_compiler::OpId(3), .commands = {copy(1, 1, 2)}});

  ScheduleInterpreter sim(s);
  write_bytes(sim, 0, 0x1000, std::vector<std::uint8_t>(64, 7));
  auto ran = sim.run(no_defines);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<BadRead> want = {
      {BadRead::Kind::Stale, 1, 0x50000, 64, 3, TensorId(1), TensorId(1), TensorId(1)}};
  EXPECT_EQ(sim.bad_reads(), want);
  ASSERT_EQ(sim.bad_reads().size(), 1u);
  EXPECT_EQ(sim.bad_reads()[0].message(),
            "phase 3 tile 1: read of tensor 1 at 0x50000 (64 bytes): stale (tensor 1's bytes from before the exchange "
            "that fills this buffer)");
}

TEST(ScheduleInterpreter, RefusesHostDataOutsideLiveHomesAndBadPhaseRanges) {
  vrk_compiler::Schedule s{.tile_count = 1};
  s.allocations = vrk_compiler::AllocationList({home(1, 0, 0x1000, 0)});
  ScheduleInterpreter sim(s);
  const std::vector<std::uint8_t> bytes(8, 0);
  // The 8 bytes span 0xFFC..0x1003 and start 4 bytes below the only home, so the write is refused.
  auto outside = sim.write(0, 0x0FFC, bytes);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside, ErrorIs("no home live at phase 0 holds address 0xffc of tile 0"));
  // A refused host write adds no bad-read report.
  EXPECT_TRUE(sim.bad_reads().empty());
  // The schedule has no phases, so even the range 0..1 is out of bounds and the run fails before
  // anything executes.
  auto range = sim.run_phases(0, 1, no_defines);
  ASSERT_FALSE(range);
  EXPECT_THAT(range, ErrorIs("phases 0..1 are not a range of the schedule's 0 phases"));
}

}  // namespace
}  // namespace vrk_sim
