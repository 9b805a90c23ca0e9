#pragma once

// The position of each block tensor of a GEMM plan in a list, for the passes
// that look up every allocation of the plan (about a hundred thousand for a
// layer's largest GEMM). A plan numbers its blocks densely (from 0 before
// the splice, from the parent's next tensor after), so a vector indexed by
// the tensor less the smallest replaces a hash table at a fraction of the
// cost. Its size is the span of the numbers, which for a plan's blocks is
// their count.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "vrk_compiler/ids.hpp"

namespace vrk_compiler::detail {

class BlockTensorIndex {
 public:
  BlockTensorIndex() = default;

  // Indexes `count` tensors, tensor i being `tensor_of(i)`; a tensor listed
  // twice keeps its first position.
  template <class TensorOf>
  BlockTensorIndex(std::size_t count, TensorOf&& tensor_of) {
    if (count == 0) return;
    std::size_t smallest = std::numeric_limits<std::size_t>::max();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t value = tensor_of(i).value;
      smallest = std::min(smallest, value);
      largest = std::max(largest, value);
    }
    first_ = smallest;
    positions_.assign(largest - smallest + 1, kAbsent);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t& position = positions_[tensor_of(i).value - first_];
      if (position == kAbsent) position = i;
    }
  }

  std::optional<std::size_t> find(TensorId tensor) const {
    if (tensor.value < first_ || tensor.value - first_ >= positions_.size()) return std::nullopt;
    const std::size_t position = positions_[tensor.value - first_];
    if (position == kAbsent) return std::nullopt;
    return position;
  }
  bool contains(TensorId tensor) const { return find(tensor).has_value(); }

 private:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

  std::size_t first_ = 0;
  std::vector<std::size_t> positions_;
};

}  // namespace vrk_compiler::detail
