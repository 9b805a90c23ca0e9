#pragma once

#include <cstdint>
#include <vector>

#include "vrk_compiler/schedule.hpp"
#include "vrk_package/application.hpp"

namespace vrk_runtime {

// Initial contents of one range of tile memory. Two buffers for the same
// (tile, address) collapse to one when packaged: the later one wins.
struct InitialBuffer {
  std::uint16_t tile = 0;  // logical tile
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;

  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

// The compiled graph that packaging consumes. The application moves its
// schedule in; packaging and the memory profile only read it. Copies are deep:
// profiled packaging packages a copy that carries its sample storage.
struct ExecutableGraph {
  vrk_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<vrk_package::Binding> outputs;
  std::vector<vrk_package::Binding> host_weights;  // resident, loaded once
  std::vector<vrk_package::Binding> host_inputs;   // per invocation
  std::vector<vrk_package::Binding> host_outputs;
};

}  // namespace vrk_runtime
