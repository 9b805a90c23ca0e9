#pragma once

// The simulated tile's own reading of what the host side writes for it:
// instruction words and their exchange-timing costs, the fabric's
// time-to-multiplexer model, host packet headers and template patch storage.
// Nothing here shares code with the encoders it checks, so that a misreading
// on either side shows up as a disagreement rather than cancelling out.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrk_sim/kernels.hpp"

namespace vrk_sim {

enum class WordKind : std::uint8_t {
  Setzi,
  Ld32,
  St32,
  Add,
  Put,
  Call,
  Brz,
  Br,
  Sans,
  Sync,
  Delay,
  DelayPic,
  DelayXpic,
  Send,
  SendOff,
  Native,  // 0xFE000000 | name length: a host model's body starts here
  Invalid,
};

// One decoded word. Which fields mean something depends on the kind:
// - Setzi: reg, value (20-bit immediate)
// - Ld32 / St32: reg (destination / source), base, delta, value (word offset)
// - Add: reg (destination), base (source), immediate
// - Put: reg (source), value (special register)
// - Call: reg (link), value (target byte address); Brz: reg, value (target)
// - Br: reg
// - Sans, Sync: value (selector byte)
// - Delay: value (cycles field); DelayPic, DelayXpic: value (a), flag (b), extra (c)
// - Send, SendOff: value (word count), extra (base word), direction
// - Native: value (name length in bytes)
struct DecodedWord {
  WordKind kind = WordKind::Invalid;
  std::uint8_t reg = 0;
  std::uint8_t base = 0;
  std::uint8_t delta = 0;
  std::uint8_t direction = 0;
  bool flag = false;
  std::int32_t immediate = 0;
  std::uint32_t value = 0;
  std::uint32_t extra = 0;
};

DecodedWord decode_word(std::uint32_t word);

// Cycles the word takes in the exchange timing model: delays their field + 1,
// sends their word count, everything else 0.
std::uint32_t exchange_cycles(const DecodedWord& word);

// Cycles from a send's first cycle on physical tile `source` until its data
// reach the multiplexer of physical tile `destination` (may be negative).
std::int32_t fabric_mux_cycles(std::uint32_t source, std::uint32_t destination);

// The send direction the compiler gives a send to one receiver: 2 when the
// destination lies at or behind the source's multiplexer, else 1.
std::uint8_t fabric_direction(std::uint32_t source, std::uint32_t destination);

// The card's logical number of a physical tile (the compiler numbers the
// tiles in pairs down and up the card's columns), or nothing for a number
// past the card's 1472 tiles.
std::optional<std::uint16_t> card_logical_tile(std::uint32_t physical);

// One two-word host packet header as the host exchange reads it.
struct HostHeader {
  enum class Kind : std::uint8_t { HostToTile, TileToHost };
  Kind kind = Kind::HostToTile;
  std::uint16_t tile = 0;
  std::uint32_t tile_address = 0;  // host to tile: the window address the data land at
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;  // 0 only for the zero-byte read
  bool last = false;        // host to tile: bits 26 and 27 set (the last header of a target)
};

// The header, or nothing when the words are no valid header (wrong class,
// reserved bits set, tile bit 0 differing between the words, a length
// field that the class cannot carry).
std::optional<HostHeader> decode_host_header(std::uint32_t word0, std::uint32_t word1);

// The host-exchange multiplexer value a tile's host sends need in special
// register 160.
constexpr std::uint32_t host_mux_value(std::uint16_t tile) { return 1536u + (tile & 0x3Du); }

// The targets a request tile's two-word bitmap asks for.
std::vector<std::uint16_t> requested_targets(std::uint16_t request_tile, std::uint32_t word0, std::uint32_t word1);

// One change of a stored template patch part: a slot counted from the
// part's record base, and either a signed 16-bit delta or a whole word.
struct PatchChange {
  std::uint32_t slot = 0;
  bool narrow = false;
  std::uint32_t value = 0;  // narrow: the delta's 16 bits
};

// Reads word `index` of a patch storage.
using PatchWordReader = std::function<SimResult<std::uint32_t>(std::size_t index)>;

// The changes of one stored patch part, in change order. Fails when a read
// fails.
SimResult<std::vector<PatchChange>> decode_patch_storage(const PatchWordReader& read);

// Applies the changes to a record part of `part.size()` words (deltas with
// 32-bit wraparound). Fails, changing nothing, when a slot lies outside.
SimResult<void> apply_patch_changes(std::span<const PatchChange> changes, std::span<std::uint32_t> part);

}  // namespace vrk_sim
