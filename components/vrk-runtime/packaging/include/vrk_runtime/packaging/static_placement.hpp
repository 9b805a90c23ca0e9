#pragma once

// Placement of everything static that a tile needs besides the compiler's
// tensors: free executable regions in 16 KiB granules, first-fit bases for
// code and data, a best-fit gap packer for groups of host objects, and the
// low slot in the exchange window shared by all staging tiles.
//
// Tile memory map:
//   [0x4C000, 0x4C018)  reserved head; the entry stub lies at 0x4C010
//   [0x50000, 0x58000)  exchange window: no static placement except the low slot
//   [0x50180, 0x54000)  the low slot for host runtime data
//   [0x58000, plan end) the tile's exchange plans (`runtime_end` below)
//   [0x50000, 0x80000)  the only range for code, in 16 KiB granules
//   [0x80000, 0x88000)  interleaved: never code, data only where allowed
// Every placement avoids all of a tile's allocations for the whole program,
// whatever their lifetime; only the low slot looks at allocation kinds.
//
// Every function is pure over its arguments (packaging runs them per tile on
// the work pool). A range is a half-open (start, end) pair.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk_base/tile_memory.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/address_ranges.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

using AddressRange = std::pair<std::uint32_t, std::uint32_t>;

// Provisional object start -> placed address.
using Relocations = std::map<std::uint32_t, std::uint32_t>;

// [tile memory base, here): the boot head and the 8-byte entry stub.
inline constexpr std::uint32_t kReservedHeadEnd = vrk_base::kTileEntryAddress + 8;
// Static placement stays out of the exchange window but for the low slot.
using vrk_base::kExchangeWindowBase;
using vrk_base::kExchangeWindowLimit;
inline constexpr std::uint32_t kExecutableGranule = 0x4000;  // code is placed in whole granules
// No code at or above: interleaved memory and everything after it.
inline constexpr std::uint32_t kExecutableLimit = vrk_base::kInterleavedBase;
using vrk_base::kInterleavedBase;
using vrk_base::kInterleavedLimit;
inline constexpr std::uint32_t kGapObjectAlignment = 8;
inline constexpr std::uint32_t kLowRuntimeBase = vrk_base::kHostPacketAreaLimit;  // above the host packet area
inline constexpr std::uint32_t kLowRuntimeStep = 32;                         // host-to-tile packets land 32-aligned
inline constexpr std::uint32_t kLowRuntimeEnd = vrk_base::kHostWindowLimit;  // end of the host exchange window

// Objects placed by the gap packer.
struct PackedObjects {
  Relocations relocations{};
  std::vector<AddressRange> occupied{};  // ascending and merged

  friend bool operator==(const PackedObjects&, const PackedObjects&) = default;
};

// Executable objects, and the granules they occupy (`elements`): later data
// placement reserves the elements so that no data shares a granule with code.
struct PackedExecutableObjects {
  Relocations relocations{};
  std::vector<AddressRange> occupied{};
  std::vector<AddressRange> elements{};

  friend bool operator==(const PackedExecutableObjects&, const PackedExecutableObjects&) = default;
};

// The free granule-aligned regions for code in [0x50000, 0x80000), ascending
// and disjoint: every granule touched by the reserved head, the exchange
// window, the interleaved range, the plan region [0x58000, runtime_end), an
// allocation or an additional reserved range is excluded.
std::vector<AddressRange> executable_regions_for_tile(std::span<const AddressRange> allocation_ranges,
                                                      std::uint32_t runtime_end,
                                                      std::span<const AddressRange> additional_reserved);

// The start of the first executable region that holds `required_size`
// rounded up to a granule. Fails with "no tile 7 tile-memory interval ..."
// (or "no common tile-memory interval ..." without a tile).
Result<std::uint32_t> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                      std::optional<std::uint16_t> tile, std::uint32_t runtime_end,
                                                      std::uint32_t required_size,
                                                      std::span<const AddressRange> additional_reserved);

// The program reservation of a tile: [base, base + program_bytes rounded up
// to a granule). The program fills its start; the rest is the program tail
// that packaging offers to executable objects.
Result<AddressRange> reserve_program(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                     std::uint32_t runtime_end, std::uint32_t program_bytes);

// The reservation for the tile's linked runtime image of `image_bytes`
// bytes, outside the program reservation.
Result<AddressRange> reserve_support_image(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                           std::uint32_t runtime_end, std::size_t image_bytes,
                                           AddressRange program_reservation);

// Room left over between a program and its runtime image and the start of
// the tile's tensors below 0x80000 decides whether a large program fits.
// When no free granule outside the program reservation can take the runtime
// image, the image may share the program's last granule: code next to code
// keeps every granule free of data. The image then takes the end of the
// program tail, from a 64-byte boundary with `kSupportTailSlack` bytes to
// spare for the final link's section alignment, and executable objects keep
// the tail between the program and the image. None when that part of the
// tail is too short.
inline constexpr std::uint32_t kSupportTailAlignment = 64;
inline constexpr std::uint32_t kSupportTailSlack = 256;
std::optional<AddressRange> support_image_in_program_tail(std::size_t image_bytes, AddressRange program_reservation,
                                                          std::uint32_t program_bytes);

// Whether a support reservation lies in its program's tail (see above).
constexpr bool support_in_program_tail(AddressRange support, AddressRange program_reservation) {
  return support.first >= program_reservation.first && support.second <= program_reservation.second;
}

// A runtime image of a few KB in a granule of its own would leave the rest
// of that granule unused while the tile's host code finds no room: its
// program tail too short, no other granule free. The image then takes the
// start of its granule, from the granule's start with `kSupportTailSlack`
// bytes to spare and ending on a 64-byte boundary, and the rest of the
// granule, up to `support_granule_end`, is offered to host code: code still
// shares a granule only with code. None when no byte of the granule would
// be left, or the reservation does not start a granule.
std::optional<AddressRange> support_image_at_granule_start(std::size_t image_bytes, AddressRange support_reservation);

// The end of the granule in which a support reservation ends: past the
// reservation's end when the image shares its granule with host code.
constexpr std::uint32_t support_granule_end(AddressRange support) {
  return (support.second + (kExecutableGranule - 1)) & ~(kExecutableGranule - 1);
}

// Whether the image is linked exactly at its reservation, in the program
// tail or at the start of a granule that it shares with host code, rather
// than anywhere in the code room that packaging leaves it.
constexpr bool support_linked_in_place(AddressRange support, AddressRange program_reservation) {
  return support_in_program_tail(support, program_reservation) || support_granule_end(support) != support.second;
}

// The granules a reservation touches: data keeps out of all of them.
constexpr AddressRange reservation_granules(AddressRange range) {
  return {range.first & ~(kExecutableGranule - 1), support_granule_end(range)};
}

// Bytes of the code range above the exchange window, [0x58000, 0x80000),
// that neither the plan region, an allocation nor one of `placed` (the
// program, the runtime image, host runtime and template data) covers: how
// much room a tile's packaging left for more code, in bytes rather than
// whole granules.
std::uint32_t free_code_bytes(std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
                              std::span<const AddressRange> placed);

// Every lowered step with code of its own, as a profile packages a program
// without templates (its samples keep compact runs out too), takes at least
// its step code: a tile whose step code alone needs more than the largest
// free code region its tensors leave can never package. Fails for the first
// such tile, in the order of `programs`, with "tile 0 needs at least ..."
// and the placement message, before plans and code are built at all.
Result<void> check_step_code_room(const vrk_compiler::Schedule& schedule,
                                  std::span<const vrk_compiler::LoweredTileProgram> programs);

// First fit for static data at any power-of-two alignment anywhere in tile
// memory outside the reserved head, the exchange window, the plan region,
// the allocations and `additional_reserved` (the interleaved range is open).
Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, std::uint16_t tile,
                                                std::uint32_t runtime_end, std::uint32_t required_size,
                                                std::uint32_t alignment,
                                                std::span<const AddressRange> additional_reserved);

// Best fit, largest object first (equal sizes keep their order): each object
// goes 8-aligned into the gap it leaves the least of, the earliest gap on
// ties. `description` names the objects in the failure text ("static data",
// "static executable").
Result<PackedObjects> pack_objects_in_gaps(std::uint16_t tile, std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps, std::string_view description);

// Data objects into the tile's free gaps; the interleaved range is a gap
// only when `allow_interleaved`.
Result<PackedObjects> pack_data_objects_for_tile(std::span<const AddressRange> allocation_ranges,
                                                 std::uint16_t tile, std::uint32_t runtime_end,
                                                 std::span<const AddressRange> objects, bool allow_interleaved,
                                                 std::span<const AddressRange> additional_reserved);

// Executable objects into the executable regions, then into the ranges of
// `additional_available` (the program tail), in that order.
Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available);

// One 32-aligned address in [0x50180, 0x54000), the same on every tile of
// `physical_tiles`, where `size` bytes meet no `Home` allocation of those
// tiles and no `reserved` range.
Result<std::uint32_t> allocate_low_runtime_range(const vrk_compiler::Schedule& schedule, std::uint32_t size,
                                                 const std::set<std::uint16_t>& physical_tiles,
                                                 std::span<const AddressRange> reserved);

}  // namespace vrk_runtime
