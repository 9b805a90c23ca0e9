// A synthetic lowered schedule for all 1472 tiles, shaped like the
// compiler's lowering of 27 full-size encoder layers (729 rows, hidden
// 1152, MLP 4352): 133 phases per layer, 67 exchange phases of one epoch
// each, rows of 23 words on average of which about 28% are idle, and about
// 235 kernel commands per tile and layer. Rows send from layer-dependent
// addresses and some also wait differently per layer; kernel operands move
// with the layer (activations alternate, weights are per layer), so a
// template over the middle layers has work to do. Tiles fall into program
// shapes; tiles of one shape have the same program.
//
// Shared by the benchmarks that time per-tile planning, generation and
// packaging without building a model.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vrk_compiler/tile_program.hpp"
#include "vrk_runtime/static_codegen/types.hpp"

namespace vrk_runtime::bench {

inline constexpr std::size_t kSyntheticTiles = 1472;
inline constexpr std::size_t kSyntheticLayers = 27;
inline constexpr std::size_t kSyntheticPhasesPerLayer = 133;

// Every shape's exchange rows in one store that all programs share, as a
// lowering keeps them: 1472 tiles with rows of their own would hold about
// 250 MB of words.
struct SyntheticRows {
  std::shared_ptr<const std::vector<std::uint32_t>> store;
  std::vector<std::vector<vrk_compiler::ExchangeRow>> by_shape;  // each shape's rows in program order
};

SyntheticRows synthetic_rows(std::size_t shapes);

// The program of shape `shape` for `tile`. With `shared` (built for more
// than `shape` shapes) its exchange rows are views into the shared store;
// without, the program holds its own copies.
vrk_compiler::LoweredTileProgram synthetic_program(std::uint16_t tile, std::size_t shape,
                                                   const SyntheticRows* shared = nullptr);

// Layers 1 to 25 as one template region; layers 0 and 26 stand alone.
StaticTemplateRegion synthetic_middle_layers();

}  // namespace vrk_runtime::bench
