#pragma once

// The records that tie each cycle sample to what its tile was doing: an
// operation text, the kernel, a kind, the step's position and phase, and the
// name/value metadata that profile viewers filter and group by. These
// builders only describe steps; which steps a tile gets is decided by the
// sample layout (profile/layout.hpp).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vrk_compiler/schedule.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_package/profile.hpp"

namespace vrk_runtime {

// One metadata entry: unsigned numbers in decimal, booleans as "true" or
// "false", texts unchanged. Addresses are passed as their "0x..." text.
template <class T>
vrk_package::ProfileMetadata profile_metadata(std::string name, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return {std::move(name), value ? "true" : "false"};
  } else if constexpr (std::unsigned_integral<T>) {
    return {std::move(name), std::to_string(value)};
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "profile metadata takes numbers, flags or text");
    return {std::move(name), std::string(std::string_view(value))};
  }
}

// The schedule phase of a lowered step.
std::size_t lowered_step_phase(const vrk_compiler::LoweredTileStep& step);

// The exchange that logical `tile` takes part in during phase `phase`,
// epoch `epoch`: its sends and receives, and the command it prepares for.
vrk_package::ProfileStep exchange_profile_step(const vrk_compiler::Schedule& schedule, std::uint16_t tile,
                                               std::size_t local_index, std::size_t phase, std::size_t epoch,
                                               bool active);

// The wait for that exchange's synchronization: the exchange step's
// position, and only its activity and the next command's kernel, role and
// layer entries.
vrk_package::ProfileStep synchronization_profile_step(const vrk_compiler::Schedule& schedule, std::uint16_t tile,
                                                      std::size_t local_index, std::size_t phase, std::size_t epoch,
                                                      bool active);

// One lowered kernel command.
vrk_package::ProfileStep compute_profile_step(std::size_t local_index,
                                              const vrk_compiler::LoweredComputeCommand& command);

// A compute phase in which the tile has no command: described by the phase's
// first command and the metadata that all of its commands share.
vrk_package::ProfileStep idle_compute_profile_step(const vrk_compiler::Schedule& schedule, std::size_t local_index,
                                                   vrk_compiler::OpId op, std::size_t phase);

// All of the tile's commands of compute phase `phase` as one step (the idle
// step when it has none). Ends the process (status 101) with "expected a
// compute phase" on any other phase.
vrk_package::ProfileStep phase_compute_profile_step(const vrk_compiler::Schedule& schedule, std::uint16_t tile,
                                                    std::size_t local_index, std::size_t phase);

// Drops the per-transfer "send_{}"/"receive_{}" entries of an exchange step.
void compact_exchange_profile(vrk_package::ProfileStep& step);

}  // namespace vrk_runtime
