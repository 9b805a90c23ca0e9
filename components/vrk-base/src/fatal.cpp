#include "vrk_base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vrk_base/log.hpp"
#include "vrk_base/temporary_files.hpp"

namespace vrk_base {

void fatal(const Error& error) {
  // A file still being written is incomplete: it goes before anything else.
  remove_temporary_files();
  // Log lines go to standard output; flush them first so the report is the
  // last thing a reader sees.
  log::flush();
  std::fflush(stdout);
  const std::string report = error.report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // _Exit: other threads may still hold locks that static destructors or
  // atexit handlers would need.
  std::_Exit(101);
}

void assertion_failed(const char* condition, const char* file, int line, std::string_view message) {
  std::string text = std::string("assertion failed: ") + condition;
  if (!message.empty()) {
    text += ": ";
    text += message;
  }
  text += " (" + std::string(file) + ":" + std::to_string(line) + ")";
  fatal(Error(std::move(text)));
}

}  // namespace vrk_base
