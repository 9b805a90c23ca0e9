/*
 * Renders an error as its message line followed by one "Caused by:" line per stored source, in
 * stored order.
 */
#include "vrk_base/error.hpp"

namespace vrk_base {

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  for (const auto& source : sources_) out += "Caused by: " + source + "\n";
  return out;
}

}  // namespace vrk_base
