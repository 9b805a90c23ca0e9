// Which encoder layers repeat the GEMM tiles of the layer before them.

#include "vrk_runtime/siglip/layer_rotations.hpp"

namespace vrk_runtime::siglip {

LayerRotations layer_rotations(std::size_t layer, std::size_t layer_count, bool same_precision_as_previous) {
  // The first layer reads an unfused LayerNorm and the last keeps its
  // residual add: neither shares the template of the layers between them.
  if (layer == 0 || layer + 1 >= layer_count) return LayerRotations::Choose;
  if (layer >= 2 && same_precision_as_previous) return LayerRotations::Replay;
  return LayerRotations::Record;
}

void prepare_layer_rotations(const vrk_compiler::MemoryPolicy& memory, LayerRotations rotations,
                             std::size_t instances) {
  switch (rotations) {
    case LayerRotations::Choose:
      memory.resident_rotations.choose();
      return;
    case LayerRotations::Record:
      memory.resident_rotations.record(instances);
      return;
    case LayerRotations::Replay:
      memory.resident_rotations.replay();
      return;
  }
}

}  // namespace vrk_runtime::siglip
