/*
 * Builds the benchmark's tile programs from the shape, layer and phase numbers alone, so equal
 * arguments always give equal programs. synthetic_rows lays each shape's exchange rows end to end
 * in one store and then takes views into it. synthetic_program walks layers and phases, treating
 * even phases as exchanges and odd ones as compute. Exchanges come as views from that store when
 * one is given, otherwise as freshly generated rows. Both walk layers and even phases in the same
 * order, which is what lets the program take the shared views one by one.
 */
#include "synthetic_schedule.hpp"

#include <span>
#include <utility>

namespace vrk_runtime::bench {
namespace {

using vrk_compiler::LoweredTileProgram;
using Words = std::vector<std::uint32_t>;

const char* const kSyntheticKernels[] = {
    "layer_norm_affine_f16",           "gemm_f16_r64_i128_o64", "add_f16", "gelu_f16",
    "flash_attention_q64_128_k64_128", "reblock_a16_f16"};

// The row of exchange phase `k` (even) of `layer`: about two rows in seven
// are idle (a wait and nothing sent).
Words synthetic_row(std::size_t shape, std::size_t layer, std::size_t k) {
  // Residues 0 and 1 of seven give the fixed nine-word idle row: shape 3 with k 4 gives 0.
  if ((shape + k) % 7 < 2) return {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  // Between 8 and 38 words; the padding loop stops one short so the closing word makes exactly
  // `length` (shape 5, k 2 gives 15).
  const std::size_t length = 8 + (shape + k) % 31;
  Words row{0x41800003};
  // Cycles through four source addresses 0x800 apart as the layer grows.
  const std::uint32_t source = static_cast<std::uint32_t>(0x88000 + 0x800 * (layer % 4));
  row.push_back(0x40A00000u | static_cast<std::uint32_t>(3 + shape % 7));
  row.push_back(0x78000000u | ((source / 4) << 3) | 1u);
  while (row.size() + 1 < length) row.push_back(0x40A00000u | static_cast<std::uint32_t>((row.size() * 13 + k) % 97));
  // Some rows also wait differently in every layer.
  if (k % 10 == 0) row[1] = 0x40A00000u | static_cast<std::uint32_t>(layer % 3 + 1);
  row.push_back(0x43A00000);
  return row;
}

void add_synthetic_command(LoweredTileProgram& program, std::size_t shape, std::size_t layer, std::size_t k,
                           std::size_t index, std::size_t phase) {
  vrk_compiler::LoweredComputeCommand command;
  command.phase = phase;
  command.op = vrk_compiler::OpId(phase);
  command.specialization = vrk_compiler::SpecializationKey{
      .operation = vrk_compiler::KeyText::constant(kSyntheticKernels[(k / 2 + index) % 6])};
  // Activations alternate between two buffers from layer to layer.
  const auto activation = [layer](std::size_t slot) {
    // Layer 0, slot 1 gives 0x94400; layer 1, slot 1 gives 0x90400.
    return static_cast<std::uint32_t>(0x90000 + 0x4000 * ((layer + slot) % 2) + 0x400 * slot);
  };
  command.output_address = activation(index);
  // The second input sits 0x200 further on per layer, repeating after 25 layers.
  Words input_addresses = {activation(index + 1), static_cast<std::uint32_t>(0xB0000 + 0x200 * (layer % 25))};
  if (k % 4 == 1) input_addresses.push_back(activation(3));
  Words arguments;
  if (k % 3 == 0) arguments = {static_cast<std::uint32_t>(64 + shape), 0x12345};
  program.add_compute(std::move(command), {}, input_addresses, arguments);
}

}  // namespace

SyntheticRows synthetic_rows(std::size_t shapes) {
  auto store = std::make_shared<Words>();
  // Offsets rather than spans, because the store reallocates while it grows and would leave
  // earlier spans dangling.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> places(shapes);  // (start, size) in the store
  for (std::size_t shape = 0; shape < shapes; ++shape)
    for (std::size_t layer = 0; layer < kSyntheticLayers; ++layer)
      for (std::size_t k = 0; k < kSyntheticPhasesPerLayer; k += 2) {
        const Words row = synthetic_row(shape, layer, k);
        places[shape].emplace_back(store->size(), row.size());
        store->insert(store->end(), row.begin(), row.end());
      }
  // The views are taken once the store has stopped growing.
  SyntheticRows shared{store, std::vector<std::vector<vrk_compiler::ExchangeRow>>(shapes)};
  for (std::size_t shape = 0; shape < shapes; ++shape)
    for (const auto& [start, size] : places[shape])
      shared.by_shape[shape].push_back(std::span<const std::uint32_t>(*store).subspan(start, size));
  return shared;
}

LoweredTileProgram synthetic_program(std::uint16_t tile, std::size_t shape, const SyntheticRows* shared) {
  LoweredTileProgram program(tile);
  // Keeps the shared store alive for as long as the program holds views into it.
  if (shared) program.share_rows(shared->store);
  std::size_t exchange = 0;
  for (std::size_t layer = 0; layer < kSyntheticLayers; ++layer) {
    for (std::size_t k = 0; k < kSyntheticPhasesPerLayer; ++k) {
      const std::size_t phase = layer * kSyntheticPhasesPerLayer + k;
      if (k % 2 == 0) {
        if (shared) {
          program.add_shared_exchange(static_cast<std::uint32_t>(phase), 0, shared->by_shape.at(shape).at(exchange++));
        } else {
          program.add_exchange(static_cast<std::uint32_t>(phase), 0, synthetic_row(shape, layer, k));
        }
        continue;
      }
      // No commands when (shape + k) % 16 is 15 (shape 2, k 13), else 1 to 6 (shape 0, k 1 gives
      // 2).
      const std::size_t commands = (shape + k) % 16 == 15 ? 0 : 1 + (shape + k) % 6;
      if (commands == 0) program.add_idle_compute(vrk_compiler::OpId(phase), static_cast<std::uint32_t>(phase));
      for (std::size_t c = 0; c < commands; ++c) add_synthetic_command(program, shape, layer, k, c, phase);
    }
  }
  return program;
}

StaticTemplateRegion synthetic_middle_layers() {
  StaticTemplateRegion region{"encoder_layers", {}};
  // Each middle layer becomes one half-open phase range: layer 1 covers [133, 266).
  for (std::size_t layer = 1; layer + 1 < kSyntheticLayers; ++layer)
    region.phase_instances.push_back({layer * kSyntheticPhasesPerLayer, (layer + 1) * kSyntheticPhasesPerLayer});
  return region;
}

}  // namespace vrk_runtime::bench
