/*
 * Builds the display and debug texts of the model readers' errors, and the chain of cause texts
 * that a ModelError reports. ModelError holds one of four payloads in a std::variant, and kind()
 * is that variant's index. Each kind-specific accessor checks the kind with VRK_ASSERT before
 * std::get. message and debug wrap the payload's own text in a per-kind prefix. source_chain
 * instead lays out, in order, what the error concerns and then the underlying reader text.
 */
#include "vrk_models/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_models {

// A non-empty description replaces the system's text; otherwise the code is looked up, so code 2
// gives "No such file or directory".
std::string IoError::message() const {
  return description.empty() ? std::generic_category().message(code) : description;
}

std::string IoError::debug() const {
  // The debug form quotes the message through debug_str, so the message may come from the system
  // text or from the description.
  return fmt::format("Os {{ code: {}, message: {} }}", code, vrk_base::debug_str(message()));
}

std::string JsonError::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", vrk_base::debug_str(text), line, column);
}

std::string SafeTensorError::message() const {
  switch (kind_) {
    case Kind::HeaderTooSmall:
      return "header too small";
    case Kind::HeaderTooLarge:
      return "header too large";
    case Kind::InvalidHeaderLength:
      return "invalid header length";
    case Kind::InvalidHeaderUtf8:
      return fmt::format("invalid UTF-8 in header: {}", detail_);
    case Kind::InvalidHeaderJson:
      return fmt::format("invalid JSON in header: {}", detail_);
    case Kind::InvalidOffset:
      return fmt::format("invalid offset for tensor `{}`", detail_);
    case Kind::ValidationOverflow:
      return "overflow computing buffer size from shape and/or element type";
    case Kind::TensorInvalidInfo:
      return "invalid shape, data type, or offset for tensor";
    case Kind::MetadataIncompleteBuffer:
      return "incomplete metadata, file not fully covered";
    case Kind::TensorNotFound:
      return fmt::format("tensor `{}` not found", detail_);
  }
  // Reached only by a kind value outside the enumerators, since every enumerator returns inside
  // the switch.
  VRK_UNREACHABLE("safetensors error kind");
}

std::string SafeTensorError::debug() const {
  // Debug form for the kinds that carry a detail: the kind name with the detail quoted, as in
  // InvalidOffset("name").
  auto with = [this](const char* name) { return fmt::format("{}({})", name, vrk_base::debug_str(detail_)); };
  switch (kind_) {
    case Kind::HeaderTooSmall:
      return "HeaderTooSmall";
    case Kind::HeaderTooLarge:
      return "HeaderTooLarge";
    case Kind::InvalidHeaderLength:
      return "InvalidHeaderLength";
    case Kind::InvalidHeaderUtf8:
      return with("InvalidHeaderUtf8");
    case Kind::InvalidHeaderJson:
      return with("InvalidHeaderJson");
    case Kind::InvalidOffset:
      return with("InvalidOffset");
    case Kind::ValidationOverflow:
      return "ValidationOverflow";
    case Kind::TensorInvalidInfo:
      return "TensorInvalidInfo";
    case Kind::MetadataIncompleteBuffer:
      return "MetadataIncompleteBuffer";
    case Kind::TensorNotFound:
      return with("TensorNotFound");
  }
  VRK_UNREACHABLE("safetensors error kind");
}

const IoError& ModelError::io() const {
  // The kind check comes before std::get, so asking for the wrong payload fails the assertion.
  VRK_ASSERT(kind() == Kind::Io);
  return std::get<IoError>(payload_);
}
const JsonError& ModelError::json() const {
  VRK_ASSERT(kind() == Kind::Json);
  return std::get<JsonError>(payload_);
}
const SafeTensorError& ModelError::safetensors() const {
  VRK_ASSERT(kind() == Kind::SafeTensors);
  return std::get<SafeTensorError>(payload_);
}
const std::string& ModelError::invalid_text() const {
  VRK_ASSERT(kind() == Kind::Invalid);
  return std::get<InvalidText>(payload_).text;
}

// Each kind adds a prefix naming the reader that failed, in front of the payload's own display
// text.
std::string ModelError::message() const {
  switch (kind()) {
    case Kind::Io:
      return fmt::format("I/O error: {}", io().message());
    case Kind::Json:
      return fmt::format("model metadata error: {}", json().message());
    case Kind::SafeTensors:
      return fmt::format("SafeTensors error: {}", safetensors().message());
    case Kind::Invalid:
      return fmt::format("invalid SigLIP model: {}", invalid_text());
  }
  VRK_UNREACHABLE("model error kind");
}

std::string ModelError::debug() const {
  switch (kind()) {
    case Kind::Io:
      return fmt::format("Io({})", io().debug());
    case Kind::Json:
      return fmt::format("Json({})", json().debug());
    case Kind::SafeTensors:
      return fmt::format("SafeTensors({})", safetensors().debug());
    case Kind::Invalid:
      return fmt::format("Invalid({})", vrk_base::debug_str(invalid_text()));
  }
  VRK_UNREACHABLE("model error kind");
}

// The Io case has three forms: with no context, just the message; with a description, the context
// and then the description; otherwise the context and then the system text with its number, such
// as "No such file or directory (os error 2)".
std::vector<std::string> ModelError::source_chain() const {
  switch (kind()) {
    case Kind::Io: {
      const IoError& error = io();
      if (error.context.empty()) return {error.message()};
      if (!error.description.empty()) return {error.context, error.description};
      return {error.context, fmt::format("{} (os error {})", error.message(), error.code)};
    }
    case Kind::Json:
      return {json().message()};
    case Kind::SafeTensors: {
      const SafeTensorError& error = safetensors();
      std::vector<std::string> chain;
      if (!error.context().empty()) chain.push_back(error.context());
      // The TensorInvalidInfo message does not name the tensor, so the quoted name is added as its
      // own entry before the message.
      if (error.kind() == SafeTensorError::Kind::TensorInvalidInfo && !error.detail().empty())
        chain.push_back(fmt::format("tensor {}", vrk_base::debug_str(error.detail())));
      chain.push_back(error.message());
      return chain;
    }
    case Kind::Invalid:
      // An Invalid error wraps no reader error, so its chain is empty.
      return {};
  }
  VRK_UNREACHABLE("model error kind");
}

}  // namespace vrk_models
