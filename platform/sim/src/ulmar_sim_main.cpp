// The executable over the simulated K710: the same road, with the simulated
// card serving the driver for the whole run and executing the tile images
// the road loads.

#include "ulmar/main.hpp"
#include "vrk_base/planning_heap.hpp"
#include "vrk_sim/simulator.hpp"

int main(int, char** argv) {
  vrk_base::run_with_planning_heap(argv);
  vrk_sim::Simulator simulator(vrk_sim::SimConfig{.execute_tiles = true});
  const auto installed = simulator.install();
  ulmar::main();
  return 0;
}
