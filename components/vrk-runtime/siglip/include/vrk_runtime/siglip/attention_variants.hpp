#pragma once

// Binds the row-count roles in attention kernel names ("small"/"large" query
// and key rows) to concrete counts: each attention's count-dependent commands
// get the suffix of its own variant when it is appended, and after the whole
// graph is built one consolidation renames every attention command to one
// common variant, so that one set of attention kernels serves the program.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_runtime/index_range.hpp"
#include "vrk_runtime/result.hpp"

namespace vrk_runtime::siglip {

// The smallest and largest query-task and key-block row counts of attention.
struct AttentionKernelVariant {
  std::uint16_t small_query_rows = 0;
  std::uint16_t large_query_rows = 0;
  std::uint16_t small_key_rows = 0;
  std::uint16_t large_key_rows = 0;

  // "q{small}_{large}_k{small}_{large}", for example "q60_61_k64_64".
  std::string suffix() const;

  friend constexpr bool operator==(const AttentionKernelVariant&, const AttentionKernelVariant&) = default;
};

// The variant of a plan, which has at least one task and one key/value block
// (asserted).
AttentionKernelVariant attention_kernel_variant(const vrk_compiler::attention::FlashAttentionPlan& plan);

// Appends "_" and the plan's suffix to every count-dependent attention
// command ("attention_qk_*", "attention_pv_*", "attention_softmax_*",
// "attention_merge_*", "attention_f32_to_f16") of the compute phases from
// `phase_start` on.
void specialize_attention_phases(vrk_compiler::Schedule& schedule, std::size_t phase_start,
                                 const vrk_compiler::attention::FlashAttentionPlan& plan);

// Renames every specialised attention command of the schedule to the domain
// variant (the extreme counts over all plans), with each role rewritten to
// the domain role that has the same count, and returns the domain. Fails,
// with the schedule unchanged, without plans or when a plan's counts are not
// the domain's extremes (more than two query or key counts in the program).
Result<AttentionKernelVariant> consolidate_attention_kernel_variants(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::attention::FlashAttentionPlan> plans);
// The same over the compute phases of `phases` alone, which hold every
// specialised attention command: a whole model's schedule holds millions of
// other commands.
Result<AttentionKernelVariant> consolidate_attention_kernel_variants(
    vrk_compiler::Schedule& schedule, std::span<const vrk_compiler::attention::FlashAttentionPlan> plans,
    std::span<const IndexRange> phases);

// "small" when `rows` equals `small_rows`, otherwise "large".
std::string_view row_role(std::uint16_t rows, std::uint16_t small_rows);

// The info event "planned SigLIP attention blocking" of a plan appended at
// `stage` ("encoder" or "map").
void log_attention_blocking(std::string_view stage, const vrk_compiler::attention::FlashAttentionPlan& plan);

}  // namespace vrk_runtime::siglip
