// The entry point of the kernel models: picks the model of an operation name.

#include <string_view>

#include <fmt/format.h>

#include "access.hpp"

namespace vrk_sim {

// Collects -DNAME=VALUE flags into a map. A later flag with the same name replaces an earlier one.
// Flags that do not start with -D, and a bare "-D", are skipped. For example,
// "-DGEMM_OUTPUT_COLUMNS=64" maps GEMM_OUTPUT_COLUMNS to "64".
KernelDefines defines_from_flags(std::span<const std::string> flags) {
  KernelDefines out;
  for (const std::string& flag : flags) {
    if (flag.size() <= 2 || flag.compare(0, 2, "-D") != 0) continue;
    const std::size_t equals = flag.find('=', 2);
    std::string name = flag.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    // A flag with no '=' gets the value "1", while "-DX=" gets an empty value.
    std::string value = equals == std::string::npos ? std::string(1, '1') : flag.substr(equals + 1);
    out[std::move(name)] = std::move(value);
  }
  return out;
}

// Names are tested in order and the first match wins. Every name starting with gemm_ goes to gemm,
// which parses the rest of the name itself and reports a format it does not know.
SimResult<void> run_kernel(const KernelCall& call, KernelMemory& memory) {
  using namespace kernels;
  Access access(call, memory);
  const std::string_view op = call.operation;
  if (op.starts_with("gemm_")) return gemm(access);
  if (op == "expand_f8_f143_to_f16") return expand_f8_f143_to_f16(access);
  if (op == "copy_u64") return copy_u64(access);
  if (op == "reblock_f16_a16_to_a16") return reblock_f16_a16_to_a16(access);
  if (op == "quantize_a16_to_a32_f143") return quantize_a16_to_a32_f143(access);
  if (op == "quantize_reblock_a16_to_a32_f143") return quantize_reblock_a16_to_a32_f143(access);
  if (op == "add_bias_f16_c16") return add_bias_f16_c16(access);
  if (op == "relayout_f16_c16_to_a16") return relayout_f16_c16_to_a16(access);
  if (op == "gelu_f16_c16_to_a16") return gelu_f16_c16_to_a16(access);
  if (op == "reblock_f16_c16_to_a16") return reblock_f16_c16_to_a16(access);
  if (op == "add_f16") return add_f16(access);
  if (op == "layer_norm_affine_f16") return layer_norm_affine_f16(access, false);
  if (op == "add_layer_norm_affine_f16") return layer_norm_affine_f16(access, true);
  if (op == "attention_pack_query_f16") return attention_pack(access, 'q');
  if (op == "attention_pack_key_f16") return attention_pack(access, 'k');
  if (op == "attention_pack_value_f16") return attention_pack(access, 'v');
  if (op == "attention_unpack_head_f16") return attention_unpack_head_f16(access);
  // The attention kernels below may carry a kernel-variant suffix.
  if (op.starts_with("attention_qk_init_")) return attention_qk(access);
  if (op.starts_with("attention_pv_init_")) return attention_pv(access);
  if (op.starts_with("attention_softmax_")) return attention_softmax(access);
  if (op.starts_with("attention_merge_")) return attention_merge(access);
  // The bare name and any suffixed form reach the same model.
  if (op == "attention_f32_to_f16" || op.starts_with("attention_f32_to_f16_")) return attention_f32_to_f16(access);
  // Any name not matched above ends here as an error, without touching memory.
  return std::unexpected(access.error("no kernel model for this operation"));
}

}  // namespace vrk_sim
