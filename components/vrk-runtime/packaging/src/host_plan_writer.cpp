// Writes one tile's host programs, packet words and run descriptors into its
// packed host regions once packaging has placed them.

#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

namespace {

// Field limits of the second descriptor word: copy length in bits 22..0,
// packet word count in bits 31..24.
constexpr std::uint32_t kMaxCopyWords = 0x7FFFFF;
constexpr std::uint32_t kMaxPacketWords = 0xFF;
constexpr std::uint32_t kTargetDestinationBit = 1u << 23;

Result<void> write_words(std::span<PackedRegion> regions, std::uint32_t address,
                         std::span<const std::uint32_t> words) {
  return write_sparse_region_words(regions, address, words);
}

// The three words that tell the runtime's host-run routine what to copy
// around one phase.
Result<std::array<std::uint32_t, 3>> run_descriptor(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                    const std::optional<HostPacketCopy>& copy) {
  if (!copy) return vrk_base::failure("active host run has no packet copy");
  std::uint32_t destination = 0;
  std::uint32_t copy_words = 0;
  if (physical_tile == transfer.physical_tile && transfer.copy_destination) {
    destination = *transfer.copy_destination;
    copy_words = transfer.bytes / 4;
  }
  if (copy_words > kMaxCopyWords || copy->words > kMaxPacketWords)
    return vrk_base::failure("host descriptor copy count exceeds packed field");
  std::uint32_t target_bit = 0;
  if (copy->destination == kHostTargetPacketAddress)
    target_bit = kTargetDestinationBit;
  else if (copy->destination != kHostPacketAddress)
    return vrk_base::failure("host packet destination is not encodable");
  return std::array<std::uint32_t, 3>{destination, copy_words | target_bit | (copy->words << 24), copy->source};
}

}  // namespace

Result<void> write_static_host_plans(std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                     std::span<PackedRegion> regions) {
  const std::size_t count = layout.transfers.size();
  const std::span<const HostPhasePlan> phases = layout.phases;
  for (std::size_t p = 0; p < phases.size(); ++p)
    VRK_ASSERT_MSG(phases[p].transfer < count && (p == 0 || phases[p - 1].transfer < phases[p].transfer),
                   "the tile's phases ascend inside the layout");

  // Every inactive phase runs the one follower program, written where the
  // first of them in global order runs it: a listed phase's own address, or
  // the follower's.
  std::optional<std::size_t> first_inactive;
  std::size_t expected = 0;
  for (const HostPhasePlan& phase : phases) {
    if (phase.transfer != expected || !host_phase_is_active(physical_tile, layout.transfers[phase.transfer])) break;
    ++expected;
  }
  if (expected < count) first_inactive = expected;

  const auto write_phase = [&](std::size_t transfer, std::uint32_t address,
                               const std::optional<HostPacketCopy>& copy) -> Result<void> {
    VRK_ASSIGN_OR_RETURN(const HostPhaseProgram program,
                         host_phase_instructions(physical_tile, layout.transfers[transfer], kHostPacketAddress));
    VRK_TRY(write_words(regions, address, program.instructions));
    if (!program.packet_words) return {};
    if (!copy) return vrk_base::failure("active host phase has no packet copy");
    if (copy->words != program.packet_words->size())
      return vrk_base::failure("host packet copy size changed after layout");
    return write_words(regions, copy->source, *program.packet_words);
  };
  bool follower_written = false;
  for (const HostPhasePlan& phase : phases) {
    if (first_inactive && !follower_written && *first_inactive < phase.transfer) {
      VRK_TRY(write_phase(*first_inactive, layout.follower, std::nullopt));
      follower_written = true;
    }
    const bool active = host_phase_is_active(physical_tile, layout.transfers[phase.transfer]);
    if (!active && follower_written) continue;
    follower_written = follower_written || !active;
    VRK_TRY(write_phase(phase.transfer, phase.address, phase.packet_copy));
  }
  if (first_inactive && !follower_written) {
    VRK_TRY(write_phase(*first_inactive, layout.follower, std::nullopt));
  }

  // A run covers its first phase and every following one that starts no
  // run of its own and in which the tile is active.
  for (std::size_t s = 0; s < phases.size(); ++s) {
    if (!phases[s].run_table) continue;
    std::vector<std::uint32_t> descriptors;
    for (std::size_t p = s; p < phases.size(); ++p) {
      const HostPhasePlan& phase = phases[p];
      if (p != s && (phase.transfer != phases[p - 1].transfer + 1 || phase.run_table ||
                     !host_phase_is_active(physical_tile, layout.transfers[phase.transfer])))
        break;
      VRK_ASSIGN_OR_RETURN(const auto words,
                           run_descriptor(physical_tile, layout.transfers[phase.transfer], phase.packet_copy));
      descriptors.insert(descriptors.end(), words.begin(), words.end());
    }
    VRK_TRY(write_words(regions, *phases[s].run_table, descriptors));
  }
  return {};
}

}  // namespace vrk_runtime
