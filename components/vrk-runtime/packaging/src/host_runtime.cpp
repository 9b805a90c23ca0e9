// Packing of a tile's host runtime objects into free tile memory and the
// relocation of the host plans to the placed objects.

#include "vrk_runtime/packaging/host_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vrk_base/checked.hpp"
#include "vrk_base/try.hpp"

namespace vrk_runtime {

namespace {

constexpr std::uint32_t kStateAlignment = 8;

Result<std::uint32_t> relocated(const Relocations& relocations, std::uint32_t provisional) {
  const auto found = relocations.find(provisional);
  if (found == relocations.end())
    return std::unexpected(vrk_base::Error(fmt::format("missing relocation for static object 0x{:x}", provisional)));
  return found->second;
}

}  // namespace

Result<PackedHostRuntime> pack_host_runtime(TileHostPlans& plans, const HostRuntimeContext& context) {
  TileHostPlans packed = plans;

  // The state object follows the host plans provisionally.
  if (packed.end > std::numeric_limits<std::uint32_t>::max() - (kStateAlignment - 1))
    return std::unexpected(vrk_base::Error("static host runtime address overflow"));
  const std::uint32_t state_start = align_up(packed.end, kStateAlignment);
  const auto state_end = vrk_base::checked_add(state_start, kRuntimeStateBytes);
  if (!state_end) return std::unexpected(vrk_base::Error("static host runtime address overflow"));
  packed.ordinary_data_objects.emplace_back(state_start, *state_end);

  const auto tail = vrk_base::checked_add(context.program_reservation.first, context.program_size);
  if (!tail) return std::unexpected(vrk_base::Error("generated program tail overflow"));

  // Data keeps out of every granule of the reservations, also where the
  // runtime image leaves the rest of its granule to host code.
  const AddressRange reservations[] = {context.program_reservation,
                                       reservation_granules(context.support_reservation)};
  // A runtime image placed in the program tail keeps its end of it.
  const bool image_in_tail = support_in_program_tail(context.support_reservation, context.program_reservation);
  const std::uint32_t tail_end =
      image_in_tail ? context.support_reservation.first : context.program_reservation.second;
  std::vector<AddressRange> code_room{{*tail, std::max(*tail, tail_end)}};
  if (!image_in_tail && support_linked_in_place(context.support_reservation, context.program_reservation))
    code_room.emplace_back(context.support_reservation.second, support_granule_end(context.support_reservation));
  VRK_ASSIGN_OR_RETURN(const PackedExecutableObjects executable,
                       pack_executable_objects_for_tile(context.allocation_ranges, context.tile, context.runtime_end,
                                                        packed.executable_objects, reservations, code_room));

  std::vector<AddressRange> reserved = executable.elements;
  reserved.insert(reserved.end(), std::begin(reservations), std::end(reservations));
  VRK_ASSIGN_OR_RETURN(const PackedObjects ordinary,
                       pack_data_objects_for_tile(context.allocation_ranges, context.tile, context.runtime_end,
                                                  packed.ordinary_data_objects, false, reserved));
  std::vector<AddressRange> ranges = ordinary.occupied;
  ranges.insert(ranges.end(), executable.occupied.begin(), executable.occupied.end());

  reserved = ranges;
  reserved.insert(reserved.end(), executable.elements.begin(), executable.elements.end());
  reserved.insert(reserved.end(), std::begin(reservations), std::end(reservations));
  VRK_ASSIGN_OR_RETURN(const PackedObjects data,
                       pack_data_objects_for_tile(context.allocation_ranges, context.tile, context.runtime_end,
                                                  packed.data_objects, true, reserved));
  ranges.insert(ranges.end(), data.occupied.begin(), data.occupied.end());
  std::ranges::sort(ranges);

  // Programs were placed by the executable step, packets and run tables by
  // the data step, the state object by the ordinary data step.
  VRK_ASSIGN_OR_RETURN(packed.follower, relocated(executable.relocations, packed.follower));
  for (HostPhasePlan& phase : packed.phases) {
    VRK_ASSIGN_OR_RETURN(phase.address, relocated(executable.relocations, phase.address));
  }
  for (HostPhasePlan& phase : packed.phases) {
    if (phase.packet_copy) {
      VRK_ASSIGN_OR_RETURN(phase.packet_copy->source, relocated(data.relocations, phase.packet_copy->source));
    }
  }
  for (HostPhasePlan& phase : packed.phases) {
    if (phase.run_table) {
      VRK_ASSIGN_OR_RETURN(*phase.run_table, relocated(data.relocations, *phase.run_table));
    }
  }
  VRK_ASSIGN_OR_RETURN(const std::uint32_t state, relocated(ordinary.relocations, state_start));

  packed.start = ranges.empty() ? 0 : ranges.front().first;
  packed.end = 0;
  for (const AddressRange& range : ranges) packed.end = std::max(packed.end, range.second);
  plans = std::move(packed);
  return PackedHostRuntime{.ranges = std::move(ranges), .worker_sync_address = state, .completion_address = state};
}

}  // namespace vrk_runtime
