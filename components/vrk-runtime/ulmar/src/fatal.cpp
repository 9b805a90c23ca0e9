#include "ulmar/fatal.hpp"

#include <fmt/format.h>

namespace ulmar {

void fail(const vrk_base::Error& error) { vrk_base::fatal(error); }

void assertion_failed(std::string_view condition) {
  vrk_base::fatal(vrk_base::Error("assertion failed: " + std::string(condition)));
}

std::string setting_cause(std::string_view name, std::string_view value, std::string_view accepted) {
  return fmt::format("{}={}: accepts {}", name, value, accepted);
}

void arithmetic_overflow(std::string_view quantity) {
  vrk_base::fatal(vrk_base::Error("arithmetic overflow: " + std::string(quantity)));
}

void index_out_of_bounds(std::size_t length, std::size_t index) {
  vrk_base::fatal(
      vrk_base::Error(fmt::format("index out of bounds: the len is {} but the index is {}", length, index)));
}

}  // namespace ulmar
