// Per-tile exchange plans, static templates and one code generation for all
// 1472 tiles of a 27-layer encoder-shaped schedule, on one core: layers 1 to
// 25 form one template region, layers 0 and 26 stand alone.
//
// The schedule is synthetic, shaped like the compiler's lowering of one
// full-size encoder layer (729 rows, hidden 1152, MLP 4352 on 1472 tiles):
// 133 phases per layer, 66 exchange phases of one epoch each, rows of 23
// words on average of which about 28% are idle, and about 235 kernel
// commands per tile and layer. Rows send from layer-dependent addresses and
// some also wait differently per layer; kernel operands move with the layer
// (activations alternate, weights are per layer). Tiles fall into 32
// program shapes; every one of the 1472 tiles is planned and generated.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vrk_runtime/codegen/exchange_plans.hpp"
#include "vrk_runtime/codegen/supervisor.hpp"

namespace {

using vrk_compiler::LoweredTileProgram;
using Words = std::vector<std::uint32_t>;

constexpr std::size_t kTiles = 1472;
std::size_t kShapes = 32;
constexpr std::size_t kLayers = 27;
constexpr std::size_t kPhasesPerLayer = 133;

const char* const kKernels[] = {"layer_norm_affine_f16", "gemm_f16_r64_i128_o64", "add_f16", "gelu_f16",
                                "flash_attention_q64_128_k64_128", "reblock_a16_f16"};

Words row_for(std::size_t shape, std::size_t layer, std::size_t k, std::size_t epoch) {
  if ((shape + k + epoch) % 7 < 2) return {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  const std::size_t length = 8 + (shape + k + epoch) % 31;
  Words row{0x41800003};
  const std::uint32_t source = static_cast<std::uint32_t>(0x88000 + 0x800 * (layer % 4) + 0x40 * epoch);
  row.push_back(0x40A00000u | static_cast<std::uint32_t>(3 + shape % 7));
  row.push_back(0x78000000u | ((source / 4) << 3) | 1u);
  while (row.size() + 1 < length) row.push_back(0x40A00000u | static_cast<std::uint32_t>((row.size() * 13 + k) % 97));
  // Some rows also wait differently in every layer.
  if (k % 10 == 0) row[1] = 0x40A00000u | static_cast<std::uint32_t>(layer % 3 + 1);
  row.push_back(0x43A00000);
  return row;
}

std::unique_ptr<vrk_compiler::LoweredComputeCommand> command_for(std::size_t shape, std::size_t layer, std::size_t k,
                                                                 std::size_t index, std::size_t phase) {
  auto command = std::make_unique<vrk_compiler::LoweredComputeCommand>();
  command->phase = phase;
  command->op = vrk_compiler::OpId(phase);
  command->specialization.operation = vrk_compiler::KeyText::constant(kKernels[(k / 2 + index) % 6]);
  const auto activation = [layer](std::uint32_t slot) {
    return static_cast<std::uint32_t>(0x90000 + 0x4000 * ((layer + slot) % 2) + 0x400 * slot);
  };
  command->output_address = activation(index);
  command->input_addresses = {activation(index + 1), static_cast<std::uint32_t>(0xB0000 + 0x200 * (layer % 25))};
  if (k % 4 == 1) command->input_addresses.push_back(activation(3));
  if (k % 3 == 0) command->arguments = {static_cast<std::uint32_t>(64 + shape), 0x12345};
  return command;
}

LoweredTileProgram program_for(std::size_t shape) {
  LoweredTileProgram program;
  program.tile = static_cast<std::uint16_t>(shape);
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    for (std::size_t k = 0; k < kPhasesPerLayer; ++k) {
      const std::size_t phase = layer * kPhasesPerLayer + k;
      if (k % 2 == 0) {
        program.steps.push_back(
            vrk_compiler::LoweredExchangeStep{phase, 0, std::make_shared<const Words>(row_for(shape, layer, k, 0))});
        continue;
      }
      const std::size_t commands = (shape + k) % 16 == 15 ? 0 : 1 + (shape + k) % 6;
      if (commands == 0) program.steps.push_back(vrk_compiler::LoweredIdleComputeStep{vrk_compiler::OpId(phase), phase});
      for (std::size_t c = 0; c < commands; ++c)
        program.steps.push_back(vrk_compiler::LoweredComputeStep{command_for(shape, layer, k, c, phase)});
    }
  }
  return program;
}

void BM_PlanAndGenerateAllTiles(benchmark::State& state) {
  kShapes = static_cast<std::size_t>(state.range(0));
  std::vector<LoweredTileProgram> shapes;
  for (std::size_t s = 0; s < kShapes; ++s) shapes.push_back(program_for(s));
  std::size_t exchanges = 0;
  for (const auto& step : shapes[0].steps) exchanges += step.exchange() ? 1 : 0;
  std::vector<vrk_runtime::StaticTemplateRegion> regions(1);
  regions[0].name = "encoder_layers";
  for (std::size_t layer = 1; layer <= 25; ++layer)
    regions[0].phase_instances.push_back({layer * kPhasesPerLayer, (layer + 1) * kPhasesPerLayer});
  const vrk_runtime::HostCode host{{{0x5A000, false, std::nullopt}, {0x5A100, false, std::nullopt}},
                                   {{0x5A200, true, 0x5B000}},
                                   {{0x5A300, true, 0x5B100}}};

  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (std::size_t tile = 0; tile < kTiles; ++tile) {
      const LoweredTileProgram& program = shapes[tile % kShapes];
      auto plans = vrk_runtime::build_tile_exchange_plans(program, regions, exchanges, {}, 1);
      if (!plans) {
        state.SkipWithError(plans.error().message().c_str());
        return;
      }
      const auto symbols = vrk_runtime::static_codegen::first_generation_symbols(program);
      auto code = vrk_runtime::static_codegen::emit(program, symbols, plans->addresses, plans->compute_runs,
                                                    plans->templates, host, nullptr, 0, 1);
      if (!code) {
        state.SkipWithError(code.error().message().c_str());
        return;
      }
      bytes += code->size();
      benchmark::DoNotOptimize(plans);
    }
  }
  state.counters["steps_per_tile"] = static_cast<double>(shapes[0].steps.size());
  state.counters["program_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlanAndGenerateAllTiles)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
