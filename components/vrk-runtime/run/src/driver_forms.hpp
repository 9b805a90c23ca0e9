#pragma once

// Display and diagnostic forms of driver results inside the run's texts.

#include <cstdint>
#include <expected>
#include <string>

#include "vrk_base/display.hpp"
#include "vrk_driver/error.hpp"

namespace vrk_runtime::detail {

// `Ok(5)`, or `Err(...)` with the driver error's diagnostic form.
inline std::string read_outcome_debug(const std::expected<std::uint32_t, vrk_driver::DriverError>& read) {
  if (read) return vrk_base::DebugTuple("Ok").field(std::to_string(*read)).finish();
  return vrk_base::DebugTuple("Err").field(read.error().debug()).finish();
}

}  // namespace vrk_runtime::detail
