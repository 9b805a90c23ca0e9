// Running the program again with the planning heap settings.

#include "vrk_base/planning_heap.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vrk_base {

void run_with_planning_heap(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::optional<std::string> before;
  if (current != nullptr) before = current;
  if (before && before->find("glibc.malloc.hugetlb=") != std::string::npos) return;
  std::string tunables = before && !before->empty() ? *before + ":" : std::string();
  tunables += kPlanningHeapTunables;
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  // /proc/self/exe names this very executable even when its path has changed
  // since it started.
  ::execv("/proc/self/exe", argv);
  if (before) {
    ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace vrk_base
