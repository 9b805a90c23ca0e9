// Affine LayerNorm over row shards, plain or fused with a residual add: the
// parameter rows are placed once and staged to the other tiles, then one
// command per shard normalises it into a new shard.

#include "vrk_compiler/rowwise/layer_norm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/schedule_index.hpp"

namespace vrk_compiler::rowwise {

namespace {

constexpr const char* kIncompatible = "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
constexpr const char* kUnmatchedResidual = "fused residual LayerNorm requires matching colocated row shards";
// The kernel reads epsilon as a fixed-point word with 30 fraction bits in
// its low 20 bits.
constexpr std::uint32_t kEpsilonWordLimit = 0x100000;

// epsilon x 2^30 in single precision (exact: a power-of-two scale), rounded
// half away from zero and saturated to 32 bits (negative and NaN give 0).
std::uint32_t epsilon_q30(float epsilon) {
  const float rounded = std::round(epsilon * 1073741824.0F);
  if (std::isnan(rounded) || rounded <= 0.0F) return 0;
  if (rounded >= 4294967296.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// The names of one form's commands.
struct CommandForm {
  std::string_view operation;
  std::string_view role;
  std::string_view label;
};
constexpr CommandForm kPlainForm{"layer_norm_affine_f16", "normalize", "affine LayerNorm"};
// The fused kernel adds input 1 into input 0 in place, leaves the sum there
// and normalises it: the SigLIP residual stream carries on from input 0.
constexpr CommandForm kFusedForm{"add_layer_norm_affine_f16", "add-and-normalize",
                                 "fused residual add and LayerNorm"};

bool same_shard_shape(const RowShardPlacement& a, const RowShardPlacement& b) {
  return a.tile == b.tile && a.row_start == b.row_start && a.rows == b.rows && a.columns == b.columns;
}

}  // namespace

bool layer_norm_epsilon_fits(float epsilon) {
  const std::uint32_t word = epsilon_q30(epsilon);
  return std::isfinite(epsilon) && word != 0 && word < kEpsilonWordLimit;
}

CompileResult<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, AppendAffineLayerNormConfig config,
    const MemoryPolicy& memory) {
  return append_affine_layer_norm_f16_impl(schedule, input, std::nullopt, config, memory);
}

CompileResult<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    AppendAffineLayerNormConfig config, const MemoryPolicy& memory) {
  const bool matched =
      !residual.empty() && right.size() == residual.size() &&
      std::ranges::all_of(residual, [&](const RowShardPlacement& shard) {
        return std::ranges::any_of(right, [&](const RowShardPlacement& r) { return same_shard_shape(shard, r); });
      });
  if (!matched) return graph_error(kUnmatchedResidual);
  return append_affine_layer_norm_f16_impl(schedule, residual, right, config, memory);
}

CompileResult<AppendedAffineLayerNorm> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> residual_right, AppendAffineLayerNormConfig config,
    const MemoryPolicy& memory) {
  VRK_TRY(memory.validate());
  const float epsilon = std::bit_cast<float>(config.epsilon_bits);
  const std::uint32_t epsilon_word = epsilon_q30(epsilon);
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  const bool shards_fit = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.columns == columns && shard.tile < schedule.tile_count && shard.address % 8 == 0;
  });
  if (input.empty() || columns == 0 || columns % kPanelColumns != 0 || !shards_fit || config.data_base % 8 != 0 ||
      config.data_base >= config.data_limit || !layer_norm_epsilon_fits(epsilon)) {
    return graph_error(kIncompatible);
  }

  detail::TensorCounter tensors(schedule);
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  // The parameter rows go to the input tile that holds the least resident
  // data (the bytes in the resident arenas live before the compute phase);
  // ties go to the lower tile, then to the earlier shard.
  const std::vector<std::uint64_t> pressure = bytes_in_arenas_live_before(schedule, memory.resident, compute_phase);
  const RowShardPlacement& owner = *std::ranges::min_element(input, [&](const auto& a, const auto& b) {
    return std::pair(pressure[a.tile], a.tile) < std::pair(pressure[b.tile], b.tile);
  });
  const std::uint16_t owner_tile = owner.tile;
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = affine_row_bytes * 2;
  // Both staged rows start at the window's base; past 8192 columns they would
  // run beyond its end.
  const bool staged = std::ranges::any_of(input, [&](const auto& shard) { return shard.tile != owner_tile; });
  if (staged && affine_bytes > kExchangeWindowLimit - kExchangeWindowBase) {
    return graph_error(fmt::format("LayerNorm parameter rows of {} columns exceed the exchange window", columns));
  }
  // The weight row, then the bias row, in one block.
  TensorId rows[2];
  for (TensorId& row : rows) {
    VRK_ASSIGN_OR_RETURN(row, tensors.take());
  }
  VRK_ASSIGN_OR_RETURN(const std::uint32_t affine_address,
                       find_free_region_in_arenas(schedule, owner_tile, affine_bytes, 0, kOpenLifetime,
                                                  memory.resident, 8, MemoryPlacement::High,
                                                  fmt::format("LayerNorm parameters (tensors {} and {})",
                                                              rows[0].value, rows[1].value)));

  AppendedAffineLayerNorm result;
  for (std::uint16_t row = 0; row < 2; ++row) {
    const TensorId tensor = rows[row];
    const std::uint32_t address = affine_address + row * affine_row_bytes;
    result.affine.push_back(RowShardPlacement{owner_tile, row, 1, columns, tensor, address});
    schedule.allocations.push_back(
        Allocation{tensor, owner_tile, address, affine_row_bytes, 0, kOpenLifetime, AllocationKind::home()});
  }
  const TensorId scale = result.affine[0].tensor;

  const auto [transient_base, transient_limit] = detail::arena_bounds(memory.transient);
  std::vector<OccupiedList> occupied = occupied_intervals_by_tile(schedule, compute_phase, kOpenLifetime, transient_base, transient_limit);

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  for (const RowShardPlacement& shard : input) {
    const RowShardPlacement* right = nullptr;
    if (residual_right) {
      auto match = std::ranges::find_if(*residual_right, [&](const auto& r) { return same_shard_shape(shard, r); });
      if (match == residual_right->end()) return graph_error(kUnmatchedResidual);
      right = &*match;
    }
    VRK_ASSIGN_OR_RETURN(const std::uint32_t activation_bytes, detail::fp16_bytes(shard.rows, shard.columns));
    VRK_ASSIGN_OR_RETURN(const TensorId output, tensors.take());
    VRK_ASSIGN_OR_RETURN(const std::uint32_t output_address,
                         allocate_from_occupied_arenas(occupied[shard.tile], activation_bytes, memory.transient, 8,
                                                       MemoryPlacement::Low, fmt::format("tensor {}", output.value),
                                                       shard.tile));
    if (shard.tile != owner_tile) {
      // Every remote shard gets its own pair of sends and staging buffers at
      // the window's base. Row-sharded tensors hold one shard per tile; two
      // shards on one tile would give duplicate sends, which lowering rejects.
      for (std::uint32_t row = 0; row < 2; ++row) {
        const TensorId parameter = result.affine[row].tensor;
        transfers.push_back(Transfer{owner_tile, shard.tile, parameter, affine_row_bytes});
        schedule.allocations.push_back(Allocation{parameter, shard.tile, kExchangeWindowBase + row * affine_row_bytes,
                                                  affine_row_bytes, exchange_phase, compute_phase,
                                                  AllocationKind::exchange_staging(exchange_phase)});
      }
    }
    result.output.push_back(RowShardPlacement{shard.tile, shard.row_start, shard.rows, columns, output, output_address});
    schedule.allocations.push_back(Allocation{output, shard.tile, output_address, activation_bytes, compute_phase,
                                              kOpenLifetime, AllocationKind::home()});

    // The kernel finds the bias row right behind the scale row, at its home
    // or in the staged copy.
    const CommandForm& form = right ? kFusedForm : kPlainForm;
    KernelCommand command{
        .tile = shard.tile,
        .output = output,
        .inputs = right ? CommandInputs{shard.tensor, right->tensor, scale} : CommandInputs{shard.tensor, scale},
        .arguments = {shard.rows, columns, epsilon_word},
        .specialization = SpecializationKey{.operation = KeyText::constant(form.operation),
                                            .shape = {shard.rows, columns},
                                            .worker_count = detail::kWorkerCount,
                                            .role = KeyText::constant(form.role),
                                            .alignment = 8},
        .metadata = {{"label", std::string(form.label)},
                     {"row_start", detail::decimal(shard.row_start)},
                     {"rows", detail::decimal(shard.rows)},
                     {"columns", detail::decimal(columns)}},
    };
    commands.push_back(std::move(command));
  }

  detail::append_exchange_and_compute(schedule, std::move(transfers), std::move(commands));
  return result;
}

}  // namespace vrk_compiler::rowwise
