#pragma once

#include <cstddef>

namespace vrk_runtime {

// A half-open range of step or phase indices.
struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;

  constexpr std::size_t size() const noexcept { return end > start ? end - start : 0; }
  constexpr bool empty() const noexcept { return end <= start; }

  friend constexpr bool operator==(const IndexRange&, const IndexRange&) = default;
};

}  // namespace vrk_runtime
