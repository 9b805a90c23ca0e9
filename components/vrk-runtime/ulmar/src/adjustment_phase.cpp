// The bias-and-position add of the patch product: one bias block per GEMM
// output block, placed next to it, and one compute phase that adds them in
// place. Also where the re-sharded product may start afterwards.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ulmar/fatal.hpp"
#include "ulmar/patch_embedding.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/schedule.hpp"

namespace ulmar {
namespace {

using vrk_compiler::Allocation;
using vrk_compiler::AllocationKind;
using vrk_compiler::BlockPlacement;
using vrk_compiler::KernelCommand;
using vrk_compiler::TensorId;

// The add kernel splits its 32-bit words over this many workers.
constexpr std::uint32_t kAddWorkers = 6;

// Builds one "add_f16" command on the output block's tile. The output tensor is both the output
// and the first input, so the bias is added in place. The arguments are the word count, the words
// per worker and the remainder. For example, a 16 x 64 block is 2048 bytes, which is 512 words: 85
// words for each of the 6 workers, with 2 left over.
KernelCommand add_command(const BlockPlacement& output, const BlockPlacement& bias, std::uint32_t bytes) {
  const std::uint32_t units = bytes / 4;  // 32-bit words
  KernelCommand command;
  command.tile = output.tile;
  command.output = output.tensor;
  command.inputs = {output.tensor, bias.tensor};
  command.arguments = {units, units / kAddWorkers, units % kAddWorkers};
  command.specialization = vrk_compiler::SpecializationKey{.operation = "add_f16",
                                                           .shape = {output.rows, output.columns},
                                                           .worker_count = kAddWorkers,
                                                           .role = "patch-position-bias",
                                                           .alignment = 4};
  command.metadata = {{"label", "patch bias and learned position"},
                      {"row_start", std::to_string(output.row_start)},
                      {"column_start", std::to_string(output.column_start)}};
  return command;
}

}  // namespace

vrk_runtime::Result<std::vector<BlockPlacement>> append_adjustment_phase(vrk_compiler::Schedule& schedule,
                                                                         std::span<const BlockPlacement> output) {
  // New tensor identifiers start after the largest identifier among the schedule's allocations, so
  // no bias block reuses one of them.
  std::size_t maximum_tensor = 0;
  for (const Allocation& allocation : schedule.allocations)
    maximum_tensor = std::max<std::size_t>(maximum_tensor, allocation.tensor.value);
  // The add phase will sit at this index once it is appended, so the search and each bias lifetime
  // cover phases 0 up to it.
  const std::size_t phase = schedule.phases.size();
  // Lowest-first placement, aligned to 8, inside 0x88000..the tile-memory limit.
  const vrk_compiler::MemoryConstraint window{kPatchDataBase, kPatchDataLimit, 8, vrk_compiler::MemoryPlacement::Low};

  std::vector<BlockPlacement> biases;
  biases.reserve(output.size());
  // The phase's op identifier equals its own index in schedule.phases.
  vrk_compiler::ComputePhase add{.op = vrk_compiler::OpId(phase)};
  add.commands.reserve(output.size());
  for (std::size_t index = 0; index < output.size(); ++index) {
    const BlockPlacement& block = output[index];
    // Each block gets the identifier largest + 1 + index. For example, with a largest identifier
    // of 41 and three blocks, the bias blocks are 42, 43 and 44.
    VRK_ASSIGN_OR_RETURN(const std::size_t first_tensor,
                         overflow_or_error(vrk_base::checked_add<std::size_t>(maximum_tensor, 1), "bias tensor"));
    VRK_ASSIGN_OR_RETURN(const std::size_t tensor_value,
                         overflow_or_error(vrk_base::checked_add(first_tensor, index), "bias tensor"));
    const TensorId tensor(tensor_value);
    // rows x columns of two uint16 values always fits in 32 bits; only the doubling to binary16
    // bytes can overflow.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t bytes, overflow_or_error(vrk_base::checked_mul<std::uint32_t>(
                                                                          std::uint32_t{block.rows} * block.columns, 2),
                                                                      "bias block bytes"));
    // A failed search returns its error at once. Allocations already pushed for earlier blocks
    // stay, but the add phase is not appended.
    VRK_ASSIGN_OR_RETURN(const std::uint32_t address,
                         vrk_compiler::find_free_region(schedule, block.tile, bytes, 0, phase, window));
    // The copy keeps the tile, shape and row and column starts of its output block; only the
    // tensor and address differ.
    BlockPlacement bias = block;
    bias.tensor = tensor;
    bias.address = address;
    biases.push_back(bias);
    // At once, so that the next block on the same tile sees this one.
    schedule.allocations.push_back(Allocation{tensor, block.tile, address, bytes, 0, phase, AllocationKind::home()});
    add.commands.push_back(add_command(block, bias, bytes));
  }
  // The phase is appended only after every bias block has a home, so its commands reference
  // allocations that all exist.
  schedule.phases.emplace_back(std::move(add));
  return biases;
}

std::expected<std::uint32_t, vrk_base::Error> transition_base(const vrk_compiler::Schedule& schedule) {
  std::uint32_t highest_end = kPatchDataBase;
  bool found = false;
  for (const Allocation& allocation : schedule.allocations) {
    // Only home allocations at or above 0x88000 count; lower ones and other kinds are ignored.
    if (!allocation.kind.is_home() || allocation.address < kPatchDataBase) continue;
    VRK_ASSIGN_OR_RETURN(
        const std::uint32_t end,
        overflow_or_error(vrk_base::checked_add(allocation.address, allocation.size), "home allocation end"));
    highest_end = found ? std::max(highest_end, end) : end;
    found = true;
  }
  // With no such home, the base stays 0x88000 unrounded.
  if (!found) return kPatchDataBase;
  // Rounds up to a multiple of 32. For example, a highest end of 0x88013 becomes 0x88032 & ~31 =
  // 0x88020. The addition is checked so that an end near 2^32 fails instead of wrapping.
  VRK_ASSIGN_OR_RETURN(const std::uint32_t rounded,
                       overflow_or_error(vrk_base::checked_add<std::uint32_t>(highest_end, 31), "transition base"));
  return rounded & ~std::uint32_t{31};
}

}  // namespace ulmar
