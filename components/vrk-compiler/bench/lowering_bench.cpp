// Lowering a schedule into per-tile programs at encoder size: one full-size
// encoder layer (729 rows, hidden 1152, 16 heads, MLP 4352, 8-bit weights) on
// 1472 tiles as the GEMM, row-sharded and attention planners build it, and
// single exchange phases of growing conflict graphs to show that the cost
// stays linear in the graph's size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <type_traits>

#include "vrk_base/log.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/allocation_index.hpp"
#include "vrk_compiler/attention/compose.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/rowwise/gather.hpp"
#include "vrk_compiler/rowwise/gelu.hpp"
#include "vrk_compiler/rowwise/layer_norm.hpp"
#include "vrk_compiler/rowwise/lifetimes.hpp"
#include "vrk_compiler/rowwise/reblock.hpp"
#include "vrk_compiler/rowwise/residual_add.hpp"
#include "vrk_compiler/exchange_lowering.hpp"
#include "vrk_compiler/tile_program.hpp"
#include "vrk_exchange/topology.hpp"

namespace {

using namespace vrk_compiler;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kRows = 729;
constexpr std::uint16_t kHidden = 1152;
constexpr std::uint16_t kHeads = 16;
constexpr std::uint16_t kMlp = 4352;  // 4304 padded to a multiple of 64
const GemmDataType kWeights = GemmDataType::F16F8Weights(0);

const vrk_exchange::Topology& k710() {
  static const vrk_exchange::Topology topology = vrk_exchange::Topology::k710();
  return topology;
}

void quiet_logs() {
  static const bool installed = vrk_base::log::install(vrk_base::log::Config{vrk_base::log::Filter(std::nullopt)});
  (void)installed;
}

void exit_on_error(const CompileError& error, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  std::exit(1);
}

template <class T>
T value_or_exit(CompileResult<T> result, const char* what) {
  if (!result) exit_on_error(result.error(), what);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

MemoryPolicy policy() {
  using R = Vrk21MemoryRegion;
  const R resident[] = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  const R transient[] = {R::OrdinaryLow, R::Interleaved, R::OrdinaryHigh};
  return value_or_exit(MemoryPolicy::vrk21(0x6C000, 0xE8000, resident, transient), "memory policy");
}

std::size_t next_tensor(const Schedule& s) {
  std::size_t next = 1;
  for (const Allocation& a : s.allocations) next = std::max(next, a.tensor.value + 1);
  return next;
}

// The layer's input, as the previous layer leaves it: shard i on tile i, an
// open home in free transient memory.
std::vector<rowwise::RowShardPlacement> input_shards(Schedule& s, const MemoryPolicy& memory,
                                                     std::uint16_t row_block) {
  const BalancedRowSplit split = BalancedRowSplit::of(kRows, row_block);
  std::vector<rowwise::RowShardPlacement> out;
  for (std::uint16_t i = 0; i < split.shard_count; ++i) {
    const TensorId tensor(next_tensor(s));
    const std::uint16_t rows = split.shard_rows(i);
    const std::uint32_t size = 2u * rows * kHidden;
    const std::uint32_t address = value_or_exit(
        find_free_region_in_arenas(s, i, size, 0, kOpenLifetime, memory.transient, 8, MemoryPlacement::Low),
        "input");
    s.allocations.push_back(Allocation{tensor, i, address, size, 0, kOpenLifetime, AllocationKind::home()});
    out.push_back(rowwise::RowShardPlacement{i, split.shard_start(i), rows, kHidden, tensor, address});
  }
  return out;
}

template <class... Lists>
void end_lifetimes(Schedule& s, const Lists&... lists) {
  value_or_exit(rowwise::end_tensor_lifetimes(s, rowwise::tensors_of(lists...)), "end lifetimes");
}

BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns) {
  const auto row_block = choose_gemm_row_block_for_shape(kRows, inner, 64, columns, 64, kTiles, kWeights);
  return BlockedGemmConfig{.rows = kRows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block.value_or(0),
                           .tile_count = kTiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = kWeights,
                           .retain_profile_metadata = true};
}

// Weight scales and the bias after a GEMM appended from phase `first` on.
void finish_linear(Schedule& s, const MemoryPolicy& memory, std::size_t first, const AppendedBlockedGemm& gemm) {
  const std::vector<std::int8_t> scales(gemm.right.size(), -2);
  value_or_exit(set_f8_weight_block_scales_in_phases(s, first, s.phases.size(), gemm.right, scales), "scales");
  value_or_exit(append_bias_f16_c16_in_arenas(s, gemm.output, memory.resident), "bias");
}

AppendedBlockedGemm linear(Schedule& s, const MemoryPolicy& memory,
                           std::span<const rowwise::RowShardPlacement> input, std::uint16_t columns) {
  const std::size_t first = s.phases.size();
  AppendedBlockedGemm gemm = value_or_exit(
      append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, input, gemm_config(input[0].columns, columns),
                                                                memory),
      "linear");
  finish_linear(s, memory, first, gemm);
  return gemm;
}

std::vector<rowwise::RowShardPlacement> gather(Schedule& s, const AppendedBlockedGemm& gemm, std::uint16_t columns) {
  return value_or_exit(rowwise::append_c16_to_a16_row_shards(
                           s, gemm.output, {.columns = columns, .data_base = 0x88000, .data_limit = 0xE8000}),
                       "gather");
}

rowwise::AppendedAffineLayerNorm resident_affine(Schedule& s, std::size_t start,
                                                 rowwise::AppendedAffineLayerNorm norm) {
  value_or_exit(rowwise::make_tensors_resident_since(s, start, rowwise::tensors_of(norm.affine)), "resident");
  return norm;
}

// One full-size pre-norm encoder layer as the planners build it: LayerNorm,
// the Q, K and V projections gathered into row shards, attention and its
// gather, the output projection, the residual add fused into the second
// LayerNorm, the MLP (GeLU between its two products) reblocked into row
// shards and the second residual add. Only the layer's input is made here.
Schedule encoder_layer() {
  const MemoryPolicy memory = policy();
  const rowwise::AppendAffineLayerNormConfig norm{
      .data_base = 0x6C000, .data_limit = 0xE8000, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6F)};
  Schedule s{.tile_count = kTiles};
  // Shaped like the output projection's row shards, which the fused add meets tile by tile.
  const std::uint16_t row_block = gemm_config(kHidden, kHidden).row_block_dimension;
  const auto x = input_shards(s, memory, row_block);

  std::size_t start = s.allocations.size();
  const auto ln1 =
      resident_affine(s, start, value_or_exit(rowwise::append_affine_layer_norm_f16_with_memory_policy(
                                                  s, x, norm, memory),
                                              "LayerNorm 1"));
  std::vector<std::vector<rowwise::RowShardPlacement>> qkv;
  for (int projection = 0; projection < 3; ++projection) {
    const AppendedBlockedGemm gemm = linear(s, memory, ln1.output, kHidden);
    qkv.push_back(gather(s, gemm, kHidden));
    end_lifetimes(s, gemm.output);
  }
  end_lifetimes(s, ln1.output);
  const attention::FlashAttentionConfig config{.batch_size = 1,
                                               .sequence_length = kRows,
                                               .hidden_size = kHidden,
                                               .attention_heads = kHeads,
                                               .tile_count = kTiles,
                                               .data_base = 0x88000,
                                               .data_limit = 0xE8000};
  const attention::FlashAttentionPlan plan = value_or_exit(
      attention::append_flash_attention_from_a16_qkv_in_arenas(s, qkv[0], qkv[1], qkv[2], config, memory.transient),
      "attention");
  end_lifetimes(s, qkv);
  const auto attended = value_or_exit(
      attention::append_flash_attention_to_a16_row_shards_in_arenas(s, plan, memory.transient), "attention gather");

  const AppendedBlockedGemm projection = linear(s, memory, attended, kHidden);
  end_lifetimes(s, attended);
  const auto projected = gather(s, projection, kHidden);
  end_lifetimes(s, projection.output);
  start = s.allocations.size();
  const auto ln2 = resident_affine(
      s, start,
      value_or_exit(rowwise::append_add_affine_layer_norm_f16_with_memory_policy(s, x, projected, norm, memory),
                    "LayerNorm 2"));
  end_lifetimes(s, projected);

  const AppendedBlockedGemm up = linear(s, memory, ln2.output, kMlp);
  end_lifetimes(s, ln2.output);
  const auto gelu =
      value_or_exit(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, up.output, memory.transient), "GeLU");
  end_lifetimes(s, up.output);
  const std::size_t first = s.phases.size();
  const AppendedBlockedGemm down = value_or_exit(
      append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(s, gelu, gemm_config(kMlp, kHidden), memory),
      "MLP down");
  finish_linear(s, memory, first, down);
  end_lifetimes(s, gelu);
  const auto mlp = value_or_exit(
      rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, down.output, kHidden, row_block, memory.transient),
      "reblock");
  end_lifetimes(s, down.output);
  value_or_exit(rowwise::append_add_f16_row_shards_in_place(s, x, mlp), "residual add");
  end_lifetimes(s, mlp);
  value_or_exit(s.validate_allocations(), "allocation check");
  return s;
}

// Pairs of groups that share a tile: the size of the conflict graph.
std::size_t conflict_pairs(const ExchangePhase& phase) {
  std::vector<std::size_t> per_tile(kTiles, 0);
  std::map<std::tuple<std::uint16_t, std::size_t, std::uint32_t>, std::set<std::uint16_t>> groups;
  for (const Transfer& t : phase.transfers) {
    groups[{t.source_tile, t.tensor.value, t.bytes}].insert(t.destination_tile);
  }
  for (const auto& [key, destinations] : groups) {
    ++per_tile[std::get<0>(key)];
    for (std::uint16_t d : destinations) ++per_tile[d];
  }
  std::size_t pairs = 0;
  for (std::size_t n : per_tile) pairs += n * (n - (n > 0 ? 1 : 0)) / 2;
  return pairs;
}

void layer_counters(benchmark::State& state, const Schedule& s) {
  std::size_t exchanges = 0, transfers = 0, largest = 0, pairs = 0, commands = 0, metadata = 0;
  for (const Phase& phase : s.phases) {
    if (const ComputePhase* compute = phase.compute()) {
      commands += compute->commands.size();
      for (const KernelCommand& c : compute->commands) metadata += c.metadata.size();
    }
    if (const ExchangePhase* exchange = phase.exchange(); exchange && !exchange->transfers.empty()) {
      ++exchanges;
      transfers += exchange->transfers.size();
      largest = std::max(largest, exchange->transfers.size());
      pairs += conflict_pairs(*exchange);
    }
  }
  state.counters["phases"] = static_cast<double>(s.phases.size());
  state.counters["exchange_phases"] = static_cast<double>(exchanges);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["largest_phase"] = static_cast<double>(largest);
  state.counters["conflict_pairs"] = static_cast<double>(pairs);
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["metadata_entries"] = static_cast<double>(metadata);
}

// Arg 1 keeps the commands' profile metadata (a profiled build), arg 0
// discards it as the executable does when profiles are off.
void BM_LowerEncoderLayer(benchmark::State& state) {
  quiet_logs();
  Schedule layer = encoder_layer();
  if (state.range(0) == 0) layer.discard_profile_metadata(0, layer.phases.size());
  for (auto _ : state) {
    auto programs = layer.lower_tile_programs(k710());
    if (!programs) state.SkipWithError(programs.error().message().c_str());
    benchmark::DoNotOptimize(programs);
    // Freeing the programs is the caller's business, after packaging.
    state.PauseTiming();
    programs = {};
    state.ResumeTiming();
  }
  layer_counters(state, layer);
}
BENCHMARK(BM_LowerEncoderLayer)->ArgName("profile_metadata")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The exchange part alone.
void BM_LowerEncoderLayerExchanges(benchmark::State& state) {
  quiet_logs();
  const Schedule layer = encoder_layer();
  const AllocationIndex index(layer.allocations);
  for (auto _ : state) {
    auto lowered = layer.lower_exchanges_with_index(k710(), index);
    if (!lowered) state.SkipWithError(lowered.error().message().c_str());
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerEncoderLayerExchanges)->Unit(benchmark::kMillisecond);

// One exchange phase of `groups` groups: each source tile sends a distinct
// tensor to 1 to 8 destinations, so tiles hold about 5 * groups / 1472 groups
// each and the conflict graph grows with the group count.
Schedule synthetic_phase(std::size_t groups) {
  std::mt19937_64 rng(groups);
  Schedule s{.tile_count = kTiles};
  ExchangePhase exchange;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto source = static_cast<std::uint16_t>(rng() % kTiles);
    const TensorId tensor(g);
    s.allocations.push_back(Allocation{tensor, source, 0x10000, 256, 0, kOpenLifetime, AllocationKind::home()});
    const std::size_t fan_out = 1 + rng() % 8;
    std::set<std::uint16_t> destinations;
    while (destinations.size() < fan_out) {
      const auto d = static_cast<std::uint16_t>(rng() % kTiles);
      if (d != source) destinations.insert(d);
    }
    for (std::uint16_t d : destinations) {
      exchange.transfers.push_back(Transfer{source, d, tensor, 256});
      s.allocations.push_back(Allocation{tensor, d, 0x50000, 256, 0, 1, AllocationKind::exchange_staging(0)});
    }
  }
  s.phases.push_back(std::move(exchange));
  return s;
}

void BM_LowerExchangePhase(benchmark::State& state) {
  quiet_logs();
  const Schedule s = synthetic_phase(static_cast<std::size_t>(state.range(0)));
  const AllocationIndex index(s.allocations);
  for (auto _ : state) {
    auto lowered = s.lower_exchanges_with_index(k710(), index);
    if (!lowered) state.SkipWithError(lowered.error().message().c_str());
    benchmark::DoNotOptimize(lowered);
  }
  const std::size_t pairs = conflict_pairs(*s.phases.front().exchange());
  state.counters["conflict_pairs"] = static_cast<double>(pairs);
  state.SetComplexityN(static_cast<std::int64_t>(pairs + s.phases.front().exchange()->transfers.size()));
}
BENCHMARK(BM_LowerExchangePhase)
    ->RangeMultiplier(2)
    ->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
