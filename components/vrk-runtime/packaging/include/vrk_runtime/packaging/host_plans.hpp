#pragma once

// Per-tile host plans: in every host data phase a tile either runs that
// phase's host program (it is the transfer's target or request tile) or a
// three-word follower that keeps step. The programs and their packet words
// are laid out after the tile's exchange plans, once per distinct content;
// consecutive active phases at one program share one host-run call over a
// table of three-word run descriptors. Also the byte writers of plan and
// static data regions and the initial-contents segments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/host_program.hpp"
#include "vrk_exchange/instructions.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/packaging/host_layout.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// Where a phase's packet words are copied before its program runs: the
// request words (and, on a tile that is its own request tile, the target's
// packets after them) at 0x50000; a target's packets at 0x50008.
inline constexpr std::uint32_t kHostPacketAddress = vrk_base::kExchangeWindowBase;
using vrk_base::kHostTargetPacketAddress;
// The closing zero-byte read of every tile-to-host program names this address.
using vrk_base::kHostCloseReadAddress;

// The program of a tile that sits a host phase out.
inline constexpr std::array<std::uint32_t, 3> kHostFollowerProgram = {vrk_exchange::sans(1), 0x41800001,
                                                                      vrk_exchange::kReturnWord};

// Packet words that a phase copies before its program runs.
struct HostPacketCopy {
  std::uint32_t source = 0;       // where the words are stored in the host plan area
  std::uint32_t destination = 0;  // 0x50000 or 0x50008; never relocated
  std::uint32_t words = 0;

  friend bool operator==(const HostPacketCopy&, const HostPacketCopy&) = default;
};

// A host phase in which a tile does more than sit out: it runs its own
// program there, copies packets or starts a run. Every other phase runs the
// follower with no packet copy and no run table.
struct HostPhasePlan {
  std::uint32_t transfer = 0;  // global index
  std::uint32_t address = 0;   // the program run in that phase
  std::optional<HostPacketCopy> packet_copy{};  // present when active
  std::optional<std::uint32_t> run_table{};     // at the first phase of each run

  friend bool operator==(const HostPhasePlan&, const HostPhasePlan&) = default;
};

// One tile's host objects. Addresses are provisional until packaging places
// the objects and rewrites the follower, every phase's address, every copy's
// `source` and every run table address.
//
// A package has one host phase per transfer and a tile takes part in only
// the few whose target or request tile it is, so the per-transfer lists
// (`address`, `packet_copy`, `run_table`) are kept sparse: `phases` holds,
// in ascending transfer order, every phase in which the tile is active (and
// no other, as the stage builds them); any phase not in it runs the
// follower.
struct TileHostPlans {
  std::uint32_t start = 0;  // the follower: the exchange plans' end rounded up to 64
  std::vector<AddressRange> executable_objects{};     // the follower, then each distinct program
  std::vector<AddressRange> ordinary_data_objects{};  // empty here; packaging adds its state object
  std::vector<AddressRange> data_objects{};           // each distinct packet list, then each run table
  std::uint32_t follower = 0;                         // the follower program's address
  std::uint32_t transfer_count = 0;                   // host phases of the package
  std::vector<HostPhasePlan> phases{};                // ascending `transfer`
  std::uint32_t end = 0;  // after the last host object

  // The entry of a transfer, or null when the tile sits the phase out.
  const HostPhasePlan* phase(std::size_t transfer) const noexcept;
  // The program the tile runs in the transfer's phase.
  std::uint32_t address(std::size_t transfer) const noexcept;
  std::optional<HostPacketCopy> packet_copy(std::size_t transfer) const noexcept;
  std::optional<std::uint32_t> run_table(std::size_t transfer) const noexcept;
  // The per-transfer lists in full, `transfer_count` entries each.
  std::vector<std::uint32_t> addresses() const;
  std::vector<std::optional<HostPacketCopy>> packet_copies() const;
  std::vector<std::optional<std::uint32_t>> run_tables() const;

  friend bool operator==(const TileHostPlans&, const TileHostPlans&) = default;
};

// A phase's program as the tile runs it.
struct HostPhaseProgram {
  std::vector<std::uint32_t> instructions{};
  std::optional<std::vector<std::uint32_t>> packet_words{};  // absent for the follower

  friend bool operator==(const HostPhaseProgram&, const HostPhaseProgram&) = default;
};

// What the writer of one tile's host plans reads: the transfers in global
// order and the tile's plans after placement (the follower's address and the
// phases it takes part in, ascending by transfer).
struct StaticHostPacketLayout {
  std::span<const StaticHostTransfer> transfers{};
  std::uint32_t follower = 0;
  std::span<const HostPhasePlan> phases{};
};

// A packed region of tile memory being filled: base address and bytes.
using PackedRegion = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

// Initial tile contents: (logical tile, address) -> bytes.
using InitialContents = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

// Active when the tile is the transfer's target or the target's request tile.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) noexcept;

// The target tile's program for the transfer, reading its packets from
// `packet_address`.
Result<vrk_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            std::uint32_t packet_address);

// The program that `physical_tile` runs in the transfer's phase, with its
// packets copied to `packet_address` (packaging passes 0x50000).
Result<HostPhaseProgram> host_phase_instructions(std::uint16_t physical_tile, const StaticHostTransfer& transfer,
                                                 std::uint32_t packet_address);

// Where an active tile's packet words are copied before the transfer's phase:
// 0x50008 on a target that does not request for itself (its request tile
// sends the request words), else 0x50000.
Result<std::uint32_t> host_packet_destination(std::uint16_t physical_tile, const StaticHostTransfer& transfer);

// For each physical tile (index), the global indices of the transfers in
// which it is active, ascending: what the host-plan stage of every tile
// reads, built once per package.
std::vector<std::vector<std::uint32_t>> host_phases_by_tile(std::span<const StaticHostTransfer> transfers);

// The tile's host plans. `transfers` is every transfer of `layout` in global
// order (weights, inputs, outputs); runs never cross those groups. `active`
// lists the transfers in which the tile is active (`host_phases_by_tile`).
// A pure function of its arguments.
Result<TileHostPlans> build_tile_host_plans(const vrk_exchange::Topology& topology,
                                            const vrk_compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans, const StaticHostLayout& layout,
                                            std::span<const StaticHostTransfer> transfers,
                                            std::span<const std::uint32_t> active);

// The same, finding the tile's active transfers itself.
Result<TileHostPlans> build_tile_host_plans(const vrk_exchange::Topology& topology,
                                            const vrk_compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans, const StaticHostLayout& layout,
                                            std::span<const StaticHostTransfer> transfers);

// One call per transfer of `transfers`, whose first has global index `offset`.
std::vector<HostPhaseCall> host_phase_calls(const TileHostPlans& plans, std::uint16_t physical_tile,
                                            std::size_t offset, std::span<const StaticHostTransfer> transfers);
// The same into `calls`, replacing its contents and keeping its room: runs
// of equal calls, in time proportional to the tile's phases.
void host_phase_calls(const TileHostPlans& plans, std::uint16_t physical_tile, std::size_t offset,
                      std::span<const StaticHostTransfer> transfers, HostPhaseCalls& calls);

// Writes the tile's programs, packet words and run descriptors into its
// packed host regions.
Result<void> write_static_host_plans(std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
                                     std::span<PackedRegion> regions);

// `bytes` at `address` of a region that starts at `base`; the region never grows.
Result<void> write_region_bytes(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint8_t> bytes);
// The same for `words_to_bytes(words)`, with no byte buffer between.
Result<void> write_region_words(std::vector<std::uint8_t>& region, std::uint32_t base, std::uint32_t address,
                                std::span<const std::uint32_t> words);

// `write_region_bytes` into the exchange plan area, which starts at 0x58000.
Result<void> write_plan_bytes(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes);
Result<void> write_plan_words(std::vector<std::uint8_t>& plan_region, std::uint32_t address,
                              std::span<const std::uint32_t> words);

// Into the first region that holds the whole write.
Result<void> write_sparse_region_bytes(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint8_t> bytes);
Result<void> write_sparse_region_words(std::span<PackedRegion> regions, std::uint32_t address,
                                       std::span<const std::uint32_t> words);

// Words to be stored at an address.
struct AddressedWords {
  std::uint32_t address = 0;
  std::span<const std::uint32_t> words{};
};

// A region of `size` bytes at `base` holding every piece's words, zero
// elsewhere: the bytes (and the failure) of `write_region_words` of each
// piece in turn into a zeroed region.
Result<std::vector<std::uint8_t>> words_region(std::uint32_t base, std::size_t size,
                                               std::span<const AddressedWords> pieces);

// Little-endian, four bytes per word.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);
// The same into `bytes`, replacing its contents and keeping its capacity.
void words_to_bytes(std::span<const std::uint32_t> words, std::vector<std::uint8_t>& bytes);

// One segment (flags 3) per merged range of the logical tile's initial
// contents, its bytes a blob of `app`.
Result<void> append_initial_segments(vrk_package::Application& app, std::vector<vrk_package::Segment>& segments,
                                     const InitialContents& initial, std::uint16_t logical);

}  // namespace vrk_runtime
