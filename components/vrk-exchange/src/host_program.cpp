/*
 * Assembles tile instruction words for host exchanges, together with the packet words those
 * instructions read. The three assemblers each return a TileToHostProgram. One is a request
 * program whose two request words carry a single bit for the target tile. The other two are
 * host-to-tile and tile-to-host transfers, planned into chunks whose two-word headers are laid out
 * from packet_address. Sends carry direction 3, and every addressed send goes through send_from
 * against a word address, so each packet address must be 8-byte aligned. The wrap functions take
 * an operation ending in kReturnWord and strip that return. They surround the rest with a prologue
 * that sets the host mux and an epilogue that restores the idle mux value before returning.
 */
#include "vrk_exchange/host_program.hpp"

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_exchange/instructions.hpp"

namespace vrk_exchange {

namespace {

// Packet layout errors and schedule errors are kept apart: bad_host_packet always reports
// HostPacket, while fail_host_program carries the specific ScheduleReason.
std::unexpected<ExchangeError> bad_host_packet() { return std::unexpected(ExchangeError::HostPacket()); }
std::unexpected<ExchangeError> fail_host_program(ScheduleReason reason) {
  return std::unexpected(ExchangeError::Schedule(reason));
}

// Every host send uses direction 3.
constexpr std::uint32_t kHostDirection = 3;
// Register that setzi_m loads before put_special_from_m8 copies its value into a special register;
// the prologue, the epilogue and the transfer-count setup all go through it.
constexpr std::uint8_t kScratch = 8;
constexpr std::uint8_t kHostMuxRegister = 160;
// Receives the transfer word count: bytes / 4 for host-to-tile, and 1 for tile-to-host.
constexpr std::uint8_t kTransferWordsRegister = 166;
// Mux value written back by every epilogue, so a wrapped operation always leaves the host mux at
// this value.
constexpr std::uint32_t kIdleHostMux = 1600;
// Request words: 24 bits in the first word, 32 in the second.
constexpr std::uint32_t kBitmapIndices = 56;

// A send of `words` words from a byte address (computed wide so an address
// past 32 bits is refused like any other unencodable one).
std::expected<std::uint32_t, ExchangeError> send_from(std::uint32_t words, std::uint64_t byte_address) {
  // Example: send_from(2, 0x60000) gives word address 0x18000 and encode_send(1, 3, 0x18000); byte
  // address 0x100000 gives 0x40000 and is refused. A zero count is refused before words - 1 could
  // wrap to 0xFFFFFFFF, and counts above 64 are refused by encode_send.
  const std::uint64_t word_address = byte_address / 4;
  if (words == 0 || word_address > 0x3FFFFu) return fail_host_program(ScheduleReason::SendInstructionOperand);
  return encode_send(words - 1, kHostDirection, static_cast<std::uint32_t>(word_address));
}

// Three words: load mux into the scratch register, copy it to the host mux register, then the
// caller's entry sync, so the mux is set before the sync runs.
std::vector<std::uint32_t> mux_prologue(std::uint32_t mux, std::uint32_t entry_sync) {
  return {setzi_m(kScratch, mux), put_special_from_m8(kHostMuxRegister), entry_sync};
}

// Four words appended after the operation body: the host-operation sync, the idle mux loaded
// through the same scratch pair, then the return that the wrappers stripped from the operation.
void append_epilogue(std::vector<std::uint32_t>& out) {
  out.push_back(kHostOperationSync);
  out.push_back(setzi_m(kScratch, kIdleHostMux));
  out.push_back(put_special_from_m8(kHostMuxRegister));
  out.push_back(kReturnWord);
}

}  // namespace

std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                                           std::uint32_t packet_address) {
  // Packets are pairs of 32-bit words, so their address must be 8-byte aligned; an invalid tile
  // and a misaligned address both report HostPacket.
  if (auto valid = validate_host_tile(target_physical_tile); !valid || packet_address % 8 != 0)
    return bad_host_packet();
  // The bit index is twice the tile's row (tile / 64) plus bit 1 of the tile: tile 130 gives 2 * 2
  // + (65 & 1) = 5, and tile 64 gives 2.
  const std::uint32_t index = 2u * (target_physical_tile / 64u) + ((target_physical_tile >> 1) & 1u);
  // Targets past the two request words have no bit to mark them.
  if (index >= kBitmapIndices) return bad_host_packet();
  // Exactly one bit is set: index 5 sets bitmap[0] = 0x20, and index 30 sets bitmap[1] = 1 << 6.
  std::vector<std::uint32_t> bitmap{0, 0};
  if (index < 24)
    bitmap[0] = 1u << index;
  else
    bitmap[1] = 1u << (index - 24);
  VRK_ASSIGN_OR_RETURN(const auto send, send_from(2, packet_address));
  // The program is the two-word request send followed by a return; the bitmap travels in the
  // member where the other assemblers put packet words.
  return TileToHostProgram{{send, kReturnWord}, std::move(bitmap)};
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                                                     std::uint32_t tile_address,
                                                                                     std::uint32_t host_offset,
                                                                                     std::uint32_t bytes,
                                                                                     std::uint32_t packet_address) {
  // Planning errors are reported before the alignment check, so an unplannable transfer never
  // reaches HostPacket.
  VRK_ASSIGN_OR_RETURN(const auto chunks, plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % 8 != 0) return bad_host_packet();
  // The planner keeps the transfer inside the 16 KiB window, so the word
  // count always fits the setzi immediate.
  VRK_ASSERT(bytes / 4 < 0x100000u);

  TileToHostProgram program;
  auto& code = program.instructions;
  // The transfer length in words goes into kTransferWordsRegister through the scratch register
  // before any send.
  code.push_back(setzi_m(kScratch, bytes / 4));
  code.push_back(put_special_from_m8(kTransferWordsRegister));
  VRK_ASSIGN_OR_RETURN(const auto send, send_from(2, packet_address));
  code.push_back(send);
  // One send_off per chunk after the first, because the send above covers only the first two-word
  // header. Three chunks give seven instructions: setzi, put, send, two send_off, closing sync and
  // return.
  for (std::size_t i = 1; i < chunks.size(); ++i) code.push_back(send_off(1, kHostDirection, 0));
  code.push_back(kHostClosingSync);
  code.push_back(kReturnWord);

  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const HostPacketHeader& header = chunks[i].header;
    // Only the last header keeps bits 26 and 27 of its first word.
    const bool last = i + 1 == chunks.size();
    // 0xF3FFFFFF clears bits 26 and 27 of every header except the last; with a single chunk, the
    // header is copied unchanged.
    program.packet_words.push_back(last ? header.word0 : (header.word0 & 0xF3FFFFFFu));
    program.packet_words.push_back(header.word1);
  }
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t packet_address, std::uint32_t command_address) {
  // Planning errors come first here too; the chunks then supply both the header words and the
  // payload sends.
  VRK_ASSIGN_OR_RETURN(const auto chunks, plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % 8 != 0) return bad_host_packet();

  TileToHostProgram program;
  for (const HostTransferChunk& chunk : chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // Header bytes are two words per chunk, so three chunks take 24 bytes; narrow fails if that byte
  // count does not fit 32 bits.
  const auto packet_bytes = vrk_base::narrow<std::uint32_t>(program.packet_words.size() * 4);
  if (!packet_bytes) return bad_host_packet();
  // The closing packet sits right after the headers: packet_address 0x100 with three chunks gives
  // 0x118. A sum that overflows 32 bits is refused rather than wrapped.
  const auto close_address = vrk_base::checked_add(packet_address, *packet_bytes);
  if (!close_address) return bad_host_packet();
  VRK_ASSIGN_OR_RETURN(const auto close, zero_byte_read_packet(physical_tile, command_address));
  program.packet_words.push_back(close.word0);
  program.packet_words.push_back(close.word1);

  // Errors from send_from, for instance a close_address beyond the send range, are returned as
  // they are and no program is produced.
  VRK_ASSIGN_OR_RETURN(auto instructions, tile_to_host_target_instructions(chunks, packet_address, *close_address));
  program.instructions = std::move(instructions);
  return program;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address, std::uint32_t close_address) {
  // An empty chunk list and an unaligned packet address both report HostPacket.
  if (chunks.empty() || packet_address % 8 != 0) return bad_host_packet();
  // The transfer word register is set to 1 here, whereas the host-to-tile program sets it to bytes
  // / 4.
  std::vector<std::uint32_t> code{setzi_m(kScratch, 1), put_special_from_m8(kTransferWordsRegister)};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Chunk i's header sits at packet_address + 8 * i: for example, 0x100 and chunk 2 give 0x110.
    // The sum is formed in 64 bits so that a large address reaches send_from's range check instead
    // of wrapping.
    VRK_ASSIGN_OR_RETURN(const auto header, send_from(2, std::uint64_t{packet_address} + 8 * std::uint64_t{i}));
    code.push_back(header);
    // Each payload send moves bytes / 4 words from the chunk's tile address. A chunk under 4 bytes
    // gives a zero count and one over 64 words exceeds encode_send's limit; both return an error.
    VRK_ASSIGN_OR_RETURN(const auto payload, send_from(chunks[i].bytes / 4, chunks[i].tile_address));
    code.push_back(payload);
  }
  // A one-cycle delay precedes the close send. The program then ends with the closing sync and
  // return, giving 2 + 2n + 4 words for n chunks.
  code.push_back(delay(1));
  VRK_ASSIGN_OR_RETURN(const auto close, send_from(2, close_address));
  code.push_back(close);
  code.push_back(kHostClosingSync);
  code.push_back(kReturnWord);
  return code;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t physical_tile,
                                                                             std::span<const std::uint32_t> operation,
                                                                             std::uint32_t entry_sync) {
  // The return must be the last word, because it is dropped and replaced by the epilogue's own
  // return.
  if (operation.empty() || operation.back() != kReturnWord)
    return fail_host_program(ScheduleReason::HostTargetOperationReturn);
  VRK_ASSIGN_OR_RETURN(const auto mux, host_mux_for_tile(physical_tile));
  std::vector<std::uint32_t> out = mux_prologue(mux, entry_sync);
  // Example: operation {a, b, return} becomes {setzi, put, entry_sync, a, b, host-op sync, setzi,
  // put, return}, nine words.
  out.insert(out.end(), operation.begin(), operation.end() - 1);
  append_epilogue(out);
  return out;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  // Only the entry sync differs between the two wrappers; both epilogues still use
  // kHostOperationSync.
  return wrap_host_operation(physical_tile, operation, kHostRequestSync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, kHostOperationSync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation, std::uint32_t xreq_packet_address) {
  // Same return rule as wrap_host_operation, reported under its own LocalHostOperationReturn
  // reason.
  if (operation.empty() || operation.back() != kReturnWord)
    return fail_host_program(ScheduleReason::LocalHostOperationReturn);
  const auto body = operation.first(operation.size() - 1);
  // The request send goes after the first two body words, so a body shorter than two words, or an
  // unaligned request packet, is refused.
  if (body.size() < 2 || xreq_packet_address % 8 != 0)
    return fail_host_program(ScheduleReason::LocalHostOperationPrefix);
  VRK_ASSIGN_OR_RETURN(const auto mux, host_mux_for_tile(physical_tile));
  VRK_ASSIGN_OR_RETURN(const auto request, send_from(2, xreq_packet_address));
  std::vector<std::uint32_t> out = mux_prologue(mux, kHostRequestSync);
  // Example: operation {a, b, c, return} gives the prologue, a, b, the request send, c, then the
  // four epilogue words.
  out.insert(out.end(), body.begin(), body.begin() + 2);
  out.push_back(request);
  out.insert(out.end(), body.begin() + 2, body.end());
  append_epilogue(out);
  return out;
}

}  // namespace vrk_exchange
