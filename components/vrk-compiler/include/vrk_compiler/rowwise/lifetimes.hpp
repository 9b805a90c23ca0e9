#pragma once

// Changing the lifetimes of tensors already in a schedule: closing open homes
// after their last reader, and keeping homes for the whole program. Only the
// `live_from` and `live_until` of `Home` allocations ever change; no phase,
// transfer or command is added.

#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <vector>

#include "vrk_compiler/error.hpp"
#include "vrk_compiler/ids.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::rowwise {

// Closes, at the current phase count P, every open `Home` of the given
// tensors and every other open `Home` that lies wholly inside their homes'
// memory on the same tile (closed homes of the tensors count as their
// memory too): their `live_until` becomes P, so that operations appended
// later may reuse the memory. A tensor without any allocation fails with
// "cannot end unknown tensor {}" before anything changes; a home to close
// whose `live_from` is not below P fails with "tensor cannot end before an
// alias becomes live", leaving the homes before it in the list closed.
CompileResult<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Makes every `Home` of the given tensors at or after position
// `allocation_start` of the allocation list live from phase 0 to the end of
// the program. The tensors must have no allocation before that position
// (callers take it just before appending them). Fails with "resident
// allocation start is out of range" when the position is past the list, and
// with "cannot retain unknown tensor {}" for a tensor without such a home,
// after the other tensors' homes have changed.
CompileResult<void> make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                                std::span<const TensorId> tensors);

// make_tensors_resident_since from position 0.
CompileResult<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

namespace detail {
template <class P>
concept HasTensor = requires(const P& p) {
  { p.tensor } -> std::convertible_to<TensorId>;
};

template <class L>
void append_tensors(std::vector<TensorId>& out, const L& list) {
  for (const auto& item : list) {
    if constexpr (HasTensor<std::remove_cvref_t<decltype(item)>>) {
      out.push_back(item.tensor);
    } else {
      append_tensors(out, item);
    }
  }
}
}  // namespace detail

// The `tensor` of every placement (row shards, blocks) of the given lists, one
// list after the other; a list of lists is flattened in order. The callers'
// form of the tensor sequence for the lifetime operations.
template <std::ranges::input_range... Lists>
std::vector<TensorId> tensors_of(const Lists&... lists) {
  std::vector<TensorId> out;
  (detail::append_tensors(out, lists), ...);
  return out;
}

}  // namespace vrk_compiler::rowwise
