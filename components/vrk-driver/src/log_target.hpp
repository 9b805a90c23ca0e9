#pragma once

namespace vrk_driver {

// Every driver log line carries this target, whichever source logs it.
inline constexpr const char* kTarget = "vrk_driver";

}  // namespace vrk_driver
