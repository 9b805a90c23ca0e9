#pragma once

// Encoder layers of one precision put each of their GEMMs on the tiles that
// the first layer of their run chose, so that every tile does the same work
// in each of them: the layers that share one template need it, and the
// exchange rows of all of them are then stored once per tile.

#include <cstddef>

#include "vrk_compiler/gemm_compose.hpp"

namespace vrk_runtime::siglip {

// How the GEMMs of one encoder layer choose their tiles.
enum class LayerRotations {
  Choose,  // each GEMM where resident memory is least used (a lone layer)
  Record,  // the same, kept for the layers that follow (the first of a run of one precision)
  Replay,  // the kept tiles of the run's first layer
};

// Layer `layer` of `layer_count` joins the run of the layer before it when
// both have the same precision: their GEMMs then have the same shapes. The
// first layer records for the run that follows it; only a model of one
// layer chooses.
LayerRotations layer_rotations(std::size_t layer, std::size_t layer_count, bool same_precision_as_previous);

// The layers that will have the GEMM tiles a recording layer `layer` of
// `layer_count` chooses: itself and the layers after it that replay them.
// `same_precision_as_previous(l)` tells whether layer l has the precision of
// layer l - 1.
template <class SamePrecision>
std::size_t recorded_layer_instances(std::size_t layer, std::size_t layer_count,
                                     SamePrecision&& same_precision_as_previous) {
  std::size_t end = layer + 1;
  while (end < layer_count &&
         layer_rotations(end, layer_count, same_precision_as_previous(end)) == LayerRotations::Replay) {
    ++end;
  }
  return end - layer;
}

// Sets the rotation record's mode for the next layer's GEMMs; a recording
// layer chooses its tiles for `instances` layers (recorded_layer_instances).
void prepare_layer_rotations(vrk_compiler::ResidentRotationRecord& record, LayerRotations rotations,
                             std::size_t instances);

}  // namespace vrk_runtime::siglip
