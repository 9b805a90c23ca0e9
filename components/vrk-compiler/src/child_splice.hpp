#pragma once

// The splice behind append_child_schedule, open to composers that change the
// child's allocations on their way into the parent: a layer's GEMM splices
// about a hundred thousand of them, and each pass over them on its own cost
// the planning thread as much as the splice.

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_compiler/error.hpp"
#include "vrk_compiler/schedule.hpp"

namespace vrk_compiler::detail {

// Makes `allocation` read as spliced behind `base` phases (whole-program
// data keeps its lifetime): nullptr, or why it cannot, with `allocation`
// then partly changed.
inline const char* shift_phases(Allocation& allocation, std::size_t base) {
  const bool whole_program = allocation.live_from == 0 && allocation.live_until == kOpenLifetime;
  if (!whole_program) {
    auto from = vrk_base::checked_add(allocation.live_from, base);
    if (!from) return "allocation phase overflow";
    allocation.live_from = *from;
  }
  if (allocation.live_until != kOpenLifetime) {
    auto until = vrk_base::checked_add(allocation.live_until, base);
    if (!until) return "allocation phase overflow";
    allocation.live_until = *until;
  }
  if (allocation.kind.is_exchange_staging()) {
    auto phase = vrk_base::checked_add(allocation.kind.phase(), base);
    if (!phase || *phase > AllocationKind::kLargestPhase) return "staging phase overflow";
    allocation.kind = AllocationKind::exchange_staging(*phase);
  }
  return nullptr;
}

// append_child_schedule, in which each allocation of the child passes
// through `before` (void(Allocation&)) before its phases shift and through
// `after` once they have, in the same pass: as if `before` had been applied
// to the child's list first and `after` to the spliced allocations in the
// parent after. A failure leaves the parent untouched.
template <class Before, class After>
CompileResult<void> splice_child_schedule(Schedule& parent, Schedule& child, Before&& before, After&& after) {
  VRK_ASSERT_MSG(&parent != &child, "a schedule cannot be appended to itself");
  if (parent.tile_count != child.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  const std::size_t base = parent.phases.size();

  // Nothing is changed until everything is known to shift: the operation
  // ids first, then the allocations as they are spliced, which leaves the
  // parent's list as it was on a failure. An allocation that cannot shift
  // is reported before an operation id.
  const bool ops_shift = std::ranges::all_of(child.phases, [&](const Phase& phase) {
    const ComputePhase* compute = phase.compute();
    return compute == nullptr || vrk_base::checked_add(compute->op.value, base).has_value();
  });
  if (!ops_shift) {
    for (Allocation a : child.allocations) {
      before(a);
      if (const char* failure = shift_phases(a, base)) return graph_error(failure);
    }
    return graph_error("operation ID overflow");
  }
  const char* failure = nullptr;
  const bool spliced = parent.allocations.append_changed(std::move(child.allocations), [&](Allocation& a) {
    before(a);
    failure = shift_phases(a, base);
    if (failure != nullptr) return false;
    after(a);
    return true;
  });
  if (!spliced) return graph_error(failure);
  for (Phase& phase : child.phases) {
    if (ComputePhase* compute = phase.compute()) compute->op = OpId(compute->op.value + base);
  }

  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  child.phases.clear();

  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [it, inserted] = parent.peak_sram.emplace(tile, bytes);
    if (!inserted && it->second < bytes) it->second = bytes;
  }
  return {};
}

}  // namespace vrk_compiler::detail
