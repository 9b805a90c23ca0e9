#pragma once

// Per-tile exchange plans: the rows that a tile's exchange steps call, stored
// once each from 0x58000, with template rows brought to one address per
// corresponding step, and the compact exchange/compute runs over them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/tile_steps.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime {

// The tile's plans, runs and templates. `exchange_count` (the exchange steps
// of every tile) only sizes the work lists; `profile_code` is empty when the
// package takes no cycle profile. A pure function of its arguments.
Result<TileExchangePlans> build_tile_exchange_plans(const vrk_compiler::LoweredTileProgram& program,
                                                    std::span<const StaticTemplateRegion> template_regions,
                                                    std::size_t exchange_count,
                                                    std::span<const ProfileCode> profile_code,
                                                    std::uint32_t invocations);

// The same over the program's step lists, read once by the caller (which
// may hand them to code generation too).
Result<TileExchangePlans> build_tile_exchange_plans(const static_codegen::TileSteps& steps,
                                                    std::span<const StaticTemplateRegion> template_regions,
                                                    std::span<const ProfileCode> profile_code,
                                                    std::uint32_t invocations);

}  // namespace vrk_runtime

namespace vrk_runtime::static_codegen {

// The compact runs of a program whose exchange steps call `plan_addresses`
// (in order), with run tables laid out from `cursor`; gives the runs and the
// cursor after the last table. Disabled: no runs and the cursor unchanged.
Result<std::pair<std::vector<ExchangeComputeRun>, std::uint32_t>> plan_exchange_compute_runs(
    const vrk_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::uint32_t cursor, bool enabled);

// Same kernel name, output address, input addresses and argument words.
bool same_compute_abi(const vrk_compiler::LoweredComputeCommand& left,
                      const vrk_compiler::LoweredComputeCommand& right);

// Whether the row, as lowered, is an active plan.
bool is_active_row(vrk_compiler::ExchangeRow row) noexcept;

}  // namespace vrk_runtime::static_codegen
