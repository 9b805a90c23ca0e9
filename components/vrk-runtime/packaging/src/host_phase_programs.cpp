// The program each tile runs in one host data phase: the target's transfer
// program, the request tile's request, both at once on a tile that requests
// for itself, or the follower.

#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/host_packet.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

// A tile is active in a transfer's phase only as the target or the request tile of the hierarchy
// of the transfer's tile. If that hierarchy cannot be found, no tile is active.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) noexcept {
  const auto hierarchy = vrk_exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy &&
         (physical_tile == hierarchy->target_physical_tile || physical_tile == hierarchy->xreq_physical_tile);
}

// Assembles the target's side according to direction; only the tile-to-host program also takes
// kHostCloseReadAddress.
Result<vrk_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            std::uint32_t packet_address) {
  if (transfer.direction == HostDirection::ToTile) {
    VRK_ASSIGN_OR_RETURN(auto program, vrk_exchange::assemble_host_to_tile_target_program(
                                           transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                                           transfer.bytes, packet_address));
    return program;
  }
  VRK_ASSIGN_OR_RETURN(auto program, vrk_exchange::assemble_tile_to_host_target_program(
                                         transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                                         transfer.bytes, packet_address, kHostCloseReadAddress));
  return program;
}

// Picks one tile's program for a transfer's phase. That is the combined operation when the tile is
// both target and request tile, otherwise the request program or the target program. Any other
// tile gets the follower program with no packet words.
Result<HostPhaseProgram> host_phase_instructions(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                 std::uint32_t packet_address) {
  // The target reads its packets after the two request words.
  const auto target_packets = vrk_base::checked_add(packet_address, 8u);
  VRK_ASSERT_MSG(target_packets.has_value(), "host packet address lies in tile memory");
  // Assembled before the tile's role is known, so an assembly failure fails this call for every
  // tile, followers included.
  VRK_ASSIGN_OR_RETURN(const vrk_exchange::TileToHostProgram target, host_target_program(transfer, *target_packets));
  VRK_ASSIGN_OR_RETURN(const vrk_exchange::HostHierarchy hierarchy,
                       vrk_exchange::host_hierarchy(transfer.physical_tile));
  const std::uint16_t target_tile = hierarchy.target_physical_tile;
  const std::uint16_t request_tile = hierarchy.xreq_physical_tile;

  if (physical_tile == target_tile && target_tile == request_tile) {
    VRK_ASSIGN_OR_RETURN(auto instructions, vrk_exchange::wrap_combined_host_operation(
                                                target_tile, target.instructions, packet_address));
    // Its own request words: the request bit of a tile that requests for
    // itself is bit 0 of the first word.
    std::vector<std::uint32_t> packets{1, 0};
    packets.insert(packets.end(), target.packet_words.begin(), target.packet_words.end());
    return HostPhaseProgram{std::move(instructions), std::move(packets)};
  }
  // A request tile serving another target sends only its request, aimed at that target tile.
  if (physical_tile == request_tile) {
    VRK_ASSIGN_OR_RETURN(const auto request, vrk_exchange::assemble_host_xreq_program(target_tile, packet_address));
    VRK_ASSIGN_OR_RETURN(auto instructions,
                         vrk_exchange::wrap_host_xreq_operation(physical_tile, request.instructions));
    return HostPhaseProgram{std::move(instructions), request.packet_words};
  }
  if (physical_tile == target_tile) {
    VRK_ASSIGN_OR_RETURN(auto instructions,
                         vrk_exchange::wrap_host_target_operation(physical_tile, target.instructions));
    return HostPhaseProgram{std::move(instructions), target.packet_words};
  }
  // No packet words: the follower has nothing to copy.
  return HostPhaseProgram{{kHostFollowerProgram.begin(), kHostFollowerProgram.end()}, std::nullopt};
}

// Only a target tile that is distinct from its request tile takes its packets at
// kHostTargetPacketAddress. The request tile, a tile doing both jobs, and any uninvolved tile get
// kHostPacketAddress.
Result<std::uint32_t> host_packet_destination(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  VRK_ASSIGN_OR_RETURN(const vrk_exchange::HostHierarchy hierarchy,
                       vrk_exchange::host_hierarchy(transfer.physical_tile));
  const bool separate_target =
      physical_tile == hierarchy.target_physical_tile && hierarchy.target_physical_tile != hierarchy.xreq_physical_tile;
  return separate_target ? kHostTargetPacketAddress : kHostPacketAddress;
}

}  // namespace vrk_runtime
