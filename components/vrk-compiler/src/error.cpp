/*
 * Turns a compile error into readable text. Graph and memory errors carry a plain text, and
 * exchange errors wrap an exchange error whose own message or debug form is nested inside.
 * source_chain exposes only the wrapped error's message.
 */
#include "vrk_compiler/error.hpp"

#include <fmt/format.h>

#include "vrk_base/display.hpp"

namespace vrk_compiler {

const std::string& CompileError::text() const {
  // A static empty string lets the returned reference outlive the call when the payload holds no
  // string.
  static const std::string empty;
  const std::string* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : empty;
}

std::string CompileError::message() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", text());
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", text());
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", exchange_error()->message());
  }
  // Reached only if kind_ is none of the three cases, giving an empty string.
  return {};
}

std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("Graph({})", vrk_base::debug_str(text()));
    case Kind::Memory:
      return fmt::format("Memory({})", vrk_base::debug_str(text()));
    case Kind::Exchange:
      return fmt::format("Exchange({})", exchange_error()->debug());
  }
  return {};
}

std::vector<std::string> CompileError::source_chain() const {
  // The chain holds one entry when an exchange error is wrapped, and is empty otherwise.
  if (const vrk_exchange::ExchangeError* source = exchange_error()) return {source->message()};
  return {};
}

}  // namespace vrk_compiler
