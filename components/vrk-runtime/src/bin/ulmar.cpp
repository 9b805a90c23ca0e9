// The executable on a machine with the card: the road over the system's
// device driver.

#include "ulmar/main.hpp"

int main() {
  // Nothing runs after the road: what it built need not be freed.
  ulmar::main(ulmar::Teardown::Exit);
  return 0;
}
