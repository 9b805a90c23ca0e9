/*
 * Formats driver failures as text. `DriverError` is tagged by kind: Io keeps the operation text
 * and an `OsError`, Invalid and Timeout keep only text, and Package and Elf wrap another error in
 * a variant. `message`, `debug` and `source_chain` each switch on that kind. `OsError` turns an
 * errno code into readable text.
 */
#include "vrk_driver/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vrk_base/display.hpp"

namespace vrk_driver {
namespace {

std::string describe_errno(int code) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text);
}

}  // namespace

// A code of 2 reads as "<system text> (os error 2)".
std::string OsError::message() const { return fmt::format("{} (os error {})", describe_errno(code), code); }

std::string OsError::debug() const {
  return vrk_base::DebugStruct("Os")
      .field("code", std::to_string(code))
      .field("message", vrk_base::debug_str(describe_errno(code)))
      .finish();
}

// Must run straight after the failing call, before anything else can change errno.
OsError OsError::last() noexcept { return OsError{errno}; }

DriverError DriverError::Io(std::string_view operation, OsError source) {
  DriverError error(Kind::Io, std::string(operation));
  error.os_ = source;
  return error;
}

DriverError DriverError::Invalid(std::string text) { return DriverError(Kind::Invalid, std::move(text)); }

DriverError DriverError::Timeout(std::string text) { return DriverError(Kind::Timeout, std::move(text)); }

DriverError DriverError::Package(vrk_package::PackageError error) { return DriverError(std::move(error)); }

DriverError DriverError::Elf(vrk_elf::ObjectError error) { return DriverError(std::move(error)); }

// The kind and the variant alternative are set together, so `package_error()` and `elf_error()`
// are non-null in the switch cases that dereference them.
DriverError::DriverError(vrk_package::PackageError error) : kind_(Kind::Package), wrapped_(std::move(error)) {}

DriverError::DriverError(vrk_elf::ObjectError error) : kind_(Kind::Elf), wrapped_(std::move(error)) {}

const vrk_package::PackageError* DriverError::package_error() const noexcept {
  return std::get_if<vrk_package::PackageError>(&wrapped_);
}

const vrk_elf::ObjectError* DriverError::elf_error() const noexcept {
  return std::get_if<vrk_elf::ObjectError>(&wrapped_);
}

std::string DriverError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("{}: {}", text_, os_.message());
    case Kind::Invalid:
      // The error from the path check in `Device::open` reads "invalid device data: NUL in path".
      return fmt::format("invalid device data: {}", text_);
    case Kind::Timeout:
      return fmt::format("device timeout: {}", text_);
    case Kind::Package:
      return fmt::format("package error: {}", package_error()->message());
    case Kind::Elf:
      return fmt::format("ELF error: {}", elf_error()->message());
  }
  // Reached only for a kind outside the enumerators; the result is then an empty string.
  return {};
}

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return vrk_base::DebugStruct("Io")
          .field("operation", vrk_base::debug_str(text_))
          .field("source", os_.debug())
          .finish();
    case Kind::Invalid:
      return vrk_base::DebugTuple("Invalid").field(vrk_base::debug_str(text_)).finish();
    case Kind::Timeout:
      return vrk_base::DebugTuple("Timeout").field(vrk_base::debug_str(text_)).finish();
    case Kind::Package:
      return vrk_base::DebugTuple("Package").field(package_error()->debug()).finish();
    case Kind::Elf:
      return vrk_base::DebugTuple("Elf").field(vrk_base::debug_str(elf_error()->text)).finish();
  }
  return {};
}

// An Io error contributes its OS message, and a Package error its own message followed by its
// inner chain. Invalid and Timeout have no source and return an empty list.
std::vector<std::string> DriverError::source_chain() const {
  switch (kind_) {
    case Kind::Io:
      return {os_.message()};
    case Kind::Package: {
      std::vector<std::string> chain{package_error()->message()};
      for (auto& source : package_error()->source_chain()) chain.push_back(std::move(source));
      return chain;
    }
    case Kind::Elf:
      return {elf_error()->message()};
    case Kind::Invalid:
    case Kind::Timeout:
      return {};
  }
  return {};
}

// Reads errno at once, so it belongs directly after the failing call; the two-argument form takes
// a code captured earlier.
DriverError io_error(std::string_view operation) { return DriverError::Io(operation, OsError::last()); }

DriverError io_error(std::string_view operation, OsError source) { return DriverError::Io(operation, source); }

}  // namespace vrk_driver
