// The profile granularity chosen from the environment.

#include <fmt/format.h>

#include "vrk_base/display.hpp"
#include "vrk_runtime/environment.hpp"
#include "vrk_runtime/profile/layout.hpp"

namespace vrk_runtime {

Result<ProfileGranularity> ProfileGranularity::from_environment() {
  // A switch: present counts, whatever the value (even empty or not text).
  if (detail::environment_value("VRK_PROFILE_AGGREGATE")) return ProfileGranularity(Graph);
  const std::string_view text = detail::environment_text("VRK_PROFILE_GRANULARITY").value_or("phase");
  if (text == "graph") return ProfileGranularity(Graph);
  if (text == "phase") return ProfileGranularity(Phase);
  if (text == "step") return ProfileGranularity(Step);
  return std::unexpected(vrk_base::Error(
      fmt::format("VRK_PROFILE_GRANULARITY must be graph, phase, or step; got {}", vrk_base::debug_str(text))));
}

std::string_view ProfileGranularity::text() const noexcept {
  switch (value_) {
    case Graph:
      return "Graph";
    case Phase:
      return "Phase";
    case Step:
      return "Step";
  }
  return "Phase";
}

}  // namespace vrk_runtime
