// The simulated tile's own decoding of instruction words, fabric timing and
// host headers, against known words and timings of the system's encoders
// and planners.
#include <gtest/gtest.h>

#include "vrk_exchange/topology.hpp"
#include "vrk_sim/device_words.hpp"

namespace vrk_sim {
namespace {

struct WordRow {
  const char* name;
  std::uint32_t word;
  WordKind kind;
  std::uint32_t cost;
};

TEST(DeviceWords, KindsAndCostsOfTheCompilersWords) {
  const WordRow rows[] = {
      {"br m10 (return)", 0x43A00000, WordKind::Br, 0},
      {"setzi m8, 1600", 0x19800640, WordKind::Setzi, 0},
      {"put 160 <- m8", 0x438080A0, WordKind::Put, 0},
      {"put 166 <- m8", 0x438080A6, WordKind::Put, 0},
      {"sans 1", 0x40C00001, WordKind::Sans, 0},
      {"delay 0", 0x40A00000, WordKind::Delay, 1},
      {"delay 56", 0x40A00038, WordKind::Delay, 57},
      {"delay 0x7ffff", 0x40A7FFFF, WordKind::Delay, 524288},
      {"send 64 words", 0x7FFFFFFB, WordKind::Send, 64},
      {"send 1 word", 0x78000001, WordKind::Send, 1},
      {"send_off 4084", 0x766FC003, WordKind::SendOff, 4084},
      {"send_off 2", 0x70200003, WordKind::SendOff, 2},
      {"delay_xpic 112", 0x641C0000, WordKind::DelayXpic, 113},
      {"delay_xpic 0 from 1600", 0x64000640, WordKind::DelayXpic, 1},
      {"delay_pic 95", 0x62F94005, WordKind::DelayPic, 96},
      {"add m1, m2, -1", 0x2221FFFF, WordKind::Add, 0},
      {"ld32", 0x01213FFF, WordKind::Ld32, 0},
      {"st32", 0x4F213004, WordKind::St32, 0},
      {"brz m0", 0x1307FFFF, WordKind::Brz, 0},
      {"call m10", 0x18A13004, WordKind::Call, 0},
      {"exchange sync", 0x41800003, WordKind::Sync, 0},
      {"host request sync", 0x4180000F, WordKind::Sync, 0},
      {"native of 22 bytes", 0xFE000016, WordKind::Native, 0},
      {"call with bit 19", 0x18A80000, WordKind::Invalid, 0},
      {"send_off with bit 20", 0x70300003, WordKind::Invalid, 0},
      {"zero word", 0x00000000, WordKind::Invalid, 0},
      {"br with low bits", 0x43000001, WordKind::Invalid, 0},
  };
  for (const WordRow& row : rows) {
    SCOPED_TRACE(row.name);
    const DecodedWord d = decode_word(row.word);
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(exchange_cycles(d), row.cost);
  }
}

TEST(DeviceWords, OperandFields) {
  // add m1, m2, -1: source 2 in bits 23..20, destination 1 in 19..16.
  DecodedWord d = decode_word(0x2221FFFF);
  EXPECT_EQ(d.base, 2);
  EXPECT_EQ(d.reg, 1);
  EXPECT_EQ(d.immediate, -1);
  // ld32 m1, [m2 + m3 + 4095 words].
  d = decode_word(0x01213FFF);
  EXPECT_EQ(d.reg, 1);
  EXPECT_EQ(d.base, 2);
  EXPECT_EQ(d.delta, 3);
  EXPECT_EQ(d.value, 4095u);
  // st32 m1, [m2 + m3 + 4 words].
  d = decode_word(0x4F213004);
  EXPECT_EQ(d.reg, 1);
  EXPECT_EQ(d.base, 2);
  EXPECT_EQ(d.delta, 3);
  EXPECT_EQ(d.value, 4u);
  // call m10, 0x4C010: 0x4C010 / 4 = 0x13004.
  d = decode_word(0x18A13004);
  EXPECT_EQ(d.reg, 10);
  EXPECT_EQ(d.value, 0x4C010u);
  // brz m0, 0x1FFFFC.
  d = decode_word(0x1307FFFF);
  EXPECT_EQ(d.reg, 0);
  EXPECT_EQ(d.value, 0x1FFFFCu);
  // put 166 <- m8.
  d = decode_word(0x438080A6);
  EXPECT_EQ(d.reg, 8);
  EXPECT_EQ(d.value, 166u);
  // send 2 words from word 0x14058 (byte 0x50160), direction 3.
  d = decode_word(0x782A02C3);
  EXPECT_EQ(d.value, 2u);
  EXPECT_EQ(d.extra * 4, 0x50160u);
  EXPECT_EQ(d.direction, 3);
  // send_off 4083 + 1 words: low six bits 0x33 at 26..21, high six 0x3F at 19..14.
  d = decode_word(0x766FC001);
  EXPECT_EQ(d.value, 4084u);
  EXPECT_EQ(d.direction, 1);
  // A patched receiver's delay_pic: buffer word 0x14010 is byte 0x50040.
  d = decode_word(0x61914010);
  EXPECT_EQ(d.value, 50u);
  EXPECT_EQ(d.extra * 4, 0x50040u);
  // A receiver's opening wait names sender 64.
  d = decode_word(0x641C0040);
  EXPECT_EQ(d.value, 112u);
  EXPECT_EQ(d.extra, 64u);
}

TEST(DeviceWords, FabricTimingOfPlannedPairs) {
  // Logical 2 -> 0 is physical 64 -> 0: crossing 3 + turn 1 + groups 2 +
  // displacement 1 - 34 = -27.
  EXPECT_EQ(fabric_mux_cycles(64, 0), -27);
  // The multicast from physical 0 to 2, 64 and 1411.
  EXPECT_EQ(fabric_mux_cycles(0, 2), -28);
  EXPECT_EQ(fabric_mux_cycles(0, 64), -31);
  EXPECT_EQ(fabric_mux_cycles(0, 1411), -70);
}

// The card's logical numbering is the compiler's: it runs in pairs down
// even column blocks and up odd ones.
TEST(DeviceWords, LogicalTilesOfTheCard) {
  const auto topology = vrk_exchange::Topology::k710();
  const auto& physical = topology.logical_to_physical();
  ASSERT_EQ(physical.size(), 1472u);
  for (std::size_t logical = 0; logical < physical.size(); ++logical) {
    ASSERT_EQ(card_logical_tile(physical[logical]), logical) << "physical " << physical[logical];
  }
  EXPECT_EQ(card_logical_tile(1), 90);  // block 1 runs up from row 22
  EXPECT_EQ(card_logical_tile(1471), 1427);
  EXPECT_EQ(card_logical_tile(1472), std::nullopt);
}

TEST(DeviceWords, HostHeaders) {
  // Tile 66 (66 << 15 = 0x210000), window 0, long, more to come: 1024 bytes at host 0.
  auto h = decode_host_header(0xE0210200, 0x00000000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, HostHeader::Kind::HostToTile);
  EXPECT_EQ(h->tile, 66);
  EXPECT_EQ(h->tile_address, 0x50000u);
  EXPECT_EQ(h->bytes, 1024u);
  EXPECT_FALSE(h->last);
  // The last one: window 0x20 is 0x50400, host offset field 0x10 * 64 = 1024.
  h = decode_host_header(0xEC210220, 0x00000100);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->tile_address, 0x50400u);
  EXPECT_EQ(h->host_offset, 1024u);
  EXPECT_TRUE(h->last);
  // Tile 3 to host: long 256 bytes at 4 * 64, then a short 24 bytes at 0x90 * 4.
  h = decode_host_header(0xA0018000, 0x80000044);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, HostHeader::Kind::TileToHost);
  EXPECT_EQ(h->tile, 3);
  EXPECT_EQ(h->host_offset, 256u);
  EXPECT_EQ(h->bytes, 256u);
  h = decode_host_header(0x80018000, 0x80000906);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host_offset, 576u);
  EXPECT_EQ(h->bytes, 24u);
  // The zero-byte read of tile 3 at 0x50180.
  h = decode_host_header(0xCC01820C, 0x80000000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes, 0u);
  EXPECT_EQ(h->tile_address, 0x50180u);
  EXPECT_TRUE(h->last);
  // Tile bit 0 differs between the words; a request bitmap is no header.
  EXPECT_FALSE(decode_host_header(0xA0018000, 0x00000044));
  EXPECT_FALSE(decode_host_header(0x00000008, 0x00000000));
}

TEST(DeviceWords, RequestBitmaps) {
  // Index 45 of request tile 1 is tile 1411; index 3 of tile 0 is 66.
  EXPECT_EQ(requested_targets(1, 0, 0x00200000), std::vector<std::uint16_t>{1411});
  EXPECT_EQ(requested_targets(0, 0x8, 0), std::vector<std::uint16_t>{66});
  EXPECT_EQ(requested_targets(5, 1, 0), std::vector<std::uint16_t>{5});
}

TEST(DeviceWords, PatchStorageDeltasWrapAndWordsReplace) {
  // Header: first slot 3, one group (slots 3..34); mask bits 0, 2, 3 are
  // slots 3, 5, 6; narrow flags 0b101: deltas at 3 (-1) and 6 (+2), a word at 5.
  const std::vector<std::uint32_t> storage{0x00010003, 0b1101, 0b101, 0x0002FFFF, 0xABCD};
  auto changes = decode_patch_storage([&](std::size_t i) -> SimResult<std::uint32_t> { return storage.at(i); });
  ASSERT_TRUE(changes);
  std::vector<std::uint32_t> part(8, 0);
  part[6] = 0xFFFFFFFF;
  ASSERT_TRUE(apply_patch_changes(*changes, part));
  EXPECT_EQ(part[3], 0xFFFFFFFFu);  // 0 - 1 wraps
  EXPECT_EQ(part[5], 0xABCDu);
  EXPECT_EQ(part[6], 1u);  // 0xFFFFFFFF + 2 wraps
  std::vector<std::uint32_t> short_part(5, 0);
  EXPECT_FALSE(apply_patch_changes(*changes, short_part));
  EXPECT_EQ(short_part, std::vector<std::uint32_t>(5, 0));
}

}  // namespace
}  // namespace vrk_sim
