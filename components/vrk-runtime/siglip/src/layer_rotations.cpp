// Which encoder layers repeat the GEMM tiles of the layer before them.

#include "vrk_runtime/siglip/layer_rotations.hpp"

namespace vrk_runtime::siglip {

LayerRotations layer_rotations(std::size_t layer, std::size_t layer_count, bool same_precision_as_previous) {
  // The first layer (its LayerNorm unfused) and the last (it keeps its
  // residual add) share no template with the layers between them, but they
  // repeat their GEMM tiles too: a tile then exchanges with the same tiles
  // at the same times in every layer, and its exchange plans, stored once
  // per distinct row, hold about one layer's rows whatever the layer count.
  if (layer == 0) return layer_count > 1 ? LayerRotations::Record : LayerRotations::Choose;
  return same_precision_as_previous ? LayerRotations::Replay : LayerRotations::Record;
}

void prepare_layer_rotations(vrk_compiler::ResidentRotationRecord& record, LayerRotations rotations,
                             std::size_t instances) {
  switch (rotations) {
    case LayerRotations::Choose:
      record.choose();
      return;
    case LayerRotations::Record:
      record.record(instances);
      return;
    case LayerRotations::Replay:
      record.replay();
      return;
  }
}

}  // namespace vrk_runtime::siglip
