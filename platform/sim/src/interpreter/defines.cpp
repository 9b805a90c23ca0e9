// Defines of the device objects that serve a schedule's commands.

#include "vrk_sim/schedule_defines.hpp"

#include <algorithm>
#include <string>

namespace vrk_sim {

// Builds the text defines that specialize device kernels and hands them out per command.
// gemm_defines fixes one GEMM shape's block sizes, with the single-row define always "1".
// AttentionDefines::of scans a flash-attention plan for the smallest and largest query and key row
// counts, then derives one set for the attention codelet and one each for the QK and PV products.
// ShapeDefines answers a phase and a command: GEMM operations by their first three shape values,
// caching one set per shape, and attention operations by the first registered phase range that
// covers the phase. Any other operation gets none_.
KernelDefines gemm_defines(std::uint32_t rows, std::uint32_t inner, std::uint32_t output) {
  return KernelDefines{{"GEMM_INNER_BLOCK_DIMENSION", std::to_string(inner)},
                       {"GEMM_OUTPUT_COLUMNS", std::to_string(output)},
                       {"GEMM_SMALL_ROWS", std::to_string(rows)},
                       {"GEMM_SINGLE_ROWS", "1"}};
}

AttentionDefines AttentionDefines::of(const vrk_compiler::attention::FlashAttentionPlan& plan) {
  // Minimums start at the largest uint16 and maximums at 0 so the first entry sets both:
  // query_rows 32, 64, 17 give small 17 and large 64. With no tasks, or no key-value blocks, the
  // pair stays at 0xFFFF and 0.
  std::uint16_t small_query = 0xFFFF, large_query = 0, small_key = 0xFFFF, large_key = 0;
  for (const auto& task : plan.tasks) {
    small_query = std::min(small_query, task.query_rows);
    large_query = std::max(large_query, task.query_rows);
  }
  for (const auto& block : plan.key_values) {
    small_key = std::min(small_key, block.key_rows);
    large_key = std::max(large_key, block.key_rows);
  }
  return of(plan, small_query, large_query, small_key, large_key);
}

AttentionDefines AttentionDefines::of(const vrk_compiler::attention::FlashAttentionPlan& plan,
                                      std::uint16_t small_query, std::uint16_t large_query, std::uint16_t small_key,
                                      std::uint16_t large_key) {
  // Unlike gemm_defines, both products carry the plan's small and large query rows instead of a
  // single-row define.
  auto gemm = [&](std::uint32_t inner, std::uint32_t output) {
    return KernelDefines{{"GEMM_INNER_BLOCK_DIMENSION", std::to_string(inner)},
                         {"GEMM_OUTPUT_COLUMNS", std::to_string(output)},
                         {"GEMM_SMALL_ROWS", std::to_string(small_query)},
                         {"GEMM_LARGE_ROWS", std::to_string(large_query)}};
  };
  AttentionDefines out;
  out.codelet = KernelDefines{{"ATTENTION_HEAD_DIMENSION", std::to_string(plan.head_dimension)},
                              {"ATTENTION_PADDED_HEAD_DIMENSION", std::to_string(plan.padded_head_dimension)},
                              {"ATTENTION_KEY_BLOCK_COLUMNS", std::to_string(plan.key_block_columns)},
                              {"ATTENTION_SMALL_QUERY_ROWS", std::to_string(small_query)},
                              {"ATTENTION_LARGE_QUERY_ROWS", std::to_string(large_query)},
                              {"ATTENTION_SMALL_KEY_ROWS", std::to_string(small_key)},
                              {"ATTENTION_LARGE_KEY_ROWS", std::to_string(large_key)}};
  // QK multiplies over the padded head dimension into key-block columns, and PV the reverse. With
  // padded 128 and key blocks of 64, QK gets inner 128 and output 64, while PV gets inner 64 and
  // output 128.
  out.qk = gemm(plan.padded_head_dimension, plan.key_block_columns);
  out.pv = gemm(plan.key_block_columns, plan.padded_head_dimension);
  return out;
}

// Ranges are kept in the order added; lookup returns the first that covers a phase, so an earlier
// range wins where two overlap.
void ShapeDefines::add_attention(std::size_t first, std::size_t last, AttentionDefines attention) {
  attentions_.push_back(Range{first, last, std::move(attention)});
}

const KernelDefines& ShapeDefines::operator()(std::size_t phase, const vrk_compiler::KernelCommand& command) {
  const std::string_view operation = command.specialization->operation.view();
  if (operation.starts_with("gemm_")) {
    const auto& shape = command.specialization->shape;
    // A GEMM shape with fewer than three values has no defines.
    if (shape.size() < 3) return none_;
    // The key is (rows, inner, output), the order gemm_defines takes, so one entry serves every
    // command of that shape.
    const auto key = std::tuple(static_cast<std::uint32_t>(shape[0]), static_cast<std::uint32_t>(shape[1]),
                                static_cast<std::uint32_t>(shape[2]));
    auto it = gemm_.find(key);
    if (it == gemm_.end()) {
      it = gemm_.emplace(key, gemm_defines(std::get<0>(key), std::get<1>(key), std::get<2>(key))).first;
    }
    return it->second;
  }
  if (operation.starts_with("attention_")) {
    for (const Range& range : attentions_) {
      // Ranges are half-open: a range added as (4, 9) covers phases 4 to 8.
      if (phase < range.first || phase >= range.last) continue;
      // The qk_ and pv_ prefixes are tested before the fallback, so any other attention_ operation
      // gets the codelet set.
      if (operation.starts_with("attention_qk_")) return range.defines.qk;
      if (operation.starts_with("attention_pv_")) return range.defines.pv;
      return range.defines.codelet;
    }
  }
  // Reached by non-GEMM, non-attention operations and by attention phases that no range covers.
  return none_;
}

}  // namespace vrk_sim
