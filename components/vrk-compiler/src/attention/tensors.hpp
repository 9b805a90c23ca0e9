#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::attention::detail {

// One more than the largest tensor among the allocations (1 when there is
// none): where the tensors that an operation appends are numbered from.
inline CompileResult<std::size_t> next_tensor_after(const AllocationList& allocations) {
  const std::size_t largest = allocations.largest_tensor().value_or(TensorId{}).value;
  if (largest == kLargestTensorNumber) return graph_error("attention tensor ID overflow");
  return largest + 1;
}

}  // namespace vrk_compiler::attention::detail
