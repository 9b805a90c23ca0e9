#pragma once

// Files that a process writes under a temporary name and renames into place
// once complete. Each one is registered while it exists, so that a failure
// report (`fatal`) or SIGINT or SIGTERM removes it before the process ends:
// no half-written file is left beside an output or in a cache. A process
// killed by SIGKILL still leaves its temporary files behind.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace vrk_base {

// Registers `path` for removal when the process ends on a failure report or
// on SIGINT or SIGTERM, and installs the signal handlers on first use (only
// over the default disposition: an ignored signal stays ignored). The handler
// removes every registered file, then raises the signal again with its
// default action, so the process still ends by that signal. Returns the
// registration, or nothing when the path is too long or every slot is taken
// (the file is then not removed by a signal; nothing else changes).
std::optional<std::size_t> register_temporary_file(const std::filesystem::path& path);

// Ends the registration `slot` (the file was renamed or removed).
void forget_temporary_file(std::size_t slot);

// Removes every registered file now. Async-signal-safe.
void remove_temporary_files() noexcept;

}  // namespace vrk_base
