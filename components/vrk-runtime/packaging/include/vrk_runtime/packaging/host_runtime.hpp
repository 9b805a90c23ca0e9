#pragma once

// Placement of one tile's host runtime objects: its host programs, packet
// words and run tables and its runtime state object (the completion word and
// six worker areas) go into free gaps, and every address the host plans
// hold moves to the placed object.

#include <cstdint>
#include <span>
#include <vector>

#include "vrk_runtime/packaging/host_plans.hpp"
#include "vrk_runtime/packaging/static_placement.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime {

// The state object: a 224-byte block whose first word is the completion
// word, then six 256-byte worker areas.
inline constexpr std::uint32_t kRuntimeStateBytes = 0xE0 + 6 * 0x100;

struct PackedHostRuntime {
  std::vector<AddressRange> ranges{};  // ascending: every placed object
  std::uint32_t worker_sync_address = 0;
  std::uint32_t completion_address = 0;  // the same word

  friend bool operator==(const PackedHostRuntime&, const PackedHostRuntime&) = default;
};

// Where one tile's host runtime must stay clear of: its allocations, its
// plan region, its program and support-image reservations; the program tail
// (after the first-generation program) is offered to executable objects.
struct HostRuntimeContext {
  std::span<const AddressRange> allocation_ranges{};
  std::uint16_t tile = 0;  // logical
  std::uint32_t runtime_end = 0;
  AddressRange program_reservation{};
  AddressRange support_reservation{};
  std::uint32_t program_size = 0;
};

// Adds the state object to `plans`, places executable objects, then the
// ordinary data objects (outside the interleaved range), then the other data
// objects, and rewrites the plans' follower and phase addresses, packet
// sources, run tables, `start` and `end`. Each address is looked up among
// the objects of the step that placed it, so objects of different kinds
// that share a provisional start never take each other's place. `plans` changes only on
// success.
Result<PackedHostRuntime> pack_host_runtime(TileHostPlans& plans, const HostRuntimeContext& context);

}  // namespace vrk_runtime
