// The host-plan stage of packaging: one tile's host programs, packet words
// and run tables laid out after its exchange plans, each distinct program
// and packet list once per tile.

#include <map>

#include "support.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_exchange/host_packet.hpp"
#include "vrk_runtime/packaging/host_plans.hpp"

namespace vrk_runtime {

using packaging_detail::align_cursor;
using packaging_detail::fail;
using packaging_detail::narrow;

namespace {

// The follower program starts on a 64-byte boundary after the exchange plans; programs are
// 8-aligned and packet words and tables 4-aligned.
constexpr std::uint32_t kFollowerAlignment = 64;
constexpr std::uint32_t kProgramAlignment = 8;
constexpr std::uint32_t kWordAlignment = 4;
// A run descriptor is three 32-bit words.
constexpr std::uint32_t kDescriptorBytes = 12;

// `count` words at the cursor; gives their start and moves the cursor past them.
Result<std::uint32_t> take_words(std::uint32_t& cursor, std::size_t count, std::uint32_t alignment,
                                 const char* size_overflow, const char* address_overflow) {
  VRK_ASSIGN_OR_RETURN(const std::uint32_t start, align_cursor(cursor, alignment, address_overflow));
  // A count that does not fit 32 bits, or a byte size that overflows, fails with size_overflow; an
  // end address that overflows fails with address_overflow.
  const auto words = narrow<std::uint32_t>(count);
  const auto bytes = words ? vrk_base::checked_mul(*words, 4u) : std::nullopt;
  if (!bytes) return fail(size_overflow);
  const auto end = vrk_base::checked_add(start, *bytes);
  if (!end) return fail(address_overflow);
  cursor = *end;
  return start;
}

}  // namespace

// Lays out memory after exchange_plans.end: the follower program, then each distinct program and
// packet list of the active transfers, then the run tables. addresses and packet_copies get one
// entry per transfer in order; inactive transfers point at the follower and have no packet copy.
Result<TileHostPlans> build_tile_host_plans(const vrk_exchange::Topology& topology,
                                            const vrk_compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans, const StaticHostLayout& layout,
                                            std::span<const StaticHostTransfer> transfers) {
  // Transfers come as weights, then inputs, then outputs, and these are the three group ends. For
  // example, 2 weights, 3 inputs and 1 output give 2, 5 and 6.
  const std::size_t group_ends[] = {layout.weights.size(), layout.weights.size() + layout.inputs.size(),
                                    transfers.size()};
  VRK_ASSERT_MSG(group_ends[1] + layout.outputs.size() == transfers.size(), "transfers are the layout's, in order");
  VRK_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(program.tile));

  TileHostPlans plans;
  VRK_ASSIGN_OR_RETURN(const std::uint32_t follower,
                       align_cursor(exchange_plans.end, kFollowerAlignment, "static host plan address overflow"));
  const std::uint32_t follower_bytes = static_cast<std::uint32_t>(kHostFollowerProgram.size() * 4);
  const auto follower_end = vrk_base::checked_add(follower, follower_bytes);
  if (!follower_end) return fail("static host plan address overflow");
  plans.start = follower;
  plans.executable_objects.emplace_back(follower, *follower_end);
  std::uint32_t cursor = transfers.empty() ? exchange_plans.end : *follower_end;

  plans.addresses.reserve(transfers.size());
  plans.packet_copies.reserve(transfers.size());
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_programs;
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_packets;
  for (const StaticHostTransfer& transfer : transfers) {
    if (!host_phase_is_active(physical, transfer)) {
      plans.addresses.push_back(follower);
      plans.packet_copies.emplace_back();
      continue;
    }
    VRK_ASSIGN_OR_RETURN(HostPhaseProgram phase, host_phase_instructions(physical, transfer, kHostPacketAddress));
    if (!phase.packet_words) return fail("active host phase has no packet");

    // The maps are keyed by word contents, so phases with identical instructions share one start
    // address and one executable object.
    auto program_it = placed_programs.find(phase.instructions);
    if (program_it == placed_programs.end()) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t start,
                           take_words(cursor, phase.instructions.size(), kProgramAlignment,
                                      "static host plan address overflow", "static host plan address overflow"));
      plans.executable_objects.emplace_back(start, cursor);
      program_it = placed_programs.emplace(std::move(phase.instructions), start).first;
    }
    plans.addresses.push_back(program_it->second);

    // The count is read before the packet list may be moved into placed_packets below.
    const std::size_t packet_count = phase.packet_words->size();
    auto packet_it = placed_packets.find(*phase.packet_words);
    if (packet_it == placed_packets.end()) {
      VRK_ASSIGN_OR_RETURN(const std::uint32_t start,
                           take_words(cursor, packet_count, kWordAlignment, "host packet size overflow",
                                      "static host packet address overflow"));
      plans.data_objects.emplace_back(start, cursor);
      packet_it = placed_packets.emplace(std::move(*phase.packet_words), start).first;
    }
    // A target that does not request for itself reads its packets after
    // the request words, which its request tile sends.
    VRK_ASSIGN_OR_RETURN(const vrk_exchange::HostHierarchy hierarchy,
                         vrk_exchange::host_hierarchy(transfer.physical_tile));
    const bool separate_target =
        physical == hierarchy.target_physical_tile && hierarchy.target_physical_tile != hierarchy.xreq_physical_tile;
    const std::uint32_t destination = separate_target ? kHostTargetPacketAddress : kHostPacketAddress;
    VRK_ASSIGN_OR_RETURN(const std::uint32_t words, narrow<std::uint32_t>(packet_count));
    plans.packet_copies.push_back(HostPacketCopy{packet_it->second, destination, words});
  }

  // Runs: consecutive active phases at one program, never across the
  // weight, input and output groups (they run in different calls).
  plans.run_tables.assign(transfers.size(), std::nullopt);
  // Within each group, an active phase i starts a run that extends while the following phases are
  // active and use i's program address. Each run gets a 4-aligned table of 12 bytes per phase,
  // stored at run_tables[i]. Example: active phases at programs A, A, B give runs [0,2) with a
  // 24-byte table and [2,3) with a 12-byte one.
  std::size_t group_start = 0;
  for (const std::size_t group_end : group_ends) {
    std::size_t i = group_start;
    while (i < group_end) {
      if (!plans.packet_copies[i]) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < group_end && plans.packet_copies[end] && plans.addresses[end] == plans.addresses[i]) ++end;
      VRK_ASSIGN_OR_RETURN(const std::uint32_t run_length, narrow<std::uint32_t>(end - i));
      const auto table_bytes = vrk_base::checked_mul(run_length, kDescriptorBytes);
      if (!table_bytes) return fail("static host run descriptor size overflow");
      VRK_ASSIGN_OR_RETURN(const std::uint32_t table,
                           align_cursor(cursor, kWordAlignment, "static host run descriptor address overflow"));
      const auto table_end = vrk_base::checked_add(table, *table_bytes);
      if (!table_end) return fail("static host run descriptor address overflow");
      plans.run_tables[i] = table;
      plans.data_objects.emplace_back(table, *table_end);
      cursor = *table_end;
      i = end;
    }
    group_start = group_end;
  }
  plans.end = cursor;
  return plans;
}

// Reads the plan entries for these transfers, which start at offset in the tile's plans. Each
// program address and run table is paired with whether the phase is active on physical_tile.
std::vector<HostPhaseCall> host_phase_calls(const TileHostPlans& plans, std::uint16_t physical_tile,
                                            std::size_t offset, std::span<const StaticHostTransfer> transfers) {
  VRK_ASSERT_MSG(offset + transfers.size() <= plans.addresses.size() &&
                     offset + transfers.size() <= plans.run_tables.size(),
                 "host phase calls lie inside the tile's plans");
  std::vector<HostPhaseCall> calls;
  calls.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i)
    calls.push_back({plans.addresses[offset + i], host_phase_is_active(physical_tile, transfers[i]),
                     plans.run_tables[offset + i]});
  return calls;
}

}  // namespace vrk_runtime
