#pragma once

// The device objects of a run: which objects the schedule and the attention
// kernel variant need, the flags that specialise them, the order in which
// they are built through the kernel cache and the order in which their object
// files are handed to packaging.
//
// Two kinds of kernel are specialised by preprocessor defines: the blocked
// GEMM kernels, one object per distinct (family, rows, inner, output) block
// shape, and the flash-attention kernels, one set of four objects per
// attention kernel variant. The GEMM operation names of the schedule are
// first rewritten to carry their block shape, so that the kernel each command
// calls and the symbols of the object built for it agree.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vrk_base/error.hpp"
#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_elf/toolchain.hpp"
#include "vrk_runtime/siglip/attention_variants.hpp"

namespace ulmar {

using vrk_compiler::Schedule;
using vrk_compiler::attention::FlashAttentionPlan;
using vrk_runtime::siglip::AttentionKernelVariant;

// Phase indices [start, end) of a schedule.
struct PhaseRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Rewrites every GEMM command of the compute phases in `phases` whose
// operation ends "_small_rows" or "_large_rows" (and whose base begins
// "gemm_") to "{base}_rows_{rows}_inner_{inner}_output_{output}" from the
// first three entries of its shape; nothing else of a command changes, and a
// second pass changes nothing. The range must lie inside the schedule
// ("assertion failed: phases.end <= schedule.phases.len()"); a shape too
// short for the name fails with "GEMM row specialization requires its block
// shape", "GEMM specialization requires its inner block shape" or "GEMM
// specialization requires its output block shape", the commands before it
// renamed. `specialize_gemm_row_operations` ends the run with that report.
[[nodiscard]] std::expected<void, vrk_base::Error> try_specialize_gemm_row_operations(Schedule& schedule,
                                                                                      PhaseRange phases);
void specialize_gemm_row_operations(Schedule& schedule, PhaseRange phases);

// One build through the kernel cache: the source's file name in the device
// source directory, the object name (it only labels the build's log events)
// and the flags in the order they are passed.
struct ObjectBuild {
  std::string source;
  std::string name;
  std::vector<std::string> flags;

  friend bool operator==(const ObjectBuild&, const ObjectBuild&) = default;
};

// One GEMM variant object. Keys order by family text byte-wise, then rows,
// inner and output.
struct GemmVariantKey {
  std::string family;  // "gemm_f16", "gemm_f16_f8w" or "gemm_f8"
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t output = 0;

  friend auto operator<=>(const GemmVariantKey&, const GemmVariantKey&) = default;
};

// The distinct keys of the schedule's specialised GEMM operations
// ("{base}_rows_{rows}_inner_{inner}_output_{output}" with a base of a known
// family), in key order. A number that is not a u16 fails with "invalid GEMM
// row operation {}", "invalid GEMM inner operation {}" or "invalid GEMM
// output operation {}" naming the whole operation.
std::expected<std::vector<GemmVariantKey>, vrk_base::Error> gemm_variant_keys(const Schedule& schedule);

// The "gemm_f16_64_amp" build of one key.
ObjectBuild gemm_variant_build(const GemmVariantKey& key);

// "Q{}_{}K{}_{}" with the variant's four row counts: the suffix of the
// renamed codelet classes (`AttentionKernelVariant::suffix` is the lower-case
// "q{}_{}_k{}_{}" of the renamed entries).
std::string class_suffix(const AttentionKernelVariant& variant);

// The four attention variant builds in build order: the flash-attention
// codelet and wrapper, then the "qk" and "pv" attention GEMMs, with the
// dimensions of `shape`.
std::vector<ObjectBuild> attention_variant_builds(const FlashAttentionPlan& shape,
                                                  const AttentionKernelVariant& variant);

// Every build of a run in compile order, and the read order as indices into
// it. Forms exactly what `compile_objects` builds, without running anything.
// `attentions` must not be empty, and its plans must agree on head_dimension,
// padded_head_dimension and key_block_columns (assertions).
struct DeviceObjectBuilds {
  std::vector<ObjectBuild> builds;
  std::vector<std::size_t> read_order;
};
std::expected<DeviceObjectBuilds, vrk_base::Error> device_object_builds(
    const Schedule& schedule, std::span<const FlashAttentionPlan> attentions,
    const AttentionKernelVariant& attention_variant);

// The device source directory, fixed when the system is built.
std::filesystem::path device_source_directory();

// The per-process output directory handed to every build: "ulmar-{pid}" in
// `TMPDIR`, or in "/tmp" when that is unset. Never created or removed here.
std::filesystem::path object_output_directory();

// Builds every GEMM variant object of the schedule, in key order.
std::expected<std::vector<vrk_elf::KernelArtifact>, vrk_base::Error> compile_gemm_row_variants(
    const vrk_elf::Toolchain& toolchain, const std::filesystem::path& artifacts, const Schedule& schedule);

// Builds the four attention variant objects, in build order.
std::expected<std::vector<vrk_elf::KernelArtifact>, vrk_base::Error> compile_attention_variant(
    const vrk_elf::Toolchain& toolchain, const std::filesystem::path& artifacts, const FlashAttentionPlan& shape,
    const AttentionKernelVariant& variant);

// Builds every object of the run with the kit at `BRISEL_SDK_ENABLED` (which
// must be set), one after the other in compile order, and returns the object
// files' bytes in read order: the static tile runtime, the fixed kernels, the
// GEMM variants, the attention four, then the expander and the quantiser
// pairs when the schedule uses them. The first failure ends the call.
std::expected<std::vector<std::vector<std::uint8_t>>, vrk_base::Error> compile_objects(
    const Schedule& schedule, std::span<const FlashAttentionPlan> attentions,
    const AttentionKernelVariant& attention_variant);

}  // namespace ulmar
