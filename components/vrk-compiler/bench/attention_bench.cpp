// Planning the attention of one full-size encoder layer (729 rows, 16 heads
// of 72 columns, 1472 tiles): 1296 query tasks, 128 key/value blocks and
// about 43,000 kernel commands. Every layer of the encoder plans the same
// attention, and the executable keeps every layer's commands, so each
// iteration keeps its plan, as many as the encoder has layers. The baseline
// copies one such plan, which costs as many commands, with their texts, as
// the planner hands out.

#include <benchmark/benchmark.h>

#include <vector>

#include "vrk_base/planning_heap.hpp"
#include "vrk_compiler/attention/plan.hpp"
#include "vrk_compiler/memory.hpp"

namespace {

using namespace vrk_compiler;
using namespace vrk_compiler::attention;

constexpr int kEncoderLayers = 27;

constexpr FlashAttentionConfig kEncoderAttention{
    .batch_size = 1,
    .sequence_length = 729,
    .hidden_size = 1152,
    .attention_heads = 16,
    .tile_count = 1472,
    .data_base = kOrdinaryHighBase,
    .data_limit = 0xE8000,
};

std::size_t command_count(const FlashAttentionPlan& plan) {
  std::size_t commands = 0;
  for (const Phase& phase : plan.schedule.phases)
    if (const ComputePhase* compute = phase.compute()) commands += compute->commands.size();
  return commands;
}

void BM_PlanEncoderAttention(benchmark::State& state) {
  std::vector<FlashAttentionPlan> kept;
  kept.reserve(kEncoderLayers);
  for (auto _ : state) {
    auto plan = plan_flash_attention(kEncoderAttention);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    kept.push_back(std::move(*plan));
  }
  state.counters["commands"] = static_cast<double>(command_count(kept.front()));
}
BENCHMARK(BM_PlanEncoderAttention)->Iterations(kEncoderLayers)->Unit(benchmark::kMillisecond);

void BM_CopyEncoderAttentionPlan(benchmark::State& state) {
  const auto planned = plan_flash_attention(kEncoderAttention);
  if (!planned) {
    state.SkipWithError(planned.error().message().c_str());
    return;
  }
  std::vector<FlashAttentionPlan> kept;
  kept.reserve(kEncoderLayers);
  for (auto _ : state) kept.push_back(*planned);
  state.counters["commands"] = static_cast<double>(command_count(kept.front()));
}
BENCHMARK(BM_CopyEncoderAttentionPlan)->Iterations(kEncoderLayers)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // With the planners' heap: what it costs there is measured.
  vrk_base::run_with_planning_heap(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
