// Moves a standalone attention plan into a running schedule: its buffers go
// to the memory the schedule leaves free from its current phase on, and its
// tensors are renumbered past the schedule's. The splice itself is
// append_child_schedule's.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "vrk_base/checked.hpp"
#include "vrk_base/fatal.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/free_region.hpp"

namespace vrk_compiler::attention {

namespace {

// A buffer to move: (tensor, tile, old address, size).
struct Region {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t old_address = 0;
  std::uint32_t size = 0;
};

// A size of 2^32 bytes or more cannot be stored in an allocation's 32-bit size, so it becomes a
// graph error.
CompileResult<std::uint32_t> checked_buffer_bytes(std::uint64_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return graph_error("attention buffer size overflow");
  return static_cast<std::uint32_t>(bytes);
}

// Four buffers per task and two per key/value pair; score buffers are not listed here, since the
// caller places them in their own arenas.
CompileResult<std::vector<Region>> task_and_block_regions(const FlashAttentionPlan& plan) {
  std::vector<Region> regions;
  regions.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  // Per row: query is p FP16 values, accumulator h FP32 values plus 8 bytes, weights k FP16 values
  // plus 8 bytes, output h FP16 values. With h = p = 64, k = 128, r = 32 these are 4096, 8448,
  // 8448 and 4096 bytes.
  const std::uint64_t h = plan.head_dimension, p = plan.padded_head_dimension, k = plan.key_block_columns;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    const std::uint64_t r = t.query_rows;
    auto query = checked_buffer_bytes(p * r * 2);
    auto accumulator = checked_buffer_bytes((h * 4 + 8) * r);
    auto weights = checked_buffer_bytes((k * 2 + 8) * r);
    auto output = checked_buffer_bytes(h * r * 2);
    // The first failed size is returned before any of this task's regions is pushed.
    for (const auto* size : {&query, &accumulator, &weights, &output}) VRK_TRY(*size);
    regions.push_back(Region{t.query, t.tile, t.query_address, *query});
    regions.push_back(Region{t.accumulator, t.tile, t.accumulator_address, *accumulator});
    regions.push_back(Region{t.weights, t.tile, t.weights_address, *weights});
    regions.push_back(Region{t.output, t.tile, t.output_address, *output});
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    regions.push_back(Region{kv.key_tensor, kv.tile, kv.key_address, kv.matrix_size});
    regions.push_back(Region{kv.value_tensor, kv.tile, kv.value_address, kv.matrix_size});
  }
  return regions;
}

}  // namespace

// Places the score buffers first, then the other buffers largest first, all in memory the parent
// leaves free, and writes the new addresses into the tasks, key/value placements and home
// allocations.
CompileResult<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                                std::span<const MemoryArena> arenas) {
  // Per-tile tables below are indexed by the plan's tiles.
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph_error("composed schedules have different tile counts");
  }
  if (arenas.empty()) return memory_error("attention relocation requires an SRAM arena");
  // The span from the lowest arena base to the highest limit, which bounds the occupancy taken
  // from the parent.
  std::uint32_t data_base = arenas[0].base, data_limit = arenas[0].limit;
  for (const MemoryArena& a : arenas) {
    data_base = std::min(data_base, a.base);
    data_limit = std::max(data_limit, a.limit);
  }
  const MemoryArena interleaved{kInterleavedBase, kInterleavedLimit};
  // Score buffers go to the interleaved window even where the arenas do not
  // cover it, so its occupancy counts as well as the arenas'.
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(parent, parent.phases.size(), kOpenLifetime,
      std::min(data_base, interleaved.base), std::max(data_limit, interleaved.limit));

  // The interleaved window is listed first; an arena equal to it is not listed twice.
  std::vector<MemoryArena> score_arenas{interleaved};
  for (const MemoryArena& a : arenas) {
    if (std::find(score_arenas.begin(), score_arenas.end(), a) == score_arenas.end()) score_arenas.push_back(a);
  }

  // Thousands of buffers, each looked up twice: hashed rather than ordered.
  std::unordered_map<std::size_t, std::uint32_t> relocated;
  // Five buffers per task and two per key/value pair, the number of entries inserted below.
  relocated.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& t : plan.tasks) {
    VRK_ASSERT_MSG(t.tile < occupied.size(), "attention tasks lie on the schedule's tiles");
    VRK_ASSIGN_OR_RETURN(auto size,
                         attention_scratch_bytes(t.query_rows, plan.key_block_columns, plan.padded_head_dimension));
    VRK_ASSIGN_OR_RETURN(auto address,
                         allocate_from_occupied_arenas(occupied[t.tile], size, score_arenas, 8, MemoryPlacement::Low));
    relocated[t.scores.value] = address;
  }

  VRK_ASSIGN_OR_RETURN(auto regions, task_and_block_regions(plan));
  // Largest first, so that the big key/value blocks find room before small
  // buffers fragment the arenas.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.size > b.size; });
  for (const Region& region : regions) {
    VRK_ASSERT_MSG(region.tile < occupied.size(), "attention buffers lie on the schedule's tiles");
    VRK_ASSIGN_OR_RETURN(auto address, allocate_from_occupied_arenas(occupied[region.tile], region.size, arenas, 8,
                                                                     MemoryPlacement::Low));
    relocated[region.tensor.value] = address;
  }

  // Every tensor looked up here was inserted above, as a score buffer or as a region.
  auto moved = [&](TensorId tensor) { return relocated.at(tensor.value); };
  for (AttentionTaskPlacement& t : plan.tasks) {
    t.query_address = moved(t.query);
    t.accumulator_address = moved(t.accumulator);
    t.scores_address = moved(t.scores);
    t.weights_address = moved(t.weights);
    t.output_address = moved(t.output);
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    kv.key_address = moved(kv.key_tensor);
    kv.value_address = moved(kv.value_tensor);
  }
  AllocationList& allocations = plan.schedule.allocations;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    // Only home allocations move; staging keeps its window address, and a home allocation of a
    // tensor not relocated keeps its address.
    if (!allocations[i].kind.is_home()) continue;
    auto it = relocated.find(allocations[i].tensor.value);
    if (it != relocated.end()) allocations.set_address(i, it->second);
  }
  // The bump figures of the standalone plan no longer apply.
  plan.schedule.peak_sram.clear();
  return {};
}

// Renumbers every tensor the plan names by adding `base`, in two passes: the first finds the
// largest number so the range is checked before anything changes.
CompileResult<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  std::size_t largest = 0;
  auto see = [&](TensorId t) { largest = std::max<std::size_t>(largest, t.value); };
  for (const AttentionTaskPlacement& t : plan.tasks) {
    for (TensorId id : {t.query, t.accumulator, t.scores, t.weights, t.output}) see(id);
  }
  for (const AttentionKeyValuePlacement& kv : plan.key_values) {
    see(kv.key_tensor);
    see(kv.value_tensor);
  }
  for (const Allocation& a : plan.schedule.allocations) {
    see(a.tensor);
    // A home alias's source is a tensor number too and is shifted below, so it counts toward the
    // largest.
    if (a.kind.is_home_alias()) see(a.kind.source());
  }
  for (const Phase& phase : plan.schedule.phases) {
    if (const ExchangePhase* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) see(transfer.tensor);
    } else {
      for (const KernelCommand& command : phase.compute()->commands) {
        see(command.output);
        for (TensorId input : command.inputs) see(input);
      }
    }
  }
  // Checked once for the largest, so that a failure changes nothing.
  const auto top = vrk_base::checked_add(largest, base);
  // With largest 120 and base 1000, 1120 must not exceed kLargestTensorNumber; every other number
  // is smaller, so no shift below can overflow.
  if (!top || *top > kLargestTensorNumber) return graph_error("attention tensor ID overflow");

  auto shift = [base](TensorId& t) { t = TensorId(t.value + base); };
  for (AttentionTaskPlacement& t : plan.tasks) {
    for (TensorId* id : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output}) shift(*id);
  }
  for (AttentionKeyValuePlacement& kv : plan.key_values) {
    shift(kv.key_tensor);
    shift(kv.value_tensor);
  }
  AllocationList& allocations = plan.schedule.allocations;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    allocations.update(i, [&](Allocation& a) {
      shift(a.tensor);
      // The alias's source moves by the same base, so the alias still names its renumbered source.
      if (a.kind.is_home_alias()) a.kind = AllocationKind::home_alias(TensorId(a.kind.source().value + base));
    });
  }
  // Transfers and command inputs and outputs are shifted like the placements, so each command
  // still names the same buffers.
  for (Phase& phase : plan.schedule.phases) {
    if (ExchangePhase* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) shift(transfer.tensor);
    } else {
      for (KernelCommand& command : phase.compute()->commands) {
        shift(command.output);
        for (TensorId& input : command.inputs) shift(input);
      }
    }
  }
  return {};
}

}  // namespace vrk_compiler::attention
