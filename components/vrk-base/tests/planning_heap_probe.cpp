// Test program for run_with_planning_heap: announces each start (so that the
// test sees how often it ran), then prints the heap settings it runs with and
// its arguments.

#include <cstdio>
#include <cstdlib>

#include "vrk_base/planning_heap.hpp"

int main(int argc, char** argv) {
  std::printf("start\n");
  // What is buffered is lost when the program replaces itself.
  std::fflush(stdout);
  vrk_base::run_with_planning_heap(argv);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::printf("tunables=%s\n", tunables == nullptr ? "(unset)" : tunables);
  for (int i = 1; i < argc; ++i) std::printf("argument=%s\n", argv[i]);
  return 0;
}
