// The GEMMs of one full-size encoder layer (729 rows, hidden 1152,
// intermediate 4352 = 4304 padded to a multiple of 64, 8-bit weights expanded
// on the tiles) appended with their biases and weight scales to a 1472-tile
// schedule under the default VRK21 arena orders: QKV, attention output and
// MLP up on A16 row shards, MLP down on the MLP-up output's A16 blocks.
// The inputs stand for what the layer's other operations leave: row shards
// and GeLU blocks placed in the transient arenas, each tensor ended after its
// last consumer as the layer builder does. Argument: layers already in the
// schedule before the measured one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "vrk_base/planning_heap.hpp"
#include "vrk_base/try.hpp"
#include "vrk_compiler/a16_gemm.hpp"
#include "vrk_compiler/free_region.hpp"
#include "vrk_compiler/gemm_patches.hpp"
#include "vrk_compiler/gemm_row_block.hpp"
#include "vrk_compiler/testing/encoder_layer.hpp"

namespace {

using namespace vrk_compiler;

using vrk_compiler::testing::next_tensor;

constexpr vrk_compiler::testing::EncoderLayerShape kShape{};
constexpr std::uint16_t kTiles = kShape.tiles;
constexpr std::uint16_t kRows = kShape.rows;
constexpr std::uint16_t kHidden = kShape.hidden;
constexpr std::uint16_t kIntermediate = kShape.mlp;
const GemmDataType kType = GemmDataType::F16F8Weights(0);

// A16 data left by an earlier operation: a home found among what is live from now on.
CompileResult<std::uint32_t> place_home(Schedule& s, const MemoryPolicy& memory, TensorId tensor, std::uint16_t tile,
                                        std::uint32_t size) {
  const std::size_t now = s.phases.size();
  auto address =
      find_free_region_in_arenas(s, tile, size, now, kOpenLifetime, memory.transient, 8, MemoryPlacement::Low);
  if (address) s.allocations.push_back(Allocation{tensor, tile, *address, size, now, kOpenLifetime, AllocationKind::home()});
  return address;
}

CompileResult<std::vector<rowwise::RowShardPlacement>> shards(Schedule& s, const MemoryPolicy& memory,
                                                              std::uint16_t columns, std::uint16_t row_block) {
  const BalancedRowSplit split = BalancedRowSplit::of(kRows, row_block);
  std::vector<rowwise::RowShardPlacement> out;
  for (std::uint16_t i = 0; i < split.shard_count; ++i) {
    const TensorId tensor(next_tensor(s));
    const std::uint16_t rows = split.shard_rows(i);
    VRK_ASSIGN_OR_RETURN(auto address, place_home(s, memory, tensor, i, 2u * rows * columns));
    out.push_back(rowwise::RowShardPlacement{i, split.shard_start(i), rows, columns, tensor, address});
  }
  return out;
}

BlockedGemmConfig config(std::uint16_t inner, std::uint16_t columns) {
  return vrk_compiler::testing::layer_gemm_config(kShape, kType, inner, columns);
}

// Closes the open homes of `tensors` at the current phase count.
void end_lifetimes(Schedule& s, const std::unordered_set<TensorId>& tensors) {
  const std::size_t now = s.phases.size();
  for (std::size_t i = 0; i < s.allocations.size(); ++i) {
    const Allocation& a = s.allocations[i];
    if (a.kind.is_home() && a.live_until == kOpenLifetime && tensors.contains(a.tensor)) {
      s.allocations.set_lifetime(i, a.live_from, now);
    }
  }
}

template <class Pieces>
std::unordered_set<TensorId> tensors_of(const Pieces& pieces) {
  std::unordered_set<TensorId> out;
  for (const auto& piece : pieces) out.insert(piece.tensor);
  return out;
}

// Bias add and per-block weight scales after a GEMM appended from `first` on.
CompileResult<void> finish_linear(Schedule& s, const MemoryPolicy& memory, std::size_t first,
                                  const AppendedBlockedGemm& gemm) {
  const std::vector<std::int8_t> scales(gemm.right.size(), -2);
  VRK_TRY(set_f8_weight_block_scales_in_phases(s, first, s.phases.size(), gemm.right, scales));
  VRK_TRY(append_bias_f16_c16_in_arenas(s, gemm.output, memory.resident));
  return {};
}

CompileResult<AppendedBlockedGemm> row_shard_linear(Schedule& s, const MemoryPolicy& memory, std::uint16_t inner,
                                                    std::uint16_t columns) {
  const BlockedGemmConfig c = config(inner, columns);
  VRK_ASSIGN_OR_RETURN(auto input, shards(s, memory, inner, c.row_block_dimension));
  const std::size_t first = s.phases.size();
  auto gemm = append_blocked_gemm_f16_with_a16_input_with_memory_policy(s, input, c, memory);
  if (!gemm) return gemm;
  end_lifetimes(s, tensors_of(input));
  VRK_TRY(finish_linear(s, memory, first, *gemm));
  return gemm;
}

CompileResult<void> append_layer(Schedule& s, const MemoryPolicy& memory) {
  // The Q/K/V and projection outputs are re-sharded right after their bias.
  VRK_ASSIGN_OR_RETURN(auto qkv, row_shard_linear(s, memory, kHidden, 3 * kHidden));
  end_lifetimes(s, tensors_of(qkv.output));
  VRK_ASSIGN_OR_RETURN(auto projection, row_shard_linear(s, memory, kHidden, kHidden));
  end_lifetimes(s, tensors_of(projection.output));
  VRK_ASSIGN_OR_RETURN(auto up, row_shard_linear(s, memory, kHidden, kIntermediate));
  // The GeLU leaves A16 blocks shaped like the MLP-up output blocks, on their tiles.
  std::vector<BlockPlacement> gelu;
  gelu.reserve(up.output.size());
  std::size_t tensor = next_tensor(s);
  for (const BlockPlacement& o : up.output) {
    VRK_ASSIGN_OR_RETURN(auto address, place_home(s, memory, TensorId(tensor), o.tile, 2u * o.rows * o.columns));
    gelu.push_back(BlockPlacement{TensorId(tensor++), o.tile, address, o.block_row, o.block_column, o.row_start, o.rows,
                                  o.column_start, o.columns});
  }
  end_lifetimes(s, tensors_of(up.output));
  const std::size_t first = s.phases.size();
  VRK_ASSIGN_OR_RETURN(auto down, append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                                      s, gelu, config(kIntermediate, kHidden), memory));
  end_lifetimes(s, tensors_of(gelu));
  VRK_TRY(finish_linear(s, memory, first, down));
  end_lifetimes(s, tensors_of(down.output));
  return {};
}

void BM_EncoderLayerGemms(benchmark::State& state) {
  const MemoryPolicy memory = vrk_compiler::testing::default_vrk21_policy();
  Schedule base{.tile_count = kTiles};
  for (std::int64_t layer = 0; layer < state.range(0); ++layer) {
    if (auto appended = append_layer(base, memory); !appended) {
      state.SkipWithError(appended.error().message().c_str());
      return;
    }
  }
  std::size_t allocations = 0;
  std::size_t phases = 0;
  std::size_t commands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule s = base;
    // A copy has no spare capacity; a schedule that grew layer by layer has
    // (its growth is amortised over the layers before).
    s.allocations.reserve(2 * base.allocations.size());
    state.ResumeTiming();
    if (auto appended = append_layer(s, memory); !appended) {
      state.SkipWithError(appended.error().message().c_str());
      return;
    }
    allocations = s.allocations.size() - base.allocations.size();
    phases = s.phases.size() - base.phases.size();
    commands = 0;
    for (std::size_t p = base.phases.size(); p < s.phases.size(); ++p) {
      if (const ComputePhase* compute = s.phases[p].compute()) commands += compute->commands.size();
    }
    benchmark::DoNotOptimize(s.phases.data());
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["base_allocations"] = static_cast<double>(base.allocations.size());
}
BENCHMARK(BM_EncoderLayerGemms)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // With the executable's heap: what it costs there is measured.
  vrk_base::run_with_planning_heap(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
