// The executable over the simulated K710: the same road, with the simulated
// card serving the driver for the whole run and executing the tile images
// the road loads (vrk_sim/ulmar_on_card.hpp, which lists its settings).

#include "ulmar/main.hpp"
#include "vrk_base/planning_heap.hpp"
#include "vrk_sim/ulmar_on_card.hpp"

int main(int argc, char** argv) {
  ulmar::refuse_arguments(argc);
  vrk_base::run_with_planning_heap(argv);
  vrk_sim::run_ulmar_on_card();
  return 0;
}
