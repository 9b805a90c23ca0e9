// The executable on a machine with the card: the road over the system's
// device driver.

#include "ulmar/main.hpp"

int main() {
  ulmar::main();
  return 0;
}
