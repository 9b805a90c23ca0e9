#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vrk_models {

// An operating-system error number, shown as the system describes it, with
// what was being done (`read "model/config.json"`). An input that is not a
// regular file has no system error: `description` then gives the text.
struct IoError {
  int code = 0;
  std::string context;
  std::string description;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// A JSON reader error: what went wrong and where (1-based line and column of
// the last character read; 0 when the failure has no place in the text).
struct JsonError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The safetensors reader's error. Its context names the file it concerns
// (`read "model/model.safetensors"`), as an I/O error's does; the display
// text leaves it out.
class SafeTensorError {
 public:
  enum class Kind : std::uint8_t {
    HeaderTooSmall,
    HeaderTooLarge,
    InvalidHeaderLength,
    InvalidHeaderUtf8,  // detail: the UTF-8 decoder's text
    InvalidHeaderJson,  // detail: the JSON reader's text
    InvalidOffset,      // detail: tensor name
    ValidationOverflow,
    TensorInvalidInfo,  // detail: tensor name
    MetadataIncompleteBuffer,
    TensorNotFound,  // detail: tensor name
  };

  explicit SafeTensorError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::string& context() const noexcept { return context_; }
  SafeTensorError&& with_context(std::string context) && {
    context_ = std::move(context);
    return std::move(*this);
  }
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const SafeTensorError&, const SafeTensorError&) = default;

 private:
  Kind kind_;
  std::string detail_;
  std::string context_;
};

// The error of the model readers.
class ModelError {
 public:
  enum class Kind : std::uint8_t { Io, Json, SafeTensors, Invalid };

  ModelError(IoError error) : payload_(error) {}
  ModelError(JsonError error) : payload_(std::move(error)) {}
  ModelError(SafeTensorError error) : payload_(std::move(error)) {}
  static ModelError invalid(std::string text) { return ModelError(InvalidText{std::move(text)}); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  // The payload of each case; VRK_ASSERT-checked.
  const IoError& io() const;
  const JsonError& json() const;
  const SafeTensorError& safetensors() const;
  const std::string& invalid_text() const;

  std::string message() const;
  std::string debug() const;
  // Display text of the wrapped reader error (empty for Invalid), after what
  // it concerns where that is known: the context of an I/O or safetensors
  // error (then the system's text with its number, "No such file or
  // directory (os error 2)"), and the tensor whose entry is inconsistent.
  std::vector<std::string> source_chain() const;

  friend bool operator==(const ModelError&, const ModelError&) = default;

 private:
  struct InvalidText {
    std::string text;
    friend bool operator==(const InvalidText&, const InvalidText&) = default;
  };
  explicit ModelError(InvalidText text) : payload_(std::move(text)) {}

  std::variant<IoError, JsonError, SafeTensorError, InvalidText> payload_;
};

}  // namespace vrk_models
