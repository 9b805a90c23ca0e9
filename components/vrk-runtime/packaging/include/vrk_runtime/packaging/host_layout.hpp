#pragma once

// The static host exchange of a package: every host binding slice cut into
// transfers of at most one host page, one host data phase each; host-to-tile
// transfers that cannot land in the tile's host exchange window go through
// one staging slot shared by all staging tiles; and the package's
// `HostExchange` with the calls "initialize" and "graph".

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_exchange/topology.hpp"
#include "vrk_package/application.hpp"
#include "vrk_runtime/bindings.hpp"
#include "vrk_runtime/packaging/graph.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

inline constexpr std::uint32_t kHostPageSize = 4096;        // also the largest transfer
inline constexpr std::uint32_t kHostDataOffset = 4096;      // every transfer's data: start of page 1
inline constexpr std::uint32_t kHostToTileLimit =
    vrk_base::kHostWindowLimit;  // a host-to-tile transfer ending above is staged
inline constexpr std::uint32_t kHostCommandPage = 0;
inline constexpr std::uint32_t kHostDataPage = 1;
inline constexpr std::uint32_t kHostStartupMark = 23;
// Packet words of host phases are copied to [0x50000, 0x50180) before each
// phase's program runs.
inline constexpr std::uint32_t kHostPacketAreaBase = vrk_base::kExchangeWindowBase;
inline constexpr std::uint32_t kHostPacketAreaEnd = vrk_base::kHostPacketAreaLimit;

enum class HostDirection : std::uint8_t { ToTile = 0, ToHost = 1 };

// "ToTile" or "ToHost".
std::string_view debug(HostDirection direction) noexcept;

// One host data phase of the static runtime.
struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;
  std::uint32_t tile_address = 0;  // the staging slot for a staged transfer
  std::uint32_t host_offset = 0;   // byte address in host exchange memory
  std::uint32_t bytes = 0;         // 1 to 4096
  // Staged host-to-tile transfers only: where the tile copies the bytes
  // from the slot once they have arrived.
  std::optional<std::uint32_t> copy_destination{};

  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

// Transfers are numbered weights, then inputs, then outputs, from 0.
struct StaticHostLayout {
  std::vector<StaticHostTransfer> weights{};  // resident, loaded once
  std::vector<StaticHostTransfer> inputs{};   // per invocation, host to tile
  std::vector<StaticHostTransfer> outputs{};  // per invocation, tile to host
  std::uint32_t staging_address = 0;          // 0 when nothing is staged
  vrk_package::HostExchange protocol{};

  friend bool operator==(const StaticHostLayout&, const StaticHostLayout&) = default;
};

// Appends the host slices of [host_offset, + size) in host memory, cut at
// page boundaries, whose data lies at `file_offset` of its stream.
Result<void> append_host_slices(std::vector<vrk_package::HostSlice>& slices, std::uint32_t host_offset,
                                std::uint64_t file_offset, std::uint64_t size);

// Appends the transfers of `bindings` (one stream, starting at
// `file_cursor`, which advances by each binding's size) to `transfers`, and
// their host slices, transfer by transfer, to `slices`: the slices of the
// host call that moves that stream.
Result<void> append_host_bindings(std::span<const vrk_package::Binding> bindings, HostDirection direction,
                                  std::uint64_t& file_cursor, std::vector<StaticHostTransfer>& transfers,
                                  std::vector<vrk_package::HostSlice>& slices);

// Phases of a call that runs once with `transfers` data phases: a
// handshake after each but the last; 0 without transfers.
Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers);

// The layout of the graph's host bindings for a graph run `invocations`
// (at least 1) times.
Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph, std::uint32_t invocations);

// Every slice of `host_weights` must lie inside one `Home` allocation that
// lives for the whole program.
Result<void> validate_resident_host_bindings(const ExecutableGraph& graph, const vrk_exchange::Topology& topology);

}  // namespace vrk_runtime
