#pragma once

// The passes of exchange and template planning over a tile's flat step
// lists; the public functions that take a lowered program read it into such
// lists first.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vrk_runtime/result.hpp"
#include "vrk_runtime/static_codegen/tile_steps.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::static_codegen::detail {

Result<std::pair<std::vector<ExchangeComputeRun>, std::uint32_t>> plan_exchange_compute_runs(
    const TileSteps& program, std::span<const std::uint32_t> plan_addresses, std::uint32_t cursor, bool enabled);

Result<std::vector<StaticTemplatePlan>> plan_static_templates(
    const TileSteps& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::span<const std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches, std::span<const StaticTemplateRegion> regions,
    std::uint32_t cursor, bool cyclic);

}  // namespace vrk_runtime::static_codegen::detail
