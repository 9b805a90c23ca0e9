/*
 * Checks the host program assemblers and wrappers against exact words. Each assembler returns
 * instruction words and packet words: request programs carry a two-word target bitmap, and target
 * programs carry headers for their planned chunks. The wrap_* functions keep the given
 * instructions except their final return, surround them with a prologue and a fixed epilogue, and
 * require that return; the combined wrapper also requires a two-word prefix. Failures are
 * HostPacket errors for tiles, addresses and plans, or Schedule errors naming a send beyond reach
 * or a missing return or prefix.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vrk_exchange/host_program.hpp"
#include "vrk_exchange/instructions.hpp"

namespace vrk_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

const auto kHostPacketError = std::unexpected(ExchangeError::HostPacket());

TEST(HostProgram, RequestProgramAndBitmaps) {
  const auto program = assemble_host_xreq_program(1411, 0x50160);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->instructions, (Words{0x782A02C3, 0x43A00000}));
  EXPECT_EQ(program->packet_words, (Words{0x00000000, 0x00200000}));

  // Word 0 holds indices 0 to 23 in its low bits and word 1 holds indices 24 to 55, so the index
  // comments give each target's bit; for example, 768 is index 24, which is word 1 bit 0.
  const struct {
    std::uint16_t target;
    Words bitmap;
  } cases[] = {
      {0, {0x00000001, 0}},
      {66, {0x00000008, 0}},        // index 3
      {1409, {0, 0x00100000}},      // index 44
      {767, {0x00800000, 0}},       // index 23: last bit of the first word
      {768, {0, 0x00000001}},       // index 24
      {1791, {0, 0x80000000}},      // index 55: the last bit there is
  };
  for (const auto& c : cases) {
    const auto p = assemble_host_xreq_program(c.target, 0x50160);
    ASSERT_TRUE(p.has_value()) << c.target;
    EXPECT_EQ(p->packet_words, c.bitmap) << c.target;
  }
}

TEST(HostProgram, RequestProgramFailures) {
  // 0x50164 is off the grid where 0x50160 passes, and tile 4096 is out of range; both give
  // HostPacket errors.
  EXPECT_EQ(assemble_host_xreq_program(1411, 0x50164), kHostPacketError);
  EXPECT_EQ(assemble_host_xreq_program(4096, 0x50160), kHostPacketError);
  // Targets past index 55 have no bit in the two request words.
  EXPECT_EQ(assemble_host_xreq_program(1792, 0x50160), kHostPacketError);
  EXPECT_EQ(assemble_host_xreq_program(4095, 0x50160), kHostPacketError);
  // An address outside a send operand's reach is a Schedule error, not a HostPacket one.
  EXPECT_EQ(assemble_host_xreq_program(1411, 0x100000),
            std::unexpected(ExchangeError::Schedule(ScheduleReason::SendInstructionOperand)));
}

TEST(HostProgram, WrappedRequest) {
  const auto program = assemble_host_xreq_program(1411, 0x50160);
  ASSERT_TRUE(program.has_value());
  // The request's send word follows a three-word prologue, and its closing br_m(10) ends the
  // result, after 0x41800007 and the setzi_m(8, 1600) and put_special_from_m8(160) words that the
  // instruction tests pin.
  EXPECT_EQ(wrap_host_xreq_operation(1, program->instructions),
            (Words{0x19800601, 0x438080A0, 0x4180000F, 0x782A02C3, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

TEST(HostProgram, HostToTileTargetAndWrapped) {
  const auto program = assemble_host_to_tile_target_program(66, 0x50000, 0, 2048, 0x50100);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->instructions, (Words{0x19800200, 0x438080A6, 0x782A0203, 0x70200003, 0x41800000, 0x43A00000}));
  EXPECT_EQ(program->packet_words, (Words{0xE0210200, 0x00000000, 0xEC210220, 0x00000100}));
  // The target's instructions, without their final return, sit between a prologue ending in
  // 0x41800007 and the same epilogue and return that the request wrapper uses.
  EXPECT_EQ(wrap_host_target_operation(66, program->instructions),
            (Words{0x19800600, 0x438080A0, 0x41800007, 0x19800200, 0x438080A6, 0x782A0203, 0x70200003, 0x41800000,
                   0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

TEST(HostProgram, CombinedRequestAndTarget) {
  const auto program = assemble_host_to_tile_target_program(5, 0x50200, 0, 64, 0x50100);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->instructions, (Words{0x19800010, 0x438080A6, 0x782A0203, 0x41800000, 0x43A00000}));
  EXPECT_EQ(program->packet_words, (Words{0xEC028210, 0x80000001}));
  // The combined wrapper inserts the request send 0x782A02C3 for address 0x50160 after the
  // target's first two words and before its own send.
  EXPECT_EQ(wrap_combined_host_operation(5, program->instructions, 0x50160),
            (Words{0x19800605, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A02C3, 0x782A0203, 0x41800000,
                   0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
}

TEST(HostProgram, TileToHostTarget) {
  const auto program = assemble_tile_to_host_target_program(3, 0x60000, 0, 600, 0x50100, 0x50180);
  ASSERT_TRUE(program.has_value());
  // The packet words are exactly the four chunk headers that plan_tile_to_host(3, 0x60000, 0, 600)
  // gives, followed by zero_byte_read_packet(3, 0x50180).
  EXPECT_EQ(program->packet_words, (Words{0xA0018000, 0x80000004, 0xA0018000, 0x80000044, 0xA0018000, 0x80000081,
                                          0x80018000, 0x80000906, 0xCC01820C, 0x80000000}));
  EXPECT_EQ(program->instructions,
            (Words{0x19800001, 0x438080A6, 0x782A0203, 0x7FEC0003, 0x782A0213, 0x7FEC0203, 0x782A0223, 0x79EC0403,
                   0x782A0233, 0x78AC0483, 0x40A00001, 0x782A0243, 0x41800000, 0x43A00000}));
}

TEST(HostProgram, TargetProgramFailures) {
  const struct {
    const char* name;
    std::expected<TileToHostProgram, ExchangeError> result;
    ExchangeError error;
  } cases[] = {
      {"command outside the window", assemble_tile_to_host_target_program(3, 0x60000, 0, 600, 0x50100, 0x54000),
       ExchangeError::HostPacket()},
      {"command misaligned", assemble_tile_to_host_target_program(3, 0x60000, 0, 600, 0x50100, 0x50190),
       ExchangeError::HostPacket()},
      {"tile to host packet address", assemble_tile_to_host_target_program(3, 0x60000, 0, 600, 0x50104, 0x50180),
       ExchangeError::HostPacket()},
      {"tile to host plan", assemble_tile_to_host_target_program(3, 0x60000, 0, 0, 0x50100, 0x50180),
       ExchangeError::HostPacket()},
      {"payload beyond a send's reach", assemble_tile_to_host_target_program(3, 0x100000, 0, 64, 0x50100, 0x50180),
       ExchangeError::Schedule(ScheduleReason::SendInstructionOperand)},
      {"host to tile packet address", assemble_host_to_tile_target_program(66, 0x50000, 0, 64, 0x50104),
       ExchangeError::HostPacket()},
      {"host to tile plan", assemble_host_to_tile_target_program(66, 0x53F00, 0, 512, 0x50100),
       ExchangeError::HostPacket()},
      {"host to tile packets beyond a send's reach", assemble_host_to_tile_target_program(66, 0x50000, 0, 64, 0x100000),
       ExchangeError::Schedule(ScheduleReason::SendInstructionOperand)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.error) << c.name << ": " << c.result.error().debug();
  }
  // An empty chunk list is refused, and so is a packet address off the grid (0x50104).
  EXPECT_EQ(tile_to_host_target_instructions({}, 0x50100, 0x50120), kHostPacketError);
  const HostTransferChunk chunk{0x60000, 0, 8, {0x80018000, 0x80000002}};
  EXPECT_EQ(tile_to_host_target_instructions({&chunk, 1}, 0x50104, 0x50120), kHostPacketError);
  // With one 8-byte chunk, the program holds a delay(1), 0x40A00001, between the chunk's sends and
  // the final send, as in the 600-byte program above.
  EXPECT_EQ(tile_to_host_target_instructions({&chunk, 1}, 0x50100, 0x50108),
            (Words{0x19800001, 0x438080A6, 0x782A0203, 0x782C0003, 0x40A00001, 0x782A0213, 0x41800000, 0x43A00000}));
}

TEST(HostProgram, WrapperFailures) {
  const Words empty;
  const Words no_return{0x41800000};
  const Words prefix_only{0x41800000, 0x43A00000};
  // target has the two-word prefix that the combined wrapper needs and a final br_m(10), while
  // prefix_only has a return but not that prefix.
  const Words target{0x19800010, 0x438080A6, 0x782A0203, 0x41800000, 0x43A00000};
  const auto host_target_return = std::unexpected(ExchangeError::Schedule(ScheduleReason::HostTargetOperationReturn));
  // A missing final br_m(10), whether the list is empty or not, gives HostTargetOperationReturn,
  // and the request wrapper reports the same reason.
  EXPECT_EQ(wrap_host_target_operation(66, empty), host_target_return);
  EXPECT_EQ(wrap_host_target_operation(66, no_return), host_target_return);
  EXPECT_EQ(wrap_host_xreq_operation(66, no_return), host_target_return);
  EXPECT_EQ(wrap_host_target_operation(4096, target), kHostPacketError);
  // wrap_host_operation places its third argument as the third word, unchanged, keeping the layout
  // of the other wrappers.
  EXPECT_EQ(wrap_host_operation(1, prefix_only, 0x12345678),
            (Words{0x19800601, 0x438080A0, 0x12345678, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));

  const auto local_return = std::unexpected(ExchangeError::Schedule(ScheduleReason::LocalHostOperationReturn));
  const auto local_prefix = std::unexpected(ExchangeError::Schedule(ScheduleReason::LocalHostOperationPrefix));
  // The return is checked first, so empty and no_return give LocalHostOperationReturn even though
  // they also lack the prefix.
  EXPECT_EQ(wrap_combined_host_operation(5, empty, 0x50160), local_return);
  EXPECT_EQ(wrap_combined_host_operation(5, no_return, 0x50160), local_return);
  EXPECT_EQ(wrap_combined_host_operation(5, prefix_only, 0x50160), local_prefix);
  // A request address off the grid, 0x50164, is reported here as a prefix error, not a HostPacket
  // error.
  EXPECT_EQ(wrap_combined_host_operation(5, target, 0x50164), local_prefix);
  EXPECT_EQ(wrap_combined_host_operation(4096, target, 0x50160), kHostPacketError);
  EXPECT_EQ(wrap_combined_host_operation(5, target, 0x100000),
            std::unexpected(ExchangeError::Schedule(ScheduleReason::SendInstructionOperand)));
}

}  // namespace
}  // namespace vrk_exchange
