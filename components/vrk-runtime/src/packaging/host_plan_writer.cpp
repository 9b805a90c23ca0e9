// Writes one tile's host programs, packet words and run descriptors into its
// packed host regions once packaging has placed them.

#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

using packaging_detail::fail;

namespace {

// Field limits of the second descriptor word: copy length in bits 22..0,
// packet word count in bits 31..24.
constexpr std::uint32_t kMaxCopyWords = 0x7FFFFF;
// Eight bits hold the packet word count, so at most 255.
constexpr std::uint32_t kMaxPacketWords = 0xFF;
// Bit 23, between the two fields, selects the target packet address as the packet destination;
// when it is clear, the ordinary host packet address is used.
constexpr std::uint32_t kTargetDestinationBit = 1u << 23;

// Converts the words to bytes and writes them at address across the tile's packed regions.
Result<void> write_words(std::span<PackedRegion> regions, std::uint32_t address,
                         std::span<const std::uint32_t> words) {
  return write_sparse_region_bytes(regions, address, words_to_bytes(words));
}

// The three words that tell the runtime's host-run routine what to copy
// around one phase.
Result<std::array<std::uint32_t, 3>> run_descriptor(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                    const std::optional<HostPacketCopy>& copy) {
  // Word 0 is the copy destination, word 1 packs the copy words, the target bit and the packet
  // word count, and word 2 is the packet source. Example: 64 bytes copied to this tile with 3
  // packet words going to the target address gives word 1 = 16 | 0x800000 | 3 << 24 = 0x03800010.
  if (!copy) return fail("active host run has no packet copy");
  std::uint32_t destination = 0;
  std::uint32_t copy_words = 0;
  // Destination and copy length stay 0 unless this tile is the transfer's own tile and the
  // transfer has a copy destination.
  if (physical_tile == transfer.physical_tile && transfer.copy_destination) {
    destination = *transfer.copy_destination;
    // bytes / 4 drops any tail shorter than a whole word.
    copy_words = transfer.bytes / 4;
  }
  if (copy_words > kMaxCopyWords || copy->words > kMaxPacketWords)
    return fail("host descriptor copy count exceeds packed field");
  std::uint32_t target_bit = 0;
  if (copy->destination == kHostTargetPacketAddress)
    target_bit = kTargetDestinationBit;
  else if (copy->destination != kHostPacketAddress)
    return fail("host packet destination is not encodable");
  return std::array<std::uint32_t, 3>{destination, copy_words | target_bit | (copy->words << 24), copy->source};
}

}  // namespace

// Writes into the places the layout already chose: each phase's program and packet words, then one
// descriptor table for each run start. The layout's vectors must hold one entry per transfer.
Result<void> write_static_host_plans(std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                     std::span<PackedRegion> regions) {
  const std::size_t count = layout.transfers.size();
  VRK_ASSERT_MSG(layout.plan_addresses.size() == count && layout.packet_copies.size() == count &&
                     layout.run_tables.size() == count,
                 "one plan address, packet copy and run table entry per transfer");

  // Every inactive phase runs the one follower program.
  bool follower_written = false;
  for (std::size_t i = 0; i < count; ++i) {
    const StaticHostTransfer& transfer = layout.transfers[i];
    const bool active = host_phase_is_active(physical_tile, transfer);
    // follower_written is set only by an inactive phase, so the first inactive phase writes the
    // follower at its plan address and later inactive ones are skipped. Active phases are always
    // written.
    if (!active && follower_written) continue;
    follower_written = follower_written || !active;
    VRK_ASSIGN_OR_RETURN(const HostPhaseProgram phase,
                         host_phase_instructions(physical_tile, transfer, kHostPacketAddress));
    VRK_TRY(write_words(regions, layout.plan_addresses[i], phase.instructions));
    // A phase without packet words stops after its program is written.
    if (!phase.packet_words) continue;
    const std::optional<HostPacketCopy>& copy = layout.packet_copies[i];
    if (!copy) return fail("active host phase has no packet copy");
    if (copy->words != phase.packet_words->size()) return fail("host packet copy size changed after layout");
    VRK_TRY(write_words(regions, copy->source, *phase.packet_words));
  }

  // A run starts at each phase that has a run table and takes the following active phases that
  // have no table of their own. The run's descriptors, three words per phase, are written
  // contiguously at the table address.
  for (std::size_t s = 0; s < count; ++s) {
    if (!layout.run_tables[s]) continue;
    std::vector<std::uint32_t> descriptors;
    for (std::size_t i = s; i < count; ++i) {
      if (i != s && (layout.run_tables[i] || !host_phase_is_active(physical_tile, layout.transfers[i]))) break;
      VRK_ASSIGN_OR_RETURN(const auto words,
                           run_descriptor(physical_tile, layout.transfers[i], layout.packet_copies[i]));
      descriptors.insert(descriptors.end(), words.begin(), words.end());
    }
    VRK_TRY(write_words(regions, *layout.run_tables[s], descriptors));
  }
  return {};
}

}  // namespace vrk_runtime
