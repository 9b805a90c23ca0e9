// Tensor numbers and lifetimes of a planned GEMM on its way into a parent
// schedule.

#include <algorithm>

#include "gemm_plan.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/huge_pages.hpp"
#include "vrk_compiler/gemm_compose.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_compiler {

// The first pass finds the largest tensor number among the block lists, allocations (including
// alias sources), command inputs and outputs, and transfers. The second pass shifts the same
// fields. Because the overflow check sits between the passes, a failing call leaves the plan
// untouched.
CompileResult<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  // A zero base skips both passes.
  if (base == 0) return {};
  // The largest number overflows first: checking it keeps the plan whole.
  std::size_t largest = 0;
  auto see = [&largest](TensorId id) { largest = std::max<std::size_t>(largest, id.value); };
  for (const auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *list) see(block.tensor);
  }
  for (const Allocation& a : plan.schedule.allocations) {
    see(a.tensor);
    if (a.kind.is_home_alias()) see(a.kind.source());
  }
  for (const Phase& phase : plan.schedule.phases) {
    if (const ComputePhase* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) {
        see(command.output);
        for (TensorId input : command.inputs) see(input);
      }
    } else if (const ExchangePhase* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) see(transfer.tensor);
    }
  }
  const auto top = vrk_base::checked_add(largest, base);
  // For example, a largest number of 49 with base 100 gives 149, which must not exceed
  // kLargestTensorNumber.
  if (!top || *top > kLargestTensorNumber) return graph_error("GEMM tensor ID overflow");

  auto shift = [base](TensorId& id) { id = TensorId(id.value + base); };
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *list) shift(block.tensor);
  }
  plan.schedule.allocations.update_each([&](Allocation& a) {
    shift(a.tensor);
    // The alias source is stored inside the kind, so the kind is rebuilt around the shifted
    // source.
    if (a.kind.is_home_alias()) a.kind = AllocationKind::home_alias(TensorId(a.kind.source().value + base));
  });
  for (Phase& phase : plan.schedule.phases) {
    if (ComputePhase* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) {
        shift(command.output);
        for (TensorId& input : command.inputs) shift(input);
      }
    } else if (ExchangePhase* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) shift(transfer.tensor);
    }
  }
  return {};
}

BlockedGemmPlan detail::copy_gemm_plan(const BlockedGemmPlan& kept, std::size_t first_tensor,
                                       std::uint16_t rotation, AllocationList buffer) {
  const std::uint32_t n = kept.schedule.tile_count;
  // With zero tiles, the modulo would divide by zero, so tiles are then left as they are. A
  // rotation of 0 is the identity anyway.
  const bool rotates = rotation != 0 && n != 0;
  // Tile t moves to (t + rotation) mod n. For example, with 4 tiles and rotation 3, tile 2 becomes
  // tile 1.
  const auto tile = [n, rotation, rotates](std::uint16_t t) {
    return rotates ? static_cast<std::uint16_t>((std::uint32_t{t} + rotation) % n) : t;
  };
  // No overflow check is made here; the header contract leaves it to the caller.
  const auto tensor = [first_tensor](TensorId id) { return TensorId(id.value + first_tensor); };
  const auto blocks = [&](const std::vector<BlockPlacement>& from) {
    std::vector<BlockPlacement> to(from);
    for (BlockPlacement& block : to) {
      block.tensor = tensor(block.tensor);
      block.tile = tile(block.tile);
    }
    return to;
  };

  BlockedGemmPlan plan{.left = blocks(kept.left), .right = blocks(kept.right), .output = blocks(kept.output)};
  plan.schedule.tile_count = kept.schedule.tile_count;
  // Peak entries are rekeyed by their rotated tile. Rotation is a permutation of 0..n-1, so no two
  // entries collide.
  for (const auto& [t, bytes] : kept.schedule.peak_sram) plan.schedule.peak_sram.emplace(tile(t), bytes);

  // Each phase fills only its own part of the copy, so the phases are copied
  // side by side with the same result. Their commands stay in the parent
  // until lowering and take fresh memory, which the workers fault in. The
  // allocations are spliced into the parent and dropped: one thread copies
  // them meanwhile into the buffer that the previous copy left, whose pages
  // are already there.
  const auto copy_phase = [&](const Phase& phase) -> Phase {
    // A phase that is not a compute phase is treated as an exchange phase.
    if (const ComputePhase* compute = phase.compute()) {
      ComputePhase copy{compute->op, {}};
      vrk_base::reserve_with_huge_pages(copy.commands, compute->commands.size());
      for (const KernelCommand& command : compute->commands) {
        KernelCommand& c = copy.commands.emplace_back(command);
        c.tile = tile(c.tile);
        c.output = tensor(c.output);
        for (TensorId& input : c.inputs) input = tensor(input);
      }
      return copy;
    }
    ExchangePhase copy;
    const std::vector<Transfer>& transfers = phase.exchange()->transfers;
    vrk_base::reserve_with_huge_pages(copy.transfers, transfers.size());
    for (Transfer transfer : transfers) {
      transfer.source_tile = tile(transfer.source_tile);
      transfer.destination_tile = tile(transfer.destination_tile);
      transfer.tensor = tensor(transfer.tensor);
      copy.transfers.push_back(transfer);
    }
    return copy;
  };
  AllocationList& allocations = plan.schedule.allocations;
  // Moving in `buffer` and then clearing it keeps its capacity and drops its old contents.
  allocations = std::move(buffer);
  allocations.clear();
  std::vector<Phase>& phases = plan.schedule.phases;
  // The phases are sized before the parallel work, so each worker writes only its own slot and no
  // vector grows concurrently.
  phases.resize(kept.schedule.phases.size());
  // The two tasks write disjoint members: the allocations and the phase slots.
  vrk_parallel::invoke(
      [&] {
        allocations.reserve(kept.schedule.allocations.size());
        for (Allocation a : kept.schedule.allocations) {
          a.tensor = tensor(a.tensor);
          a.tile = tile(a.tile);
          if (a.kind.is_home_alias()) a.kind = AllocationKind::home_alias(tensor(a.kind.source()));
          allocations.push_back(a);
        }
      },
      [&] {
        vrk_parallel::for_each(0, phases.size(),
                               [&](std::size_t p) { phases[p] = copy_phase(kept.schedule.phases[p]); });
      });
  return plan;
}

// completion_ is the phase count, which prepare gives left blocks as live_until. The two indexes
// hold the left and output tensor numbers.
detail::AppendedGemmLifetimes::AppendedGemmLifetimes(const BlockedGemmPlan& plan)
    : completion_(plan.schedule.phases.size()),
      left_(plan.left.size(), [&](std::size_t i) { return plan.left[i].tensor; }),
      output_(plan.output.size(), [&](std::size_t i) { return plan.output[i].tensor; }) {}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const detail::AppendedGemmLifetimes lifetimes(plan);
  plan.schedule.allocations.update_each([&](Allocation& a) { lifetimes.prepare(a); });
}

// Only allocations from `first` onwards are visited. live_from is replaced while live_until is
// passed through unchanged.
void set_appended_gemm_left_start(AllocationList& allocations, std::size_t first,
                                  const std::unordered_set<TensorId>& left_tensors, std::size_t live_from) {
  for (std::size_t i = first; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.kind.is_home() && left_tensors.contains(a.tensor)) allocations.set_lifetime(i, live_from, a.live_until);
  }
}

}  // namespace vrk_compiler
