// The run's device objects in compile order and in read order: the static
// tile runtime, the GEMM variants, the optional 8-bit expander and quantiser
// pairs, the fixed kernels, the attention packing kernels, the attention
// variant and the worker support; read back with the static runtime first
// and the optional pairs last.

#include "device_object_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "ulmar/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_parallel/parallel.hpp"

namespace ulmar::detail {
namespace {

// True as soon as one distinct name satisfies the predicate and false for an empty list, so a
// schedule without compute commands builds neither optional 8-bit pair.
bool some_operation(std::span<const std::string_view> operations, const auto& matches) {
  return std::ranges::any_of(operations, matches);
}

// The distinct names of one phase in first-call order: a phase calls a few.
void phase_operations(const vrk_compiler::Phase& phase, std::vector<std::string_view>& names) {
  const vrk_compiler::ComputePhase* compute = phase.compute();
  // A phase with no compute part adds no names.
  if (compute == nullptr) return;
  for (const vrk_compiler::KernelCommand& command : compute->commands) {
    const std::string_view name = command.specialization->operation.view();
    // A repeat of the last name is skipped without the linear search. The search below still keeps
    // the list free of duplicates: commands a, a, b, a give a, b.
    if (!names.empty() && names.back() == name) continue;
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
}

// The plan whose dimensions the attention objects take: the first, which
// every other plan must match.
std::expected<const FlashAttentionPlan*, vrk_base::Error> shared_attention(
    std::span<const FlashAttentionPlan> attentions) {
  // An empty span fails here, after the runtime, GEMM, 8-bit and fixed builds have already been
  // handed to the step, because the attention flags below are formed from a plan.
  VRK_TRY(check_or_error(!attentions.empty(), "!attentions.is_empty()"));
  const FlashAttentionPlan& first = attentions.front();
  // Only these three fields are compared. Plans that differ elsewhere still pass, and the first
  // plan's values serve for all of them.
  VRK_TRY(check_or_error(std::ranges::all_of(attentions,
                                             [&](const FlashAttentionPlan& plan) {
                                               return plan.head_dimension == first.head_dimension &&
                                                      plan.padded_head_dimension == first.padded_head_dimension &&
                                                      plan.key_block_columns == first.key_block_columns;
                                             }),
                         "attention plans share head_dimension, padded_head_dimension and key_block_columns"));
  // Points into the caller's span and is valid only while that span is.
  return &first;
}

// An object built with no extra compiler flags.
ObjectBuild plain(std::string_view source, std::string_view name) {
  return ObjectBuild{std::string(source), std::string(name), {}};
}

}  // namespace

std::vector<std::string_view> distinct_operations(const Schedule& schedule) {
  // Millions of commands: the phases are read in parallel, each into its own
  // slot, and merged in phase order.
  std::vector<std::vector<std::string_view>> by_phase(schedule.phases.size());
  // Each range writes only its own slots of by_phase, so the workers share no written state.
  vrk_parallel::for_each_range(0, schedule.phases.size(), [&](vrk_parallel::Range range) {
    for (std::size_t p = range.begin(); p < range.end(); ++p) phase_operations(schedule.phases[p], by_phase[p]);
  });
  std::vector<std::string_view> names;
  // Each phase's list is deduplicated only within that phase. The set drops names repeated across
  // phases while the vector keeps first-seen order: phases [a, b] and [b, c] give a, b, c.
  std::set<std::string_view> seen;
  for (const std::vector<std::string_view>& phase : by_phase)
    for (const std::string_view name : phase)
      if (seen.insert(name).second) names.push_back(name);
  return names;
}

std::expected<std::vector<std::size_t>, vrk_base::Error> walk_device_objects(
    const Schedule& schedule, std::span<const FlashAttentionPlan> attentions,
    const AttentionKernelVariant& attention_variant, const BuildStep& step) {
  // Counts the steps that succeeded, so each object's index is its position in compile order.
  std::size_t built = 0;
  auto run = [&](const ObjectBuild& build) -> std::expected<std::size_t, vrk_base::Error> {
    VRK_TRY(step(build));
    // Post-increment returns the count before this build, so the first object (the static runtime)
    // gets index 0.
    return built++;
  };
  auto run_all =
      [&](const std::vector<ObjectBuild>& builds) -> std::expected<std::vector<std::size_t>, vrk_base::Error> {
    // Stops at the first failed step and returns its error; the builds of the group before it were
    // already handed to the step.
    std::vector<std::size_t> indices;
    for (const ObjectBuild& build : builds) {
      VRK_ASSIGN_OR_RETURN(const std::size_t index, run(build));
      indices.push_back(index);
    }
    return indices;
  };

  // Always first in compile order, so its index is 0.
  VRK_ASSIGN_OR_RETURN(const std::size_t runtime, run(plain("static_runtime.S", "runtime")));

  const std::vector<std::string_view> operations = distinct_operations(schedule);
  // A failure here ends the walk after only the runtime has been handed to the step.
  VRK_ASSIGN_OR_RETURN(const std::vector<GemmVariantKey> keys, gemm_variant_keys_of(operations));
  std::vector<ObjectBuild> gemm_builds;
  for (const GemmVariantKey& key : keys) gemm_builds.push_back(gemm_variant_build(key));
  VRK_ASSIGN_OR_RETURN(const std::vector<std::size_t> gemms, run_all(gemm_builds));

  // Both stay empty when no operation needs them, so their appends add nothing to the read order.
  std::vector<std::size_t> expander;
  // Exact name match. The codelet is built before its wrapper, as with the quantiser pair.
  if (some_operation(operations, [](std::string_view op) { return op == "expand_f8_f143_to_f16"; })) {
    VRK_ASSIGN_OR_RETURN(expander, run_all({plain("expand_f8_f143_to_f16.qc", "expand-f8-codelet"),
                                            plain("expand_f8_f143_to_f16.S", "expand-f8-wrapper")}));
  }
  std::vector<std::size_t> quantiser;
  // Prefix match: any operation whose name starts with gemm_f8_ brings in the quantiser pair.
  if (some_operation(operations, [](std::string_view op) { return op.starts_with("gemm_f8_"); })) {
    VRK_ASSIGN_OR_RETURN(quantiser, run_all({plain("quantize_a16_to_a32_f143.qc", "quantize-a16-to-a32-f143-codelet"),
                                             plain("quantize_a16_to_a32_f143.S", "quantize-a16-to-a32-f143-wrapper")}));
  }

  // These seven objects are built for every run, whatever the operations are. Only the layer-norm
  // codelet gets -O1.
  VRK_ASSIGN_OR_RETURN(const std::vector<std::size_t> fixed,
                       run_all({plain("add_f16.S", "add-f16"), plain("add_bias_f16.S", "add-bias-f16"),
                                plain("relayout_f16.S", "relayout-f16"), plain("reblock_f16.S", "reblock-f16"),
                                plain("gelu_relayout_f16.S", "gelu-relayout-f16"),
                                ObjectBuild{"layer_norm_f16.qc", "layer-norm-codelet", {"-O1"}},
                                plain("layer_norm_f16.S", "layer-norm-wrapper")}));

  VRK_ASSIGN_OR_RETURN(const FlashAttentionPlan* const shared, shared_attention(attentions));
  const FlashAttentionPlan& attention = *shared;
  // Shared by the pack and unpack codelets; only the pack codelet also gets the padded head
  // dimension and the key block columns.
  const std::string head = fmt::format("-DATTENTION_HEAD_DIMENSION={}", attention.head_dimension);
  VRK_ASSIGN_OR_RETURN(
      const std::vector<std::size_t> packing,
      run_all({ObjectBuild{
                   "attention_pack_f16.qc",
                   "attention-pack-codelet",
                   {"-O1", head, fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", attention.padded_head_dimension),
                    fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", attention.key_block_columns)}},
               plain("attention_pack_f16.S", "attention-pack-wrapper"),
               ObjectBuild{"attention_unpack_f16.qc", "attention-unpack-codelet", {"-O1", head}},
               plain("attention_unpack_f16.S", "attention-unpack-wrapper")}));

  VRK_ASSIGN_OR_RETURN(const std::vector<std::size_t> variant,
                       run_all(attention_variant_builds(attention, attention_variant)));
  // Compiled last but read fourth, after the packing group.
  VRK_ASSIGN_OR_RETURN(const std::size_t worker_support, run(plain("worker_support.S", "worker-support")));

  // Example with two GEMM keys, no 8-bit operations and v variant objects. Compile indices are
  // runtime 0, GEMMs 1–2, fixed 3–9, packing 10–13, variant 14 to 13+v, and worker support 14+v.
  // The read order is then 0, 3–9, 10–13, 14+v, 1, 2, 14 to 13+v.
  std::vector<std::size_t> read_order{runtime};
  auto append = [&](const std::vector<std::size_t>& group) {
    read_order.insert(read_order.end(), group.begin(), group.end());
  };
  append(fixed);
  append(packing);
  read_order.push_back(worker_support);
  append(gemms);
  append(variant);
  append(expander);
  append(quantiser);
  // Every compile index appears here exactly once, since every group built above is appended.
  return read_order;
}

}  // namespace ulmar::detail

namespace ulmar {

std::expected<DeviceObjectBuilds, vrk_base::Error> device_object_builds(
    const Schedule& schedule, std::span<const FlashAttentionPlan> attentions,
    const AttentionKernelVariant& attention_variant) {
  DeviceObjectBuilds list;
  // The step only records each build, so list.builds[i] is the object with compile index i, and
  // read_order indexes into list.builds. On failure only the error is returned, and the partial
  // list is dropped.
  VRK_ASSIGN_OR_RETURN(list.read_order, detail::walk_device_objects(
                                            schedule, attentions, attention_variant,
                                            [&](const ObjectBuild& build) -> std::expected<void, vrk_base::Error> {
                                              list.builds.push_back(build);
                                              return {};
                                            }));
  return list;
}

}  // namespace ulmar
