#pragma once

// Defines for the schedule interpreter's commands, as the executable's
// device-object builds would set them: the GEMM objects' block shape, and the
// attention objects' dimensions and kernel variant.

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/schedule.hpp"
#include "vrk_sim/kernels.hpp"

namespace vrk_sim {

// The defines of the GEMM object of one block shape (one row count).
KernelDefines gemm_defines(std::uint32_t rows, std::uint32_t inner, std::uint32_t output);

// The defines of one attention's objects: the codelet object (softmax, merge,
// conversion, packing and unpacking) and the two GEMM objects.
struct AttentionDefines {
  KernelDefines codelet;
  KernelDefines qk;  // inner: the padded head dimension; output: the key block columns
  KernelDefines pv;  // inner: the key block columns; output: the padded head dimension

  // From a plan's dimensions and its smallest and largest query and key rows.
  static AttentionDefines of(const vrk_compiler::attention::FlashAttentionPlan& plan);
  // From a plan's dimensions and given row counts: the common variant that
  // every attention of a program is renamed to before its objects are built.
  static AttentionDefines of(const vrk_compiler::attention::FlashAttentionPlan& plan,
                             std::uint16_t small_query_rows, std::uint16_t large_query_rows,
                             std::uint16_t small_key_rows, std::uint16_t large_key_rows);
};

// A define provider for schedules whose GEMM commands keep their block shape
// (the planners always write it): "gemm_" commands get the defines of their
// shape; attention commands ("attention_" operations) get those of the
// attention registered for their phase; everything else none. Not
// thread-safe; the references it returns stay valid as long as it lives.
class ShapeDefines {
 public:
  // Attention commands of phases [first, last) take `attention`'s defines.
  void add_attention(std::size_t first, std::size_t last, AttentionDefines attention);

  const KernelDefines& operator()(std::size_t phase, const vrk_compiler::KernelCommand& command);

 private:
  struct Range {
    std::size_t first = 0;
    std::size_t last = 0;
    AttentionDefines defines;
  };
  std::vector<Range> attentions_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, KernelDefines> gemm_;
  KernelDefines none_;
};

}  // namespace vrk_sim
