#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrk_package {

// The error of the package model, its validation and the package and report
// writers. Every case but `Invalid` wraps a lower layer's error, kept here as
// its display text (and, for `Io`, its numeric code) so that this header does
// not pull in the message library.
class PackageError {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // The message library failed (building or writing a message).
  static PackageError capnp(std::string description);
  // The message library failed on a system call (writing a message), whose
  // errno is kept as `code()`.
  static PackageError capnp_os(std::string description, int errno_value);
  // An operating-system I/O error, from its errno value.
  static PackageError io_os(int errno_value);
  // Any other I/O failure that has a code and a text of its own (the
  // compressor's failures are reported this way).
  static PackageError io(std::int64_t code, std::string description);
  static PackageError utf8(std::string description);
  static PackageError schema_enum(std::string description);
  static PackageError invalid(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The payload's own display text (the `Invalid` text for that case).
  const std::string& detail() const noexcept { return detail_; }
  // The numeric code of an `Io` payload (errno or the library's code), or
  // the errno of a `Capnp` system-call failure; 0 otherwise.
  std::int64_t code() const noexcept { return code_; }

  // "Cap'n Proto error: {}", "I/O error: {}", "invalid UTF-8 text: {}",
  // "unknown schema enum value: {}" or "invalid package: {}".
  std::string message() const;
  // The case name and the payload, e.g. `Invalid("unknown tile 5")`.
  std::string debug() const;
  // The wrapped error's display text; empty for `Invalid`.
  std::vector<std::string> source_chain() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  PackageError(Kind kind, std::string detail, std::int64_t code = 0)
      : kind_(kind), code_(code), detail_(std::move(detail)) {}

  Kind kind_;
  std::int64_t code_;
  std::string detail_;
};

}  // namespace vrk_package
