/*
 * Checks the host packet helpers against exact outputs. plan_host_to_tile and plan_tile_to_host
 * split a transfer into HostTransferChunk records, each holding a tile address, a host offset, a
 * byte count and a two-word header; plan_host_transfer does the same with a header function the
 * caller supplies. The single-header builders and the hierarchy, mux, packet-size and
 * address-length helpers are pinned to exact words, and every failure shown is the one HostPacket
 * error. In these cases no chunk crosses a 4096-byte host page, long chunks reach 1024 bytes host
 * to tile and 256 bytes tile to host, and host-to-tile chunks stay between 0x50000 and 0x54000.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vrk_exchange/host_packet.hpp"

namespace vrk_exchange {
namespace {

using Chunks = std::vector<HostTransferChunk>;

// Every failure here is the same HostPacket error, so one unexpected value serves all the checks;
// an expected compares equal to it only when it holds that error.
const auto kHostPacket = std::unexpected(ExchangeError::HostPacket());

TEST(HostPacket, HostToTileLongChunks) {
  // From offset 0, 2048 bytes become two 1024-byte long chunks, and the second moves 0x400 on in
  // tile address and 1024 on in host offset.
  EXPECT_EQ(plan_host_to_tile(66, 0x50000, 0, 2048),
            (Chunks{{0x50000, 0, 1024, {0xEC210200, 0x00000000}}, {0x50400, 1024, 1024, {0xEC210220, 0x00000100}}}));
}

TEST(HostPacket, HostToTileSplitsAtHostPageBoundary) {
  // Offset 4064 lies 32 bytes before the 4096 page boundary, so the first chunk stops there and
  // the remaining 64 bytes start at offset 4096 and tile address 0x50020.
  EXPECT_EQ(plan_host_to_tile(66, 0x50000, 4064, 96),
            (Chunks{{0x50000, 4064, 32, {0xCC210200, 0x00003F88}}, {0x50020, 4096, 64, {0xEC210201, 0x00000401}}}));
}

TEST(HostPacket, HostToTileUnalignedOffsetGoesShort) {
  // Each offset here sits 4 or 36 bytes past a 64-byte boundary, so every chunk is short: five of
  // 32 bytes at offsets 4 through 164, then one of 40 bytes for the remaining 200 - 160.
  const auto chunks = plan_host_to_tile(3, 0x50020, 4, 200);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 6u);
  const std::uint32_t offsets[] = {4, 36, 68, 100, 132, 164};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*chunks)[i].host_offset, offsets[i]);
    EXPECT_EQ((*chunks)[i].tile_address, 0x50020 + offsets[i] - 4);
    EXPECT_EQ((*chunks)[i].bytes, i < 5 ? 32u : 40u);
  }
  EXPECT_EQ((*chunks)[0].header, (HostPacketHeader{0xCC018201, 0x80000018}));
}

TEST(HostPacket, TileToHostChunks) {
  // The 600 bytes split as 256 + 256 + 64 + 24, and the final 24-byte chunk has a different first
  // header word from the others.
  EXPECT_EQ(plan_tile_to_host(3, 0x60000, 0, 600), (Chunks{
                                                        {0x60000, 0, 256, {0xA0018000, 0x80000004}},
                                                        {0x60100, 256, 256, {0xA0018000, 0x80000044}},
                                                        {0x60200, 512, 64, {0xA0018000, 0x80000081}},
                                                        {0x60240, 576, 24, {0x80018000, 0x80000906}},
                                                    }));
}

TEST(HostPacket, SingleHeaders) {
  EXPECT_EQ(zero_byte_read_packet(3, 0x50180), (HostPacketHeader{0xCC01820C, 0x80000000}));
  EXPECT_EQ(tile_to_host_packet(1471, 8192, 256), (HostPacketHeader{0xA2DF8000, 0x80000804}));
  EXPECT_EQ(host_to_tile_packet(66, 0x53FE0, 0, 32), (HostPacketHeader{0xCC2103FF, 0x00000008}));
  // Each of these is refused: 0x54000 is the first address past the window, 0x50190 is off the
  // 32-byte grid of the accepted 0x50180, 0x4FFE0 is below 0x50000, and 4096 is past the last
  // tile.
  EXPECT_EQ(zero_byte_read_packet(3, 0x54000), kHostPacket);
  EXPECT_EQ(zero_byte_read_packet(3, 0x50190), kHostPacket);
  EXPECT_EQ(zero_byte_read_packet(3, 0x4FFE0), kHostPacket);
  EXPECT_EQ(zero_byte_read_packet(4096, 0x50000), kHostPacket);
  EXPECT_EQ(tile_to_host_packet(4096, 0, 4), kHostPacket);
  // A single host-to-tile header refuses 2048 bytes, which plan_host_to_tile splits into two
  // chunks.
  EXPECT_EQ(host_to_tile_packet(66, 0x50000, 0, 2048), kHostPacket);
}

TEST(HostPacket, HierarchyAndMux) {
  EXPECT_EQ(host_hierarchy(1411), (HostHierarchy{1, 1411}));
  EXPECT_EQ(host_hierarchy(4095), (HostHierarchy{0x3D, 4095}));
  // Tile 4096 is one past the 4095 that host_hierarchy accepts, and host_mux_for_tile rejects it
  // too.
  EXPECT_EQ(host_hierarchy(4096), kHostPacket);
  EXPECT_EQ(host_mux_for_tile(1411), 1537u);
  EXPECT_EQ(host_mux_for_tile(63), 1597u);
  EXPECT_EQ(host_mux_for_tile(0), 1536u);
  EXPECT_EQ(host_mux_for_tile(4096), kHostPacket);
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  EXPECT_EQ(host_route_word0(3), 0x18000u);
  EXPECT_EQ(host_route_word1(3), 0x80000000u);
  EXPECT_EQ(host_route_word1(2), 0u);
}

// Tiles 2048..4095 pass the host tile check although bit 11 of the tile
// lands in word0 bit 26, a class bit; no K710 tile reaches that range.
TEST(HostPacket, HighTileNumbersReachTheClassBits) {
  EXPECT_TRUE(validate_host_tile(2048).has_value());
  EXPECT_EQ(tile_to_host_packet(2048, 0, 4), (HostPacketHeader{0x84000000, 0x00000001}));
  EXPECT_EQ(host_to_tile_packet(2049, 0x50000, 0, 4), (HostPacketHeader{0xCC008200, 0x80000001}));
}

TEST(HostPacket, PacketSizesAndFields) {
  // Short is chosen for 4 + 60 and 4 + 4 and Long for 0 + 1024, while 32 + 64, 0 + 1088, zero
  // bytes and offset 2 are refused.
  EXPECT_EQ(host_packet_size(4, 60), HostPacketSize::Short);
  EXPECT_EQ(host_packet_size(4, 4), HostPacketSize::Short);
  EXPECT_EQ(host_packet_size(32, 64), kHostPacket);
  EXPECT_EQ(host_packet_size(0, 1024), HostPacketSize::Long);
  EXPECT_EQ(host_packet_size(0, 1088), kHostPacket);
  EXPECT_EQ(host_packet_size(0, 0), kHostPacket);
  EXPECT_EQ(host_packet_size(2, 8), kHostPacket);
  EXPECT_EQ(host_address_length(0, 1024, HostPacketSize::Long), 0u);
  EXPECT_EQ(host_address_length(64, 64, HostPacketSize::Long), 0x11u);
  EXPECT_EQ(host_address_length(4, 60, HostPacketSize::Short), 0x1Fu);
  // The field must leave bit 31 free: short host offsets stop below 2^29.
  EXPECT_EQ(host_address_length(0x1FFFFFFC, 4, HostPacketSize::Short), 0x7FFFFFF1u);
  // 0x20000000 is the first short offset refused, and tile_to_host_packet passes the same refusal
  // on.
  EXPECT_EQ(host_address_length(0x20000000, 4, HostPacketSize::Short), kHostPacket);
  EXPECT_EQ(tile_to_host_packet(3, 0x20000000, 4), kHostPacket);
  EXPECT_EQ(host_address_length(0xFFFFFFC0, 64, HostPacketSize::Long), 0x3FFFFFF1u);
}

TEST(HostPacket, PlanFailures) {
  const struct {
    const char* name;
    std::expected<Chunks, ExchangeError> result;
  } cases[] = {
      {"zero bytes", plan_host_to_tile(66, 0x50000, 0, 0)},
      {"misaligned tile address", plan_host_to_tile(66, 0x50010, 0, 64)},
      {"misaligned host offset", plan_host_to_tile(66, 0x50000, 2, 64)},
      {"misaligned bytes", plan_host_to_tile(66, 0x50000, 0, 6)},
      {"tile 4096", plan_host_to_tile(4096, 0x50000, 0, 64)},
      {"below the window", plan_host_to_tile(66, 0x4FFE0, 0, 64)},
      {"next chunk at 0x54000", plan_host_to_tile(66, 0x53C00, 0, 2048)},
      // A packet must not run past the window's end.
      {"packet past the window", plan_host_to_tile(66, 0x53F00, 0, 512)},
      {"short packet past the window", plan_host_to_tile(66, 0x53FE0, 4, 60)},
      {"tile to host zero", plan_tile_to_host(3, 0x60000, 0, 0)},
      {"tile to host tile address", plan_tile_to_host(3, 0x60002, 0, 8)},
      {"tile to host offset", plan_tile_to_host(3, 0x60000, 6, 8)},
      {"tile to host tile 4096", plan_tile_to_host(4096, 0x60000, 0, 8)},
      // The tile address would pass 2^32 after the last chunk.
      {"tile address overflow", plan_tile_to_host(3, 0xFFFFFFC0, 0, 64)},
      {"host offset overflow", plan_tile_to_host(3, 0x60000, 0xFFFFFF00, 256)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, kHostPacket) << c.name;

  // The last window bytes are fine.
  EXPECT_EQ(plan_host_to_tile(66, 0x53E00, 0, 512),
            (Chunks{{0x53E00, 0, 512, {0xEC2103F0, 0x00000008}}}));
  // 0x53FE0 + 32 ends exactly at 0x54000 and passes, whereas 60 bytes from the same start fail
  // above.
  EXPECT_EQ(plan_host_to_tile(66, 0x53FE0, 4, 32),
            (Chunks{{0x53FE0, 4, 32, {0xCC2103FF, 0x00000018}}}));
}

// A long-packet limit below 64 bytes would round every aligned chunk down to
// nothing; the planner refuses instead of looping forever.
TEST(HostPacket, LongLimitBelowOnePacketIsRefused) {
  int headers = 0;
  const HostHeaderFunction header = [&headers](std::uint32_t, std::uint32_t offset, std::uint32_t bytes) {
    ++headers;
    return tile_to_host_packet(3, offset, bytes);
  };
  // A limit of 32 rounds down to zero whole 64-byte packets, so the aligned start fails before any
  // header is built.
  EXPECT_EQ(plan_host_transfer(0x60000, 0, 128, 32, header), kHostPacket);
  EXPECT_EQ(headers, 0);
  // Unaligned starts still go short under such a limit until they reach 64.
  EXPECT_EQ(plan_host_transfer(0x60000, 32, 128, 32, header), kHostPacket);
  // The count reaching 1 shows that the short chunk up to offset 64 was built before the aligned
  // rest met the zero limit.
  EXPECT_EQ(headers, 1);
  // A limit that is not a multiple of 64 is rounded down.
  EXPECT_EQ(plan_host_transfer(0x60000, 0, 128, 100, header),
            (Chunks{{0x60000, 0, 64, {0xA0018000, 0x80000001}}, {0x60040, 64, 64, {0xA0018000, 0x80000011}}}));
}

TEST(HostPacket, ChunksNeverCrossAHostPage) {
  // The loops try offsets near and at a page end, with sizes from one word to more than two pages,
  // and all of them must plan.
  for (std::uint32_t offset : {0u, 4u, 32u, 60u, 64u, 1000u, 4032u, 4092u}) {
    for (std::uint32_t bytes : {4u, 60u, 64u, 100u, 1024u, 3000u, 9000u}) {
      const auto chunks = plan_tile_to_host(5, 0x60000, offset, bytes);
      ASSERT_TRUE(chunks.has_value()) << offset << " " << bytes;
      std::uint32_t total = 0;
      std::uint32_t next = offset;
      for (const auto& chunk : *chunks) {
        EXPECT_EQ(chunk.host_offset, next);
        EXPECT_EQ(chunk.tile_address, 0x60000 + (next - offset));
        // The first and last byte of each chunk fall in the same 4096-byte host page.
        EXPECT_EQ(chunk.host_offset / 4096, (chunk.host_offset + chunk.bytes - 1) / 4096);
        EXPECT_LE(chunk.bytes, 256u);
        EXPECT_EQ(chunk.header, *tile_to_host_packet(5, chunk.host_offset, chunk.bytes));
        next += chunk.bytes;
        total += chunk.bytes;
      }
      // Because next follows each chunk's start, this sum also proves the chunks are contiguous,
      // with no gaps.
      EXPECT_EQ(total, bytes);
    }
  }
}

}  // namespace
}  // namespace vrk_exchange
