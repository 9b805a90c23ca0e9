// The executable on a machine with the card: the road over the system's
// device driver.

#include "ulmar/main.hpp"
#include "vrk_base/planning_heap.hpp"

int main(int argc, char** argv) {
  ulmar::refuse_arguments(argc);
  vrk_base::run_with_planning_heap(argv);
  // Nothing runs after the road: what it built need not be freed.
  ulmar::main(ulmar::Teardown::Exit);
  return 0;
}
