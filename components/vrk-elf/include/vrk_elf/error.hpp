#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace vrk_elf {

// An error of the ELF object reader: a parse or lookup failure.
struct ObjectError {
  std::string text;

  std::string message() const { return text; }
  std::string debug() const;
  friend bool operator==(const ObjectError&, const ObjectError&) = default;
};

// An error of a JSON reader. Nothing in this component produces one, but the
// error type keeps the case so that callers can report metadata failures.
struct JsonError {
  std::string text;

  std::string message() const { return text; }
  std::string debug() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The one error of the device toolchain, the kernel cache, the object check
// and the linker.
class ElfError {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  // Operating-system and reader errors propagate unchanged, so both convert
  // implicitly.
  ElfError(std::error_code error) : kind_(Kind::Io), io_(error) {}
  ElfError(ObjectError error) : kind_(Kind::Object), text_(std::move(error.text)) {}

  static ElfError io(std::error_code error) { return ElfError(error); }
  static ElfError io_errno(int errno_value) { return ElfError(std::error_code(errno_value, std::system_category())); }
  // An operating-system error with what was being done, such as
  // `read "add_f16.S"`: reported as the first cause, before the system's
  // own text and number.
  static ElfError io_at(std::error_code error, std::string context) {
    ElfError out(error);
    out.text_ = std::move(context);
    return out;
  }
  static ElfError io_errno_at(int errno_value, std::string context) {
    return io_at(std::error_code(errno_value, std::system_category()), std::move(context));
  }
  static ElfError object(std::string text) { return ElfError(ObjectError{std::move(text)}); }
  static ElfError json(JsonError error) { return ElfError(Kind::Json, std::move(error.text)); }
  static ElfError tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
  static ElfError link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The held operating-system error (`Io` only; empty otherwise).
  const std::error_code& io_error() const noexcept { return io_; }
  // The held text: the tool or link text, the reader's message, or the
  // context of an `Io` error (empty when it has none).
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  std::string debug() const;
  // The held error's display text for `Io`, `Object` and `Json`; an `Io`
  // error with a context gives the context, then the system's text with its
  // number ("No such file or directory (os error 2)").
  std::vector<std::string> source_chain() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;

 private:
  ElfError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::error_code io_;
  std::string text_;
};

}  // namespace vrk_elf
