#pragma once

#include <string>
#include <string_view>

#include "vrk_base/error.hpp"

namespace vrk_base {

// The one way the process ends on failure: the report goes to standard
// error, the logger is flushed and the status is 101. Never 134: assert,
// abort and uncaught exceptions are not used for this. Registered temporary
// files (temporary_files.hpp) are removed first.
[[noreturn]] void fatal(const Error& error);

[[noreturn]] void assertion_failed(const char* condition, const char* file, int line,
                                   std::string_view message = {});

}  // namespace vrk_base

// Invariant checks: on failure the report reads "assertion failed: {cond}"
// (followed by ": {message}" for the message form) and the process exits 101.
#define VRK_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::vrk_base::assertion_failed(#cond, __FILE__, __LINE__))
#define VRK_ASSERT_MSG(cond, message) \
  ((cond) ? static_cast<void>(0)      \
          : ::vrk_base::assertion_failed(#cond, __FILE__, __LINE__, (message)))
#define VRK_UNREACHABLE(message) ::vrk_base::assertion_failed("unreachable", __FILE__, __LINE__, (message))
