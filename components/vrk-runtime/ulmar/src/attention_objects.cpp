// The four objects of one attention kernel variant. Every codelet class and
// its run entry, and every kernel entry of the wrapper, is renamed after the
// variant, so that the objects of several variants could share one image
// without a clash; the attention GEMMs export the four entries of the
// specialised "attention_qk_*" and "attention_pv_*" operations.

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "ulmar/device_objects.hpp"

namespace ulmar {
namespace {

// Pairs the class name that the codelet object renames with the symbol stem that the wrapper
// object renames for the same codelet.
struct Codelet {
  std::string_view codelet_class;
  std::string_view vertex;
};

// The four softmax codelets, then the eight merge codelets.
constexpr std::array<Codelet, 12> kCodelets{{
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
}};

// Builds one GEMM object from the shared "gemm_f16_64_amp.S" source. `kind` ("qk" or "pv") and
// `suffix` go into the object name and into all four entry symbols. The small and large row counts
// come from the variant's query rows, not its key rows.
ObjectBuild attention_gemm_build(std::string_view kind, std::uint16_t inner, std::uint16_t output,
                                 const AttentionKernelVariant& variant, const std::string& suffix) {
  return ObjectBuild{
      "gemm_f16_64_amp.S",
      fmt::format("attention-{}-{}", kind, suffix),
      {
          fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", inner),
          fmt::format("-DGEMM_OUTPUT_COLUMNS={}", output),
          fmt::format("-DGEMM_SMALL_ROWS={}", variant.small_query_rows),
          fmt::format("-DGEMM_LARGE_ROWS={}", variant.large_query_rows),
          fmt::format("-DGEMM_INIT_SMALL_SYMBOL=vrk_stack_attention_{}_init_small_rows_{}", kind, suffix),
          fmt::format("-DGEMM_INIT_LARGE_SYMBOL=vrk_stack_attention_{}_init_large_rows_{}", kind, suffix),
          fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL=vrk_stack_attention_{}_accumulate_small_rows_{}", kind, suffix),
          fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL=vrk_stack_attention_{}_accumulate_large_rows_{}", kind, suffix),
      }};
}

}  // namespace

// Joins the four row counts of the variant. For example, query rows 16 and 32 with key rows 64 and
// 128 give "Q16_32K64_128".
std::string class_suffix(const AttentionKernelVariant& variant) {
  return fmt::format("Q{}_{}K{}_{}", variant.small_query_rows, variant.large_query_rows, variant.small_key_rows,
                     variant.large_key_rows);
}

std::vector<ObjectBuild> attention_variant_builds(const FlashAttentionPlan& shape,
                                                  const AttentionKernelVariant& variant) {
  // Two suffixes are used: `suffix` for object names and wrapper symbols, and `classes` for
  // codelet class names.
  const std::string suffix = variant.suffix();
  const std::string classes = class_suffix(variant);

  // The codelet object receives the attention shape and all four row counts. The rename flags are
  // added in the loop below.
  ObjectBuild codelet{"flash_attention_f16.qc",
                      fmt::format("flash-attention-codelet-{}", suffix),
                      {
                          fmt::format("-DATTENTION_HEAD_DIMENSION={}", shape.head_dimension),
                          fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", shape.padded_head_dimension),
                          fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", shape.key_block_columns),
                          fmt::format("-DATTENTION_SMALL_QUERY_ROWS={}", variant.small_query_rows),
                          fmt::format("-DATTENTION_LARGE_QUERY_ROWS={}", variant.large_query_rows),
                          fmt::format("-DATTENTION_SMALL_KEY_ROWS={}", variant.small_key_rows),
                          fmt::format("-DATTENTION_LARGE_KEY_ROWS={}", variant.large_key_rows),
                      }};
  // The wrapper starts with no flags; it only receives renames.
  ObjectBuild wrapper{"flash_attention_f16.S", fmt::format("flash-attention-wrapper-{}", suffix), {}};
  // Each codelet adds two flags to the codelet object, renaming its class and its "__runCodelet_"
  // entry, plus one flag to the wrapper renaming its vertex entry. For example:
  // "-DAttentionSoftmaxSmallQuerySmallKeyF16=AttentionSoftmaxSmallQuerySmallKeyF16Q16_32K64_128".
  for (const Codelet& c : kCodelets) {
    const std::string variant_class = fmt::format("{}{}", c.codelet_class, classes);
    codelet.flags.push_back(fmt::format("-D{}={}", c.codelet_class, variant_class));
    codelet.flags.push_back(fmt::format("-D__runCodelet_{}=__runCodelet_{}", c.codelet_class, variant_class));
    wrapper.flags.push_back(fmt::format("-Dvrk_stack_{}=vrk_stack_{}_{}", c.vertex, c.vertex, suffix));
  }
  // The f32-to-f16 entry is renamed as well, which gives the wrapper 13 flags in all.
  wrapper.flags.push_back(fmt::format("-Dvrk_stack_attention_f32_to_f16=vrk_stack_attention_f32_to_f16_{}", suffix));

  // The four objects are returned in this order: codelet, wrapper, qk GEMM, pv GEMM.
  std::vector<ObjectBuild> builds;
  builds.push_back(std::move(codelet));
  builds.push_back(std::move(wrapper));
  // The qk GEMM runs over the padded head dimension and produces a key block's columns. The pv
  // GEMM swaps the two dimensions.
  builds.push_back(attention_gemm_build("qk", shape.padded_head_dimension, shape.key_block_columns, variant, suffix));
  builds.push_back(attention_gemm_build("pv", shape.key_block_columns, shape.padded_head_dimension, variant, suffix));
  return builds;
}

}  // namespace ulmar
