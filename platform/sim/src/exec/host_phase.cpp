// Host programs as the host exchange reads them: a request tile's bitmap,
// host-to-tile headers (served from the attached host memory only for a
// target whose request bit came in this phase; bits 26-27 set on a target's
// last header only), tile-to-host headers with their payload, and the
// closing zero-byte read.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "machine_impl.hpp"

namespace vrk_sim {

namespace {

// The multiplexer value a host program leaves in register 160.
constexpr std::uint32_t kIdleHostMux = 1600;

// A target program's headers went out: host reads or a tile-to-host send.
bool sent_target_headers(const HostProgramState& host) { return host.tile_to_host || !host.host_to_tile_last.empty(); }

}  // namespace

// Resets the tile's host-program state and records the program's first word, which host_sans and
// host_sync compare the pc against; clearing exchange_setup makes the supervisor write registers
// 167, 164 and 166 again before its next active plan can open.
void Machine::Impl::begin_host_program(TileSlot& slot, std::uint32_t start) {
  slot.host = HostProgramState{};
  slot.host.start = start;
  slot.exchange_setup = 0;
}

// Accepts only sans 1, and only at the program's first word; the error gives the word index, so a
// sans found 8 bytes past start reports word 2.
std::optional<std::string> Machine::Impl::host_sans(TileSlot& slot, const DecodedWord& d) {
  // Only the follower runs sans in a host program, as its first word.
  if (d.value != 1 || slot.tile.pc != slot.host.start) {
    return fmt::format("tile {} runs sans {} as word {} of its host program: only a follower opens with sans 1",
                       slot.tile.physical, d.value, (slot.tile.pc - slot.host.start) / 4);
  }
  // Marks the program as a follower's: it can no longer open an operation with sync 0x0F or 0x07,
  // and its sync 0x01 becomes legal.
  slot.host.follower_sans = true;
  return std::nullopt;
}

std::optional<std::string> Machine::Impl::host_sync(TileSlot& slot, const DecodedWord& d) {
  HostProgramState& host = slot.host;
  const std::uint16_t tile = slot.tile.physical;
  // Each accepted sync returns early; every case that breaks out of the switch traps with the
  // message built at the end.
  switch (d.value) {
    case 0x0F:
    case 0x07:
      // The first 0x0F or 0x07 opens the operation; 0x0F also makes the next send a request
      // bitmap.
      if (!host.opened && !host.follower_sans) {
        host.opened = true;
        host.expect_request = d.value == 0x0F;
        return std::nullopt;
      }
      // After the opening, one later 0x07 closes the operation; a second 0x07, or a 0x0F after the
      // opening, falls through to the error.
      if (d.value == 0x07 && !host.closed) {
        host.closed = true;
        return std::nullopt;
      }
      break;
    case 0x00:
      // A target program's own closing sync, after its last send.
      if (host.opened && !host.closed && !host.target_closed && sent_target_headers(host)) {
        host.target_closed = true;
        return std::nullopt;
      }
      break;
    case 0x01:
      // The follower's, right behind its sans: a tile that sits the phase
      // out still takes part in the phase's synchronisation, once.
      if (host.follower_sans && !host.follower_synced && slot.tile.pc == host.start + 4) {
        host.follower_synced = true;
        return std::nullopt;
      }
      // An open operation gets the general message below instead of this one.
      if (!host.opened) {
        return fmt::format("tile {} runs sync 0x01 other than right behind its follower's sans 1", tile);
      }
      break;
    default:
      break;
  }
  // The state is described by the first that holds: not opened, closed, target closed, else open.
  return fmt::format("tile {} runs sync 0x{:02x} where its host program has {}", tile, d.value,
                     !host.opened         ? "no host operation open"
                     : host.closed        ? "closed its host operation"
                     : host.target_closed ? "closed its target program"
                                          : "an open host operation");
}

std::optional<std::string> Machine::Impl::host_delay(TileSlot& slot, const DecodedWord& d) {
  HostProgramState& host = slot.host;
  // The delay word encodes one less than the wait, so value 1 is the two-cycle wait.
  if (d.value != 1) {
    return fmt::format("tile {} waits {} cycles in its host program, not 2", slot.tile.physical, d.value + 1);
  }
  // The delay is allowed once, after a tile-to-host payload went out and before the closing read
  // or the target's close.
  if (!host.tile_to_host || host.pending_payload || host.delayed || host.closing_read || host.target_closed) {
    return fmt::format("tile {} waits in its host program other than before its closing read", slot.tile.physical);
  }
  host.delayed = true;
  return std::nullopt;
}

// Each send takes one of three roles by state: the request bitmap if sync 0x0F asked for one, the
// payload if a tile-to-host header is pending, otherwise a two-word header.
std::optional<std::string> Machine::Impl::host_send(Machine& machine, TileSlot& slot, const DecodedWord& d) {
  MachineTile& t = slot.tile;
  if (!slot.host.opened || slot.host.closed || slot.host.target_closed || slot.host.closing_read) {
    return fmt::format("host send from tile {} outside its host operation's sends", t.physical);
  }
  // The delay before the closing read is for that read alone.
  const bool delayed = std::exchange(slot.host.delayed, false);
  // During sends register 160 must hold this tile's host multiplexer value; host_program_end
  // requires it back at kIdleHostMux.
  if (t.special[160] != host_mux_value(t.physical)) {
    return fmt::format("host send from tile {} with register 160 = {}, not {}", t.physical, t.special[160],
                       host_mux_value(t.physical));
  }
  if (d.direction != 3) return fmt::format("host send from tile {} takes direction {}, not 3", t.physical, d.direction);
  // A send_off continues where the last send ended; its base word is always 0.
  if (d.kind == WordKind::SendOff && d.extra != 0) {
    return fmt::format("host send_off from tile {} with base word {}, not 0", t.physical, d.extra);
  }
  // A send's base is a word index: base 0x40 with 2 words reads 0x100..0x107 and leaves send_end
  // at 0x108, where a following send_off starts.
  const std::uint32_t address = d.kind == WordKind::Send ? d.extra * 4 : slot.host.send_end;
  const std::uint64_t bytes = 4ull * d.value;
  if (!in_memory(address, bytes)) return fmt::format("host send from 0x{:x} outside tile memory", address);
  // Landed ranges are half-open; host data at [0x200, 0x240) makes an 8-byte send from 0x23C trap
  // at 0x23C.
  for (const auto& [start, end] : slot.host.landed) {
    if (address < end && start < address + bytes) {
      return fmt::format("tile {} sends words at 0x{:x} on which host data landed earlier in its program", t.physical,
                         std::max(address, start));
    }
  }
  std::vector<std::uint8_t> data(bytes);
  machine.memory_.read(t.physical, address, data);
  slot.host.send_end = address + static_cast<std::uint32_t>(bytes);
  // Assembles word i of the sent data from its four bytes, lowest byte first.
  auto data_word = [&](std::size_t i) {
    return std::uint32_t{data[4 * i]} | std::uint32_t{data[4 * i + 1]} << 8 | std::uint32_t{data[4 * i + 2]} << 16 |
           std::uint32_t{data[4 * i + 3]} << 24;
  };
  // A range must fit inside the one host page holding its start; one that runs past that page's
  // end yields nothing.
  auto page_range = [&](std::uint32_t host_offset, std::uint32_t length) -> std::optional<std::span<std::uint8_t>> {
    const std::span<std::uint8_t> page = machine.host_page_(host_offset / kHostPage);
    const std::uint32_t offset = host_offset % kHostPage;
    if (page.size() < std::uint64_t{offset} + length) return std::nullopt;
    return page.subspan(offset, length);
  };

  // After the delay only the closing read may follow, which the header checks below confirm.
  if (delayed && (slot.host.expect_request || slot.host.pending_payload)) {
    return fmt::format("tile {} sends other than its closing read after its delay", t.physical);
  }
  if (slot.host.expect_request) {
    slot.host.expect_request = false;
    if (d.value != 2) return fmt::format("request of {} words from tile {}", d.value, t.physical);
    const auto targets = requested_targets(t.physical, data_word(0), data_word(1));
    if (targets.size() != 1) return fmt::format("request bitmap from tile {} names {} targets", t.physical, targets.size());
    // The target's bits under 0x3D are copied from the request tile, so this holds only when the
    // request tile's own number has bit 1 clear and no bits above bit 5.
    if ((targets.front() & 0x3Du) != t.physical) {
      return fmt::format("tile {} requests for tile {}, not one of its own", t.physical, targets.front());
    }
    if (auto target = machine.tiles_.find(targets.front()); target != machine.tiles_.end()) {
      // The target's host read checks the same host_phase_ + 1, so only a request from the current
      // phase counts; sweep runs request tiles first for this.
      target->second->requested_in = machine.host_phase_ + 1;
    }
    return std::nullopt;
  }
  if (slot.host.pending_payload) {
    // Taking the pending header clears it, so exactly one payload send follows each tile-to-host
    // header.
    const HostHeader header = *std::exchange(slot.host.pending_payload, std::nullopt);
    if (bytes != header.bytes) {
      return fmt::format("tile {} sends {} payload bytes after a header of {}", t.physical, bytes, header.bytes);
    }
    const auto target = page_range(header.host_offset, header.bytes);
    if (!target) return fmt::format("host offset 0x{:x} of tile {} lies in no attached page", header.host_offset, t.physical);
    // The write is queued, not made: sweep copies it into the host page after all tiles ran, and
    // the range check above keeps that copy inside the page.
    slot.host_writes.push_back(HostWrite{header.host_offset, std::move(data)});
    return std::nullopt;
  }
  if (d.value != 2) return fmt::format("host header send of {} words from tile {}", d.value, t.physical);
  const auto header = decode_host_header(data_word(0), data_word(1));
  if (!header) {
    return fmt::format("tile {} sends no valid host header: 0x{:08x} 0x{:08x}", t.physical, data_word(0), data_word(1));
  }
  if (header->tile != t.physical) {
    return fmt::format("tile {} sends a host header for tile {}", t.physical, header->tile);
  }
  // A tile-to-host program ends with a zero-byte read, two cycles after its
  // last payload; a host-to-tile program has no zero-byte read.
  const bool closing_read = header->kind == HostHeader::Kind::HostToTile && header->bytes == 0;
  // A zero-byte read must come exactly when the delay did, and only in a program that already sent
  // to the host.
  if (closing_read != delayed || (closing_read && !slot.host.tile_to_host)) {
    return closing_read
               ? fmt::format("tile {} sends a zero-byte read other than two cycles after its payload", t.physical)
               : fmt::format("tile {} sends other than its closing read after its delay", t.physical);
  }
  // Once set, the closing read bars any further send.
  slot.host.closing_read = closing_read;
  if (header->kind == HostHeader::Kind::TileToHost) {
    slot.host.tile_to_host = true;
    slot.host.pending_payload = *header;
    return std::nullopt;
  }
  // The message names the phase a request would have come in, host_phase_ - 1, shown as 0 before
  // the first acknowledge.
  if (slot.requested_in != machine.host_phase_ + 1) {
    return fmt::format("host read for tile {} without its request in host phase {}", t.physical,
                       machine.host_phase_ == 0 ? 0 : machine.host_phase_ - 1);
  }
  // Every host-to-tile header records its last flag, zero-byte ones included; host_program_end
  // checks the sequence.
  slot.host.host_to_tile_last.push_back(header->last);
  if (header->bytes == 0) return std::nullopt;
  if (!in_memory(header->tile_address, header->bytes)) {
    return fmt::format("host read into 0x{:x} on tile {} outside tile memory", header->tile_address, t.physical);
  }
  const auto source = page_range(header->host_offset, header->bytes);
  if (!source) return fmt::format("host offset 0x{:x} of tile {} lies in no attached page", header->host_offset, t.physical);
  // The landed range and word count recorded after the copy feed the overlap check on later sends
  // and the register 166 check at the program's end.
  machine.memory_.write(t.physical, header->tile_address, *source);
  slot.host.landed.emplace_back(header->tile_address, std::uint64_t{header->tile_address} + header->bytes);
  slot.host.host_to_tile_words += header->bytes / 4;
  return std::nullopt;
}

// Checks run in order and the first failure is reported: unfinished sends, last flags, then
// opening and closing syncs, the delay and the special registers.
std::optional<std::string> Machine::Impl::host_program_end(Machine&, TileSlot& slot) {
  const MachineTile& t = slot.tile;
  const HostProgramState& host = slot.host;
  if (host.expect_request) return fmt::format("tile {} opened a request without sending it", t.physical);
  if (host.pending_payload) return fmt::format("tile {} sent a tile-to-host header without payload", t.physical);
  const auto& last = host.host_to_tile_last;
  for (std::size_t i = 0; i < last.size(); ++i) {
    // Only the final header may carry the last flag: three headers must read clear, clear, set.
    if (last[i] != (i + 1 == last.size())) {
      return fmt::format("host header {} of {} from tile {} has bits 26-27 {}", i, last.size(), t.physical,
                         last[i] ? "set" : "clear");
    }
  }
  // A follower program opens no host operation (its sends would have
  // trapped) and synchronises once; every other closes the one it opened.
  if (!host.opened) {
    // A follower is complete once it ran its sync 0x01.
    if (host.follower_synced) return std::nullopt;
    return fmt::format("tile {} ends a host program that opens no host operation without the follower's {}", t.physical,
                       host.follower_sans ? "sync 0x01" : "sans 1 and sync 0x01");
  }
  if (!host.closed) return fmt::format("tile {} ends its host program without the closing sync 0x07", t.physical);
  if (sent_target_headers(host) && !host.target_closed) {
    return fmt::format("tile {} ends its target program without the closing sync 0x00", t.physical);
  }
  if (host.tile_to_host && !host.closing_read) {
    return fmt::format("tile {} ends its tile-to-host program without its closing zero-byte read", t.physical);
  }
  if (host.delayed) return fmt::format("tile {} ends its host program with a delay", t.physical);
  if (t.special[160] != kIdleHostMux) {
    return fmt::format("tile {} ends its host program with register 160 = {}, not {}", t.physical, t.special[160],
                       kIdleHostMux);
  }
  // A tile-to-host program needs register 166 = 1; a host-to-tile program that moved data needs it
  // equal to the word count, so two 64-byte reads need 32.
  if (host.tile_to_host && t.special[166] != 1) {
    return fmt::format("tile {} sends to the host with register 166 = {}", t.physical, t.special[166]);
  }
  if (!host.tile_to_host && host.host_to_tile_words != 0 && t.special[166] != host.host_to_tile_words) {
    return fmt::format("tile {} reads {} words with register 166 = {}", t.physical, host.host_to_tile_words,
                       t.special[166]);
  }
  return std::nullopt;
}

}  // namespace vrk_sim
