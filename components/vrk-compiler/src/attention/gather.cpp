// The outputs of an appended attention gathered into A16 row shards: one
// shard per block of query rows with every head's columns, filled head by
// head in passes that fit the exchange window.
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command_names.hpp"
#include "tensors.hpp"
#include "vrk_base/checked.hpp"
#include "vrk_base/log.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/rowwise/row_shard.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace vrk_compiler::attention {

namespace {

// (batch, query_row_start, query_rows): one destination shard.
using GroupKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

struct OutputGroup {
  std::uint16_t destination_tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint32_t address = 0;
  std::uint32_t activation_bytes = 0;
  std::vector<const AttentionTaskPlacement*> tasks;  // by head
};

struct GatherPasses {
  std::uint16_t heads_per_pass = 0;
  std::size_t count = 0;
};

// How many heads one pass stages: every group's slice of a head must fit the
// exchange window beside the pass's other heads.
CompileResult<GatherPasses> gather_passes(const std::map<GroupKey, std::vector<const AttentionTaskPlacement*>>& groups,
                                          std::uint16_t head_dimension, std::size_t head_count) {
  std::uint64_t maximum_head_bytes = 0;
  for (const auto& [key, tasks] : groups) {
    maximum_head_bytes = std::max(maximum_head_bytes, std::uint64_t{head_dimension} * std::get<2>(key) * 2);
  }
  const std::uint64_t window = kExchangeWindowLimit - kExchangeWindowBase;
  const std::uint64_t fitting = std::min<std::uint64_t>(window / maximum_head_bytes, 0xFFFF);
  const std::uint64_t heads_per_pass = std::min<std::uint64_t>(fitting, head_count);
  if (heads_per_pass == 0) {
    return graph_error(fmt::format("one attention head row shard is {} bytes, larger than the exchange window",
                                   maximum_head_bytes));
  }
  return GatherPasses{static_cast<std::uint16_t>(heads_per_pass), (head_count + heads_per_pass - 1) / heads_per_pass};
}

// A task output's home whose lifetime the gather extended, with its end
// before.
struct HeldOutput {
  std::size_t allocation = 0;
  std::size_t live_until = 0;
};

// The gather reads a task's output in its pass: a local task in the compute
// phase, a remote one in the exchange phase. The outputs' homes end with the
// attention, so they are kept until the gather's last phase: the shards are
// then placed around them, and the allocation check sees them.
std::vector<HeldOutput> hold_task_outputs(Schedule& schedule, const std::vector<AttentionTaskPlacement>& tasks,
                                          std::size_t until) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> outputs;
  std::vector<TensorId> output_tensors;
  outputs.reserve(tasks.size());
  output_tensors.reserve(tasks.size());
  for (const AttentionTaskPlacement& t : tasks) {
    outputs.emplace_back(t.output.value, t.tile);
    output_tensors.push_back(t.output);
  }
  std::stable_sort(outputs.begin(), outputs.end());
  AllocationList& allocations = schedule.allocations;
  std::vector<HeldOutput> held;
  for (std::size_t i : allocations_of_tensors(schedule, output_tensors)) {
    const Allocation& a = allocations[i];
    if (!a.kind.is_home() || a.live_until >= until) continue;
    if (std::binary_search(outputs.begin(), outputs.end(), std::pair{a.tensor.value, a.tile})) {
      held.push_back(HeldOutput{i, a.live_until});
      allocations.set_lifetime(i, a.live_from, until);
    }
  }
  return held;
}

// Gives the held outputs their lifetimes back when the gather fails.
void release_task_outputs(Schedule& schedule, std::span<const HeldOutput> held) {
  for (const HeldOutput& h : held) {
    schedule.allocations.set_lifetime(h.allocation, schedule.allocations[h.allocation].live_from, h.live_until);
  }
}

// What an unpacking's key and metadata are made of: every layer gathers the
// same heads into shards of the same rows.
struct UnpackedHead {
  std::uint16_t head = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t head_dimension = 0;
  friend bool operator==(const UnpackedHead&, const UnpackedHead&) = default;
};

struct UnpackedHeadHash {
  std::size_t operator()(const UnpackedHead& h) const noexcept {
    return detail::hash_numbers({h.head, h.row_start, h.rows, h.head_dimension});
  }
};

detail::CommandNames unpack_names(const UnpackedHead& h) {
  return detail::CommandNames{
      .specialization = SpecializationKey{.operation = "attention_unpack_head_f16",
                                          .shape = {h.rows, h.head_dimension},
                                          .worker_count = kAttentionWorkerCount,
                                          .role = KeyText(fmt::format("head-{}-rows-{}", h.head, h.row_start)),
                                          .alignment = 8},
      .metadata = {{"label", "gather attention heads"},
                   {"head", fmt::format("{}", h.head)},
                   {"row_start", fmt::format("{}", h.row_start)},
                   {"rows", fmt::format("{}", h.rows)}},
  };
}

KernelCommand unpack_command(const OutputGroup& group, const AttentionTaskPlacement& task, TensorId output_alias,
                             std::uint16_t head_dimension) {
  const std::uint32_t first_column = std::uint32_t{task.head} * head_dimension;
  const detail::CommandNames& names = detail::CommandNameCache<UnpackedHead, UnpackedHeadHash>::instance().names(
      UnpackedHead{.head = task.head, .row_start = group.row_start, .rows = group.rows, .head_dimension = head_dimension},
      unpack_names);
  return KernelCommand{
      .tile = group.destination_tile,
      .output = output_alias,
      .inputs = {task.output, task.output},
      .arguments = {group.rows, first_column},
      .specialization = names.specialization,
      .metadata = CommandMetadata::borrowed(names.metadata),
  };
}

}  // namespace

CompileResult<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  const bool arenas_usable =
      !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& a) { return a.base % 8 == 0 && a.base < a.limit; });
  if (plan.tasks.empty() || !arenas_usable) {
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  }
  std::size_t head_count = 0;
  std::uint32_t query_sequence_length = 0;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    head_count = std::max<std::size_t>(head_count, std::size_t{t.head} + 1);
    query_sequence_length = std::max(query_sequence_length, std::uint32_t{t.query_row_start} + t.query_rows);
  }
  auto hidden = vrk_base::checked_mul<std::uint64_t>(head_count, plan.head_dimension);
  auto hidden_size = hidden ? vrk_base::narrow<std::uint16_t>(*hidden) : std::nullopt;
  if (!hidden_size) return graph_error("attention hidden size overflow");
  // The shards are A16, defined for whole 16-column panels only.
  if (*hidden_size % rowwise::kPanelColumns != 0) {
    return graph_error(fmt::format("attention output columns must be divisible by {}, not {}",
                                   rowwise::kPanelColumns, *hidden_size));
  }

  // An empty head slice would divide the window by zero and give empty shards.
  if (plan.head_dimension == 0 ||
      std::ranges::any_of(plan.tasks, [](const AttentionTaskPlacement& t) { return t.query_rows == 0; })) {
    return graph_error("attention output has an empty head row shard");
  }

  std::map<GroupKey, std::vector<const AttentionTaskPlacement*>> groups;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    groups[GroupKey{t.batch, t.query_row_start, t.query_rows}].push_back(&t);
  }
  VRK_ASSIGN_OR_RETURN(auto next, detail::next_tensor_after(schedule.allocations));
  std::size_t next_tensor = next;
  const std::size_t first_exchange_phase = schedule.phases.size();
  const std::size_t first_compute_phase = first_exchange_phase + 1;

  // Every group is checked before the schedule changes, so that a failing
  // check leaves it as it was.
  std::vector<OutputGroup> output_groups;
  output_groups.reserve(groups.size());
  for (auto& [key, tasks] : groups) {
    const auto [batch, query_row_start, rows] = key;
    const std::uint64_t row_start = std::uint64_t{batch} * query_sequence_length + query_row_start;
    if (row_start > std::numeric_limits<std::uint16_t>::max()) {
      return graph_error("attention output row index overflow");
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const AttentionTaskPlacement* a, const AttentionTaskPlacement* b) { return a->head < b->head; });
    bool complete = tasks.size() == head_count;
    for (std::size_t h = 0; complete && h < tasks.size(); ++h) complete = tasks[h]->head == h;
    if (!complete) return graph_error("attention output has incomplete head coverage");
    auto destination_tile = vrk_base::narrow<std::uint16_t>(output_groups.size());
    if (!destination_tile) return graph_error("attention destination tile overflow");
    if (*destination_tile >= schedule.tile_count) {
      return graph_error("attention output needs more row-shard destination tiles");
    }
    const std::uint64_t bytes = std::uint64_t{*hidden_size} * rows * 2;
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return graph_error("attention buffer size overflow");
    output_groups.push_back(OutputGroup{.destination_tile = *destination_tile,
                                        .row_start = static_cast<std::uint16_t>(row_start),
                                        .rows = rows,
                                        .activation_bytes = static_cast<std::uint32_t>(bytes),
                                        .tasks = std::move(tasks)});
  }

  // The passes depend on the row counts alone; the task outputs are held
  // before any shard is placed, and given back if a shard finds no room. A
  // failure here is reported after the shards' placement.
  auto passes = gather_passes(groups, plan.head_dimension, head_count);
  std::vector<HeldOutput> held;
  if (passes) held = hold_task_outputs(schedule, plan.tasks, first_exchange_phase + 2 * passes->count);

  // The occupancy from the first compute phase on is read once, after the
  // outputs are held; each placed shard joins its tile's list.
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  std::vector<OccupiedList> occupied =
      occupied_intervals_by_tile(schedule, first_compute_phase, kOpenLifetime, base, limit);
  std::vector<RowShardPlacement> shards;
  shards.reserve(output_groups.size());
  for (OutputGroup& group : output_groups) {
    auto address = allocate_from_occupied_arenas(occupied[group.destination_tile], group.activation_bytes, arenas, 8,
                                                 MemoryPlacement::Low, {}, group.destination_tile);
    if (!address) {
      release_task_outputs(schedule, held);
      return std::unexpected(address.error());
    }
    group.address = *address;
    const TensorId destination_tensor(next_tensor++);
    schedule.allocations.push_back(Allocation{destination_tensor, group.destination_tile, group.address,
                                              group.activation_bytes, first_compute_phase, kOpenLifetime,
                                              AllocationKind::home()});
    shards.push_back(RowShardPlacement{.tile = group.destination_tile,
                                       .row_start = group.row_start,
                                       .rows = group.rows,
                                       .columns = *hidden_size,
                                       .tensor = destination_tensor,
                                       .address = group.address});
  }
  if (!passes) return std::unexpected(passes.error());

  for (std::size_t first_head = 0; first_head < head_count; first_head += passes->heads_per_pass) {
    const std::size_t exchange_phase = schedule.phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    const std::size_t pass_heads = std::min<std::size_t>(head_count - first_head, passes->heads_per_pass);
    ExchangePhase exchange;
    ComputePhase compute{.op = OpId(compute_phase)};
    for (const OutputGroup& group : output_groups) {
      // Fits 32 bits: at most the exchange window's size per head.
      const std::uint32_t head_bytes = std::uint32_t{plan.head_dimension} * group.rows * 2;
      for (std::size_t position = first_head; position < first_head + pass_heads; ++position) {
        const AttentionTaskPlacement& task = *group.tasks[position];
        if (task.tile != group.destination_tile) {
          const auto staging_offset = static_cast<std::uint32_t>((task.head - first_head) * head_bytes);
          exchange.transfers.push_back(Transfer{task.tile, group.destination_tile, task.output, head_bytes});
          schedule.allocations.push_back(Allocation{task.output, group.destination_tile,
                                                    kExchangeWindowBase + staging_offset, head_bytes, exchange_phase,
                                                    compute_phase, AllocationKind::exchange_staging(exchange_phase)});
        }
        // An address-only record naming the whole shard as the output; it occupies no phase.
        const TensorId output_alias(next_tensor++);
        schedule.allocations.push_back(Allocation{output_alias, group.destination_tile, group.address,
                                                  group.activation_bytes, compute_phase, compute_phase,
                                                  AllocationKind::home()});
        compute.commands.push_back(unpack_command(group, task, output_alias, plan.head_dimension));
      }
    }
    // The lists stay until lowering: no room left from their growth.
    exchange.transfers.shrink_to_fit();
    compute.commands.shrink_to_fit();
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
  }
  VRK_DEBUG("vrk_compiler::attention", "gathered attention outputs into row shards", {"shards", shards.size()},
            {"heads_per_pass", passes->heads_per_pass}, {"passes", passes->count});
  return shards;
}

}  // namespace vrk_compiler::attention
