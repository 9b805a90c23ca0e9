#pragma once

namespace vrk_runtime {

// Sets up the process's logging once: level filter from VRK_LOG (a bare level
// or target=level directives; unset or unusable means "info"), JSON lines when
// VRK_LOG_FORMAT is exactly "json", colours unless NO_COLOR is non-empty.
// Later calls change nothing. Never fails and never prints.
void init_tracing() noexcept;

}  // namespace vrk_runtime
