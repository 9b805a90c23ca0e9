// The host-plan stage of packaging: one tile's host programs, packet words
// and run tables laid out after its exchange plans, each distinct program
// and packet list once per tile.

#include <algorithm>
#include <limits>
#include <map>

#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/host_packet.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

namespace {

// Alignments in bytes: 64 for the follower program, 8 for each distinct program, 4 for packet
// words and run tables.
constexpr std::uint32_t kFollowerAlignment = 64;
constexpr std::uint32_t kProgramAlignment = 8;
constexpr std::uint32_t kWordAlignment = 4;
// Twelve bytes per phase in a run table: the three descriptor words that run_descriptor writes.
constexpr std::uint32_t kDescriptorBytes = 12;

// `count` words at the cursor; gives their start and moves the cursor past them.
Result<std::uint32_t> take_words(std::uint32_t& cursor, std::size_t count, std::uint32_t alignment,
                                 const char* size_overflow, const char* address_overflow) {
  // Aligns first, then reserves 4 bytes per word; on failure the cursor is left untouched. With
  // cursor 0x1005, alignment 8 and 3 words, the start is 0x1008 and the cursor becomes 0x1014.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t start, vrk_base::align_up_or_error(cursor, alignment, address_overflow));
  const auto words = vrk_base::narrow_or_error<std::uint32_t>(count);
  // A count too large for 32 bits reports the same size error as a byte count that overflows.
  const auto bytes = words ? vrk_base::checked_mul(*words, 4u) : std::nullopt;
  if (!bytes) return vrk_base::failure(size_overflow);
  const auto end = vrk_base::checked_add(start, *bytes);
  if (!end) return vrk_base::failure(address_overflow);
  cursor = *end;
  return start;
}

}  // namespace

// Lists, for each physical tile index, the ascending indices of the transfers whose phase the tile
// is active in. Tiles below the highest listed one get empty lists, and a tile that is both target
// and request tile is listed once.
std::vector<std::vector<std::uint32_t>> host_phases_by_tile(std::span<const StaticHostTransfer> transfers) {
  std::vector<std::vector<std::uint32_t>> by_tile;
  const auto add = [&](std::uint16_t tile, std::size_t transfer) {
    if (tile >= by_tile.size()) by_tile.resize(std::size_t{tile} + 1);
    by_tile[tile].push_back(static_cast<std::uint32_t>(transfer));
  };
  // Guards the cast in add, which stores each index as 32 bits.
  VRK_ASSERT_MSG(transfers.size() <= std::numeric_limits<std::uint32_t>::max(), "transfer indices fit 32 bits");
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const auto hierarchy = vrk_exchange::host_hierarchy(transfers[i].physical_tile);
    if (!hierarchy) continue;
    add(hierarchy->target_physical_tile, i);
    if (hierarchy->xreq_physical_tile != hierarchy->target_physical_tile) add(hierarchy->xreq_physical_tile, i);
  }
  return by_tile;
}

// Derives the tile's active transfers by testing each one in ascending order, then passes them to
// the overload below.
Result<TileHostPlans> build_tile_host_plans(const vrk_exchange::Topology& topology,
                                            const vrk_compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans, const StaticHostLayout& layout,
                                            std::span<const StaticHostTransfer> transfers) {
  VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(program.tile));
  std::vector<std::uint32_t> active;
  for (std::size_t i = 0; i < transfers.size(); ++i)
    if (host_phase_is_active(physical, transfers[i])) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t index, vrk_base::narrow_or_error<std::uint32_t>(i));
      active.push_back(index);
    }
  return build_tile_host_plans(topology, program, exchange_plans, layout, transfers, active);
}

// Lays out the tile's host area after its exchange plans: the 64-aligned follower, then each
// distinct program and packet list once in order of first use, then one run table per run. active
// must ascend and list only transfers the tile is active in; the asserts below check both.
Result<TileHostPlans> build_tile_host_plans(const vrk_exchange::Topology& topology,
                                            const vrk_compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans, const StaticHostLayout& layout,
                                            std::span<const StaticHostTransfer> transfers,
                                            std::span<const std::uint32_t> active) {
  // Cumulative ends of the weight, input and output groups; transfers must be those three lists
  // concatenated in that order.
  const std::size_t group_ends[] = {layout.weights.size(), layout.weights.size() + layout.inputs.size(),
                                    transfers.size()};
  VRK_ASSERT_MSG(group_ends[1] + layout.outputs.size() == transfers.size(), "transfers are the layout's, in order");
  VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(program.tile));

  TileHostPlans plans;
  VRK_ASSIGN_OR_RETURN(plans.transfer_count, vrk_base::narrow_or_error<std::uint32_t>(transfers.size()));
  // The follower is placed even if no transfer lists this tile, since every unlisted transfer's
  // address resolves to it.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t follower, vrk_base::align_up_or_error(exchange_plans.end, kFollowerAlignment,
                                                                                 "static host plan address overflow"));
  const std::uint32_t follower_bytes = static_cast<std::uint32_t>(kHostFollowerProgram.size() * 4);
  const auto follower_end = vrk_base::checked_add(follower, follower_bytes);
  if (!follower_end) return vrk_base::failure("static host plan address overflow");
  plans.start = follower;
  plans.follower = follower;
  plans.executable_objects.emplace_back(follower, *follower_end);
  // With no transfers the cursor falls back to the exchange plans' end, so plans.end reserves
  // nothing past them.
  std::uint32_t cursor = transfers.empty() ? exchange_plans.end : *follower_end;

  plans.phases.reserve(active.size());
  // Keyed by the words themselves, so identical programs or packet lists across phases share one
  // address. Equal program addresses are what let phases join a run below.
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_programs;
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_packets;
  for (const std::uint32_t index : active) {
    VRK_ASSERT_MSG(index < transfers.size() && (plans.phases.empty() || plans.phases.back().transfer < index),
                   "active transfers ascend inside the layout");
    const StaticHostTransfer& transfer = transfers[index];
    VRK_ASSERT_MSG(host_phase_is_active(physical, transfer), "the tile is active in its listed transfers");
    VRK_ASSIGN_OR_RETURN(HostPhaseProgram phase, host_phase_instructions(physical, transfer, kHostPacketAddress));
    if (!phase.packet_words) return vrk_base::failure("active host phase has no packet");

    auto program_it = placed_programs.find(phase.instructions);
    if (program_it == placed_programs.end()) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t start,
                           take_words(cursor, phase.instructions.size(), kProgramAlignment,
                                      "static host plan address overflow", "static host plan address overflow"));
      plans.executable_objects.emplace_back(start, cursor);
      // The key is moved only after the lookup, and the map keeps it for later phases to match.
      program_it = placed_programs.emplace(std::move(phase.instructions), start).first;
    }

    const std::size_t packet_count = phase.packet_words->size();
    auto packet_it = placed_packets.find(*phase.packet_words);
    if (packet_it == placed_packets.end()) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t start,
                           take_words(cursor, packet_count, kWordAlignment, "host packet size overflow",
                                      "static host packet address overflow"));
      plans.data_objects.emplace_back(start, cursor);
      packet_it = placed_packets.emplace(std::move(*phase.packet_words), start).first;
    }
    // The packet copy moves the placed words from their source to the destination the tile's role
    // needs; the run table is chosen once runs are formed.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t destination, host_packet_destination(physical, transfer));
    VRK_ASSIGN_OR_RETURN(const std::uint32_t words, vrk_base::narrow_or_error<std::uint32_t>(packet_count));
    plans.phases.push_back({.transfer = index,
                            .address = program_it->second,
                            .packet_copy = HostPacketCopy{packet_it->second, destination, words},
                            .run_table = std::nullopt});
  }

  // Runs: consecutive active phases at one program, never across the
  // weight, input and output groups (they run in different calls).
  const auto group_of = [&](std::uint32_t transfer) {
    // upper_bound gives the group: with 3 weights and 2 inputs the ends are {3, 5, n}, so transfer
    // 3 maps to index 1, the inputs.
    return static_cast<std::size_t>(std::ranges::upper_bound(group_ends, std::size_t{transfer}) - group_ends);
  };
  std::size_t i = 0;
  while (i < plans.phases.size()) {
    const HostPhasePlan& first = plans.phases[i];
    const std::size_t group = group_of(first.transfer);
    std::size_t end = i + 1;
    // A run grows while transfer indices are consecutive, stay in the first phase's group and
    // share its program. Phases at transfers 4, 5 and 7 with one program make the runs {4, 5} and
    // {7}.
    while (end < plans.phases.size() && plans.phases[end].transfer == plans.phases[end - 1].transfer + 1 &&
           group_of(plans.phases[end].transfer) == group && plans.phases[end].address == first.address)
      ++end;
    VRK_ASSIGN_OR_RETURN(const std::uint32_t run_length, vrk_base::narrow_or_error<std::uint32_t>(end - i));
    const auto table_bytes = vrk_base::checked_mul(run_length, kDescriptorBytes);
    if (!table_bytes) return vrk_base::failure("static host run descriptor size overflow");
    VRK_ASSIGN_OR_RETURN(
        const std::uint32_t table,
        vrk_base::align_up_or_error(cursor, kWordAlignment, "static host run descriptor address overflow"));
    const auto table_end = vrk_base::checked_add(table, *table_bytes);
    if (!table_end) return vrk_base::failure("static host run descriptor address overflow");
    // Only a run's first phase records the table; the others keep no run_table, and the table
    // holds one descriptor per phase of the run.
    plans.phases[i].run_table = table;
    plans.data_objects.emplace_back(table, *table_end);
    cursor = *table_end;
    i = end;
  }
  // end lies past everything placed, ending with the last run table whenever any phase exists.
  plans.end = cursor;
  return plans;
}

// Binary search by transfer, which relies on phases ascending; returns nullptr when the tile has
// no phase for that transfer.
const HostPhasePlan* TileHostPlans::phase(std::size_t transfer) const noexcept {
  const auto found = std::ranges::lower_bound(phases, transfer, {}, [](const HostPhasePlan& p) {
    return std::size_t{p.transfer};
  });
  return found != phases.end() && found->transfer == transfer ? &*found : nullptr;
}

std::uint32_t TileHostPlans::address(std::size_t transfer) const noexcept {
  const HostPhasePlan* found = phase(transfer);
  // A transfer with no listed phase runs the follower.
  return found ? found->address : follower;
}

std::optional<HostPacketCopy> TileHostPlans::packet_copy(std::size_t transfer) const noexcept {
  const HostPhasePlan* found = phase(transfer);
  return found ? found->packet_copy : std::nullopt;
}

std::optional<std::uint32_t> TileHostPlans::run_table(std::size_t transfer) const noexcept {
  const HostPhasePlan* found = phase(transfer);
  return found ? found->run_table : std::nullopt;
}

// One entry per transfer, with the follower address where no phase is listed; at() throws if a
// phase's transfer reaches transfer_count.
std::vector<std::uint32_t> TileHostPlans::addresses() const {
  std::vector<std::uint32_t> out(transfer_count, follower);
  for (const HostPhasePlan& p : phases) out.at(p.transfer) = p.address;
  return out;
}

std::vector<std::optional<HostPacketCopy>> TileHostPlans::packet_copies() const {
  std::vector<std::optional<HostPacketCopy>> out(transfer_count);
  for (const HostPhasePlan& p : phases) out.at(p.transfer) = p.packet_copy;
  return out;
}

std::vector<std::optional<std::uint32_t>> TileHostPlans::run_tables() const {
  std::vector<std::optional<std::uint32_t>> out(transfer_count);
  for (const HostPhasePlan& p : phases) out.at(p.transfer) = p.run_table;
  return out;
}

// The same calls as the overload below, expanded into one entry per transfer.
std::vector<HostPhaseCall> host_phase_calls(const TileHostPlans& plans, std::uint16_t physical_tile,
                                            std::size_t offset, std::span<const StaticHostTransfer> transfers) {
  HostPhaseCalls calls;
  host_phase_calls(plans, physical_tile, offset, transfers, calls);
  return calls.expanded();
}

// Fills calls for the window of transfers starting at offset, with transfers indexed from the
// window's start. Gaps between listed phases become repeated follower calls. With offset 10, five
// transfers and phases at 11 and 13, the calls are follower, phase 11, follower, phase 13, then
// follower once.
void host_phase_calls(const TileHostPlans& plans, std::uint16_t physical_tile, std::size_t offset,
                      std::span<const StaticHostTransfer> transfers, HostPhaseCalls& calls) {
  VRK_ASSERT_MSG(offset + transfers.size() <= plans.transfer_count, "host phase calls lie inside the tile's plans");
  // Any previous contents are discarded, so one HostPhaseCalls can be reused across windows.
  calls.clear();
  // Only the listed phases can be active: the rest run the follower.
  const HostPhaseCall follower{plans.follower, false, std::nullopt};
  const auto first = std::ranges::lower_bound(plans.phases, offset, {}, [](const HostPhasePlan& p) {
    return std::size_t{p.transfer};
  });
  std::size_t listed = 0;  // calls listed so far
  for (auto it = first; it != plans.phases.end() && it->transfer < offset + transfers.size(); ++it) {
    const std::size_t i = it->transfer - offset;
    // The follower count i - listed would wrap if phases came out of order or repeated.
    VRK_ASSERT_MSG(i >= listed, "a tile's host phases ascend by transfer, each listed once");
    calls.append(follower, i - listed);
    // Whether the tile is active comes from the window's transfer, and the run table from the
    // phase plan.
    calls.append({it->address, host_phase_is_active(physical_tile, transfers[i]), it->run_table});
    listed = i + 1;
  }
  // Transfers after the last listed phase run the follower.
  calls.append(follower, transfers.size() - listed);
}

}  // namespace vrk_runtime
