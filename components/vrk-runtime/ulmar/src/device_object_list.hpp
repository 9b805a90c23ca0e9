#pragma once

// The one walk over a run's device objects that both the pure build list and
// the real builds follow, so that they cannot disagree.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ulmar/device_objects.hpp"

namespace ulmar::detail {

// The distinct operation names of the schedule's compute commands, in the
// order of the first command that calls each. The views point into the
// schedule's commands.
std::vector<std::string_view> distinct_operations(const Schedule& schedule);

// gemm_variant_keys over the names of distinct_operations.
std::expected<std::vector<GemmVariantKey>, vrk_base::Error> gemm_variant_keys_of(
    std::span<const std::string_view> operations);

using BuildStep = std::function<std::expected<void, vrk_base::Error>(const ObjectBuild&)>;

// Hands every build of the run to `step` in compile order, stopping at the
// first failure, and returns the read order as indices into that sequence.
// Each check happens at the step of the compile order that needs it: the
// GEMM names are read after the static runtime is built, the attention
// plans are checked after the fixed kernels before the attention objects.
std::expected<std::vector<std::size_t>, vrk_base::Error> walk_device_objects(
    const Schedule& schedule, std::span<const FlashAttentionPlan> attentions,
    const AttentionKernelVariant& attention_variant, const BuildStep& step);

}  // namespace ulmar::detail
