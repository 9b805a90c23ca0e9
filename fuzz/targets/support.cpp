/*
 * Prints a failed oracle's message to stderr and aborts, and installs a log configuration with an
 * empty filter.
 */
#include <cstdio>
#include <cstdlib>

#include "targets.hpp"
#include "vrk_base/log.hpp"

namespace ulmar_fuzz {

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz oracle: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void quiet_logging() { (void)vrk_base::log::install(vrk_base::log::Config{vrk_base::log::Filter(std::nullopt)}); }

}  // namespace ulmar_fuzz
