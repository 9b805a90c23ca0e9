#pragma once

// The memory map of one VRK21 tile: byte addresses in the tile's own memory,
// ends exclusive. Every component takes these addresses from here; a
// component's own names for a place in the map are defined from them.
//
//   [0x4C000, 0xE8000)  the tile's memory
//   0x4C010             the entry: the boot loader hands over here
//   [0x50000, 0x58000)  the exchange window: receive buffers
//   [0x50000, 0x54000)  its host part, addressed in 32-byte units
//   [0x50000, 0x50180)  the host packet area (a target's packets at 0x50008)
//   0x50160             the address a tile-to-host program's closing read names
//   [0x58000, ...)      the tile's exchange plans
//   [0x60000, 0xE8000)  where profile sample storage may lie
//   0x6C000             the start of the encoder's ordinary-low data
//   [0x80000, 0x88000)  interleaved memory

#include <cstdint>

namespace vrk_base {

inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemoryLimit = 0xE8000;
inline constexpr std::uint32_t kTileEntryAddress = 0x4C010;

inline constexpr std::uint32_t kExchangeWindowBase = 0x50000;
inline constexpr std::uint32_t kExchangeWindowLimit = 0x58000;
inline constexpr std::uint32_t kHostWindowLimit = 0x54000;
inline constexpr std::uint32_t kHostPacketAreaLimit = 0x50180;
inline constexpr std::uint32_t kHostTargetPacketAddress = 0x50008;
inline constexpr std::uint32_t kHostCloseReadAddress = 0x50160;

inline constexpr std::uint32_t kExchangePlanBase = 0x58000;
inline constexpr std::uint32_t kProfileStorageBase = 0x60000;
inline constexpr std::uint32_t kEncoderOrdinaryLowBase = 0x6C000;

inline constexpr std::uint32_t kInterleavedBase = 0x80000;
inline constexpr std::uint32_t kInterleavedLimit = 0x88000;

static_assert(kTileMemoryBase < kTileEntryAddress && kTileEntryAddress < kExchangeWindowBase);
static_assert(kExchangeWindowBase < kHostPacketAreaLimit && kHostPacketAreaLimit <= kHostWindowLimit &&
              kHostWindowLimit <= kExchangeWindowLimit);
static_assert(kHostTargetPacketAddress < kHostCloseReadAddress && kHostCloseReadAddress < kHostPacketAreaLimit);
static_assert(kExchangeWindowLimit <= kExchangePlanBase && kExchangePlanBase < kInterleavedBase);
static_assert(kExchangePlanBase < kProfileStorageBase && kProfileStorageBase < kEncoderOrdinaryLowBase &&
              kEncoderOrdinaryLowBase < kInterleavedBase);
static_assert(kInterleavedBase < kInterleavedLimit && kInterleavedLimit < kTileMemoryLimit);

}  // namespace vrk_base
