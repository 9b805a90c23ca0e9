#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrk_elf/error.hpp"
#include "vrk_package/error.hpp"

namespace vrk_driver {

// An operating-system error number, captured right after the failing call.
struct OsError {
  int code = 0;

  // The system's description and the number: "No such file or directory (os error 2)".
  std::string message() const;
  // `Os { code: 2, message: "No such file or directory" }`.
  std::string debug() const;
  // The calling thread's last error (errno).
  static OsError last() noexcept;

  friend bool operator==(const OsError&, const OsError&) = default;
};

// The error of every fallible operation of the driver.
class DriverError {
 public:
  enum class Kind : std::uint8_t { Io, Invalid, Timeout, Package, Elf };

  static DriverError Io(std::string_view operation, OsError source);
  static DriverError Invalid(std::string text);
  static DriverError Timeout(std::string text);
  static DriverError Package(vrk_package::PackageError error);
  static DriverError Elf(vrk_elf::ObjectError error);

  // Lower errors convert into the case that holds them.
  DriverError(vrk_package::PackageError error);  // NOLINT(google-explicit-constructor)
  DriverError(vrk_elf::ObjectError error);        // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return kind_; }
  // `Io`: the failed step; `Invalid` and `Timeout`: the message text.
  const std::string& text() const noexcept { return text_; }
  // `Io` only (code 0 otherwise).
  OsError os_error() const noexcept { return os_; }
  // `Package` / `Elf` only.
  const vrk_package::PackageError* package_error() const noexcept;
  const vrk_elf::ObjectError* elf_error() const noexcept;

  // "{operation}: {os error}", "invalid device data: {}", "device timeout: {}",
  // "package error: {}" or "ELF error: {}".
  std::string message() const;
  // `Io { operation: "attach VRK", source: Os { .. } }`, `Invalid("...")`, ...
  std::string debug() const;
  // Display texts of the wrapped errors, nearest first.
  std::vector<std::string> source_chain() const;

  friend bool operator==(const DriverError&, const DriverError&) = default;

 private:
  DriverError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  OsError os_{};
  std::variant<std::monostate, vrk_package::PackageError, vrk_elf::ObjectError> wrapped_{};
};

// `Io` with the operation text and the calling thread's last error (errno).
DriverError io_error(std::string_view operation);
// `Io` with an error captured earlier.
DriverError io_error(std::string_view operation, OsError source);

}  // namespace vrk_driver
