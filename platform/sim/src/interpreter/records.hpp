#pragma once

// The allocation records of a schedule as the interpreter reads them: where a
// command's operands resolve, which tensor's data a record's bytes stand for,
// and whether a record is live at a phase.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_sim::interpreter {

using vrk_compiler::Allocation;
using vrk_compiler::TensorId;

// The tensor whose data a record's bytes stand for, and the record whose
// lifetime says whether that data may be read.
struct Root {
  TensorId tensor{};
  const Allocation* record = nullptr;
};

// Live at `phase`: within [live_from, live_until); an empty lifetime [v, v)
// counts as the one phase v; a receive buffer also in the compute phase that
// follows its exchange (the lowering's rule for staged inputs).
bool live_at(const Allocation& record, std::size_t phase) noexcept;

class Records {
 public:
  explicit Records(const vrk_compiler::Schedule& schedule);

  const vrk_compiler::AllocationIndex& index() const noexcept { return index_; }

  // Where a command writes its output: the tensor's first `Home` or
  // `HomeAlias` on the tile (AllocationIndex::home_address).
  const Allocation* output_record(TensorId tensor, std::uint16_t tile) const;
  // Where a command of `phase` reads an input: the first receive buffer with
  // live_from < phase <= live_until, else the home
  // (AllocationIndex::compute_input_address).
  const Allocation* input_record(TensorId tensor, std::uint16_t tile, std::size_t phase) const;
  // The buffer an exchange phase sends `tensor` from on `tile`, as the
  // exchange lowering picks it; `same_phase` tells whether it is filled in
  // that phase (a relay).
  const Allocation* send_record(TensorId tensor, std::uint16_t tile, std::size_t phase, bool& same_phase) const;
  // The receive buffer of `phase` for `tensor` on `tile`.
  const Allocation* receive_record(TensorId tensor, std::uint16_t tile, std::size_t phase) const;

  // Whose data the bytes at `address` of `record` stand for at `phase`.
  Root root(const Allocation& record, std::uint32_t address, std::size_t phase) const;
  // The lowest-indexed record of `tile` live at `phase` that holds `address`:
  // with `homes_only` a `Home` or `HomeAlias` with a non-empty lifetime, else
  // any record; nullptr when there is none. Records of `excluded` are skipped.
  const Allocation* container(std::uint16_t tile, std::uint32_t address, std::size_t phase, bool homes_only,
                              std::optional<TensorId> excluded) const;

 private:
  Root root_at_depth(const Allocation& record, std::uint32_t address, std::size_t phase, int depth) const;

  const vrk_compiler::AllocationList& allocations_;
  vrk_compiler::AllocationIndex index_;
  // Per tile: allocation indices by address, and the largest size there.
  std::vector<std::vector<std::size_t>> by_address_;
  std::vector<std::uint32_t> largest_;
};

}  // namespace vrk_sim::interpreter
