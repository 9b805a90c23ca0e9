/*
 * Lists every device object the application builds as a DeviceBuild: which source in the device
 * directory to assemble, a name, the flags to pass and the symbols the finished object has to
 * define. device_builds() puts the list together in a fixed order. It derives most flags and
 * symbol names from a few shape numbers, so a flag that names a symbol and the symbol expected in
 * the object come from the same string. Some sources appear several times with different flags:
 * gemm_f16_64_amp.S yields five objects, and the flash-attention .qc and .S are renamed per
 * variant through -D definitions.
 */
#pragma once

// The device objects the application builds, with their flags as it forms
// them: the always-built objects, one GEMM variant per family, the expander
// and quantiser pairs and the attention variant q16_32_k16_64. Each entry
// lists the symbols the application calls or patches in that object (and,
// for the attention codelets, the names their wrapper entries reach them by).

#include <string>
#include <vector>

namespace kit_test {

// One object to build; `name` tells entries apart, since the same source file can appear in
// several entries that differ only in their flags.
struct DeviceBuild {
  std::string source;  // file name in the device directory
  std::string name;
  std::vector<std::string> flags;
  std::vector<std::string> symbols;  // must be defined by the object
};

// Returns a fresh list of 24 entries on each call, in a fixed order: runtime, three GEMM families,
// the element-wise and layer-norm objects, the attention pack and unpack pairs, the
// flash-attention codelet and wrapper, the qk and pv attention GEMMs, and worker support last.
inline std::vector<DeviceBuild> device_builds() {
  std::vector<DeviceBuild> builds;
  builds.push_back({"static_runtime.S", "runtime", {},
                    {"vrk_stack_static_start", "vrk_stack_static_complete", "vrk_stack_static_host_run",
                     "vrk_stack_static_repeat_call", "vrk_stack_static_worker_barrier",
                     "vrk_stack_static_exchange_compute_run", "vrk_stack_static_template_patch",
                     "vrk_stack_static_sample_cycle", "vrk_stack_static_sample_cycle_next",
                     "vrk_stack_static_program_address", "vrk_stack_static_worker_sync_context_base",
                     "vrk_stack_static_worker_base", "vrk_stack_static_prng_seed_base",
                     "vrk_stack_static_host_staging_address", "vrk_stack_static_completion_address",
                     "vrk_stack_static_sample_worker_base", "vrk_stack_static_sample_next_worker_base"}});

  // A GEMM family and its block shape; `extra` is one further flag for the family, or empty when
  // it needs none.
  struct Gemm {
    std::string family;
    int rows, inner, output;
    std::string extra;
  };
  // All three families assemble the same gemm_f16_64_amp.S. Only the flags differ, and they set
  // both the block shape and the names the object gives its two entries.
  for (const Gemm& g : {Gemm{"gemm_f16", 16, 64, 64, ""}, Gemm{"gemm_f16_f8w", 4, 64, 64, "-DGEMM_INTERLEAVED_WEIGHTS=1"},
                        Gemm{"gemm_f8", 16, 64, 64, "-DGEMM_NATIVE_FP8=1"}}) {
    // For gemm_f16 (16, 64, 64) this is "rows_16_inner_64_output_64", so init becomes
    // "vrk_stack_gemm_f16_init_rows_16_inner_64_output_64" and the build is named
    // "gemm_f16-rows-16-inner-64-output-64".
    const auto shape = "rows_" + std::to_string(g.rows) + "_inner_" + std::to_string(g.inner) + "_output_" +
                       std::to_string(g.output);
    const auto init = "vrk_stack_" + g.family + "_init_" + shape;
    const auto accumulate = "vrk_stack_" + g.family + "_accumulate_" + shape;
    // The same init and accumulate strings go into the -DGEMM_*_SMALL_SYMBOL flags and into the
    // expected symbols, so the object is expected to define exactly the names its flags gave it.
    DeviceBuild b{"gemm_f16_64_amp.S",
                  g.family + "-rows-" + std::to_string(g.rows) + "-inner-" + std::to_string(g.inner) + "-output-" +
                      std::to_string(g.output),
                  {"-DGEMM_INNER_BLOCK_DIMENSION=" + std::to_string(g.inner),
                   "-DGEMM_OUTPUT_COLUMNS=" + std::to_string(g.output),
                   "-DGEMM_SMALL_ROWS=" + std::to_string(g.rows), "-DGEMM_SINGLE_ROWS=1",
                   "-DGEMM_INIT_SMALL_SYMBOL=" + init, "-DGEMM_ACCUMULATE_SMALL_SYMBOL=" + accumulate},
                  {init, accumulate}};
    // gemm_f16 keeps its six flags; the other two families get a seventh,
    // -DGEMM_INTERLEAVED_WEIGHTS=1 or -DGEMM_NATIVE_FP8=1.
    if (!g.extra.empty()) b.flags.push_back(g.extra);
    builds.push_back(std::move(b));
  }

  // Each kernel with a .qc codelet is paired with a .S wrapper of the same stem. The codelet is
  // expected to define __runCodelet_ names and the wrapper vrk_stack_ names.
  builds.push_back({"expand_f8_f143_to_f16.qc", "expand-f8-codelet", {}, {"__runCodelet_ExpandF8F143ToF16"}});
  builds.push_back({"expand_f8_f143_to_f16.S", "expand-f8-wrapper", {}, {"vrk_stack_expand_f8_f143_to_f16"}});
  builds.push_back({"quantize_a16_to_a32_f143.qc", "quantize-a16-to-a32-f143-codelet", {},
                    {"__runCodelet_QuantizeA16ToA32F143", "__runCodelet_QuantizeReblockA16ToA32F143"}});
  builds.push_back({"quantize_a16_to_a32_f143.S", "quantize-a16-to-a32-f143-wrapper", {},
                    {"vrk_stack_quantize_a16_to_a32_f143", "vrk_stack_quantize_reblock_a16_to_a32_f143"}});
  builds.push_back({"add_f16.S", "add-f16", {}, {"vrk_stack_add_f16"}});
  builds.push_back({"add_bias_f16.S", "add-bias-f16", {}, {"vrk_stack_add_bias_f16_c16"}});
  builds.push_back({"relayout_f16.S", "relayout-f16", {}, {"vrk_stack_relayout_f16_c16_to_a16"}});
  builds.push_back({"reblock_f16.S", "reblock-f16", {},
                    {"vrk_stack_reblock_f16_c16_to_a16", "vrk_stack_reblock_f16_a16_to_a16"}});
  builds.push_back({"gelu_relayout_f16.S", "gelu-relayout-f16", {}, {"vrk_stack_gelu_f16_c16_to_a16"}});
  // Among the codelets, only layer norm, attention pack and attention unpack pass -O1; the expand,
  // quantize and flash-attention codelets carry no -O flag.
  builds.push_back({"layer_norm_f16.qc", "layer-norm-codelet", {"-O1"},
                    {"__runCodelet_LayerNormAffineF16", "__runCodelet_AddLayerNormAffineF16"}});
  builds.push_back({"layer_norm_f16.S", "layer-norm-wrapper", {},
                    {"vrk_stack_layer_norm_affine_f16", "vrk_stack_add_layer_norm_affine_f16"}});

  // Attention dimensions: head 72 padded to 80, key blocks of 64 columns.
  const std::string head = "72", padded = "80", key_columns = "64";
  // Pack gets all three attention dimensions, unpack below takes only the head dimension, and
  // their wrappers take none.
  builds.push_back({"attention_pack_f16.qc", "attention-pack-codelet",
                    {"-O1", "-DATTENTION_HEAD_DIMENSION=" + head, "-DATTENTION_PADDED_HEAD_DIMENSION=" + padded,
                     "-DATTENTION_KEY_BLOCK_COLUMNS=" + key_columns},
                    {"__runCodelet_AttentionPackQueryF16", "__runCodelet_AttentionPackKeyF16",
                     "__runCodelet_AttentionPackValueF16"}});
  builds.push_back({"attention_pack_f16.S", "attention-pack-wrapper", {},
                    {"vrk_stack_attention_pack_query_f16", "vrk_stack_attention_pack_key_f16",
                     "vrk_stack_attention_pack_value_f16"}});
  builds.push_back({"attention_unpack_f16.qc", "attention-unpack-codelet",
                    {"-O1", "-DATTENTION_HEAD_DIMENSION=" + head}, {"__runCodelet_AttentionUnpackHeadF16"}});
  builds.push_back({"attention_unpack_f16.S", "attention-unpack-wrapper", {}, {"vrk_stack_attention_unpack_head_f16"}});

  // Attention variant (16, 32, 16, 64).
  const std::string suffix = "q16_32_k16_64", class_suffix = "Q16_32K16_64";
  // Each pair is a codelet class name and the snake-case stem of its wrapper entry. For each of
  // the 12 pairs, the loop below adds two flags and two symbols to the codelet and one of each to
  // the wrapper.
  const std::vector<std::pair<std::string, std::string>> codelets = {
      {"AttentionSoftmaxSmallQuerySmallKeyF16", "attention_softmax_small_query_small_key_f16"},
      {"AttentionSoftmaxSmallQueryLargeKeyF16", "attention_softmax_small_query_large_key_f16"},
      {"AttentionSoftmaxLargeQuerySmallKeyF16", "attention_softmax_large_query_small_key_f16"},
      {"AttentionSoftmaxLargeQueryLargeKeyF16", "attention_softmax_large_query_large_key_f16"},
      {"AttentionMergeSmallQuerySingleBlockF16", "attention_merge_small_query_single_block_f16"},
      {"AttentionMergeSmallQueryInitialBlockF16", "attention_merge_small_query_initial_block_f16"},
      {"AttentionMergeSmallQueryMiddleBlockF16", "attention_merge_small_query_middle_block_f16"},
      {"AttentionMergeSmallQueryFinalBlockF16", "attention_merge_small_query_final_block_f16"},
      {"AttentionMergeLargeQuerySingleBlockF16", "attention_merge_large_query_single_block_f16"},
      {"AttentionMergeLargeQueryInitialBlockF16", "attention_merge_large_query_initial_block_f16"},
      {"AttentionMergeLargeQueryMiddleBlockF16", "attention_merge_large_query_middle_block_f16"},
      {"AttentionMergeLargeQueryFinalBlockF16", "attention_merge_large_query_final_block_f16"},
  };
  // The seven flags fix the variant's dimensions. The loop appends the renaming flags, and symbols
  // starts empty for the loop to fill.
  DeviceBuild codelet{"flash_attention_f16.qc", "flash-attention-codelet-" + suffix,
                      {"-DATTENTION_HEAD_DIMENSION=" + head, "-DATTENTION_PADDED_HEAD_DIMENSION=" + padded,
                       "-DATTENTION_KEY_BLOCK_COLUMNS=" + key_columns, "-DATTENTION_SMALL_QUERY_ROWS=16",
                       "-DATTENTION_LARGE_QUERY_ROWS=32", "-DATTENTION_SMALL_KEY_ROWS=16",
                       "-DATTENTION_LARGE_KEY_ROWS=64"},
                      {}};
  DeviceBuild wrapper{"flash_attention_f16.S", "flash-attention-wrapper-" + suffix, {}, {}};
  // For the first pair, the codelet gets
  // -DAttentionSoftmaxSmallQuerySmallKeyF16=AttentionSoftmaxSmallQuerySmallKeyF16Q16_32K16_64 and
  // must define vrk_stack_attention_softmax_small_query_small_key_f16_q16_32_k16_64_codelet. The
  // wrapper renames vrk_stack_attention_softmax_small_query_small_key_f16 to that name without
  // _codelet.
  for (const auto& [cls, vertex] : codelets) {
    codelet.flags.push_back("-D" + cls + "=" + cls + class_suffix);
    codelet.flags.push_back("-D__runCodelet_" + cls + "=__runCodelet_" + cls + class_suffix);
    codelet.symbols.push_back("__runCodelet_" + cls + class_suffix);
    codelet.symbols.push_back("vrk_stack_" + vertex + "_" + suffix + "_codelet");
    wrapper.flags.push_back("-Dvrk_stack_" + vertex + "=vrk_stack_" + vertex + "_" + suffix);
    wrapper.symbols.push_back("vrk_stack_" + vertex + "_" + suffix);
  }
  // The conversion entry has no codelet pair, so it is renamed once here. This leaves the wrapper
  // with 13 flags and 13 symbols and the codelet with 31 flags and 24 symbols.
  wrapper.flags.push_back("-Dvrk_stack_attention_f32_to_f16=vrk_stack_attention_f32_to_f16_" + suffix);
  wrapper.symbols.push_back("vrk_stack_attention_f32_to_f16_" + suffix);
  builds.push_back(std::move(codelet));
  builds.push_back(std::move(wrapper));
  // qk is built with inner 80 and output 64, pv with inner 64 and output 80, from the padded-head
  // and key-block widths above. Unlike the family GEMMs, they pass -DGEMM_LARGE_ROWS instead of
  // -DGEMM_SINGLE_ROWS.
  for (const auto& [kind, inner, output] :
       {std::tuple<std::string, std::string, std::string>{"qk", padded, key_columns}, {"pv", key_columns, padded}}) {
    DeviceBuild b{"gemm_f16_64_amp.S", "attention-" + kind + "-" + suffix,
                  {"-DGEMM_INNER_BLOCK_DIMENSION=" + inner, "-DGEMM_OUTPUT_COLUMNS=" + output,
                   "-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=32"},
                  {}};
    // Two steps by two sizes give four entries per object, e.g.
    // -DGEMM_INIT_SMALL_SYMBOL=vrk_stack_attention_qk_init_small_rows_q16_32_k16_64, each also
    // listed as an expected symbol.
    for (const auto* step : {"init", "accumulate"})
      for (const auto* size : {"small", "large"}) {
        // step and size are C-string pointers, so they are compared through std::string rather
        // than by address.
        std::string upper_step = step == std::string("init") ? "INIT" : "ACCUMULATE";
        std::string upper_size = size == std::string("small") ? "SMALL" : "LARGE";
        const auto symbol = "vrk_stack_attention_" + kind + "_" + step + "_" + size + "_rows_" + suffix;
        b.flags.push_back("-DGEMM_" + upper_step + "_" + upper_size + "_SYMBOL=" + symbol);
        b.symbols.push_back(symbol);
      }
    builds.push_back(std::move(b));
  }
  builds.push_back({"worker_support.S", "worker-support", {}, {"vrk_stack_copy_u64"}});
  return builds;
}

}  // namespace kit_test
