/*
 * Builds `PackageError` values of each kind and renders them as a user message, a debug form and a
 * source chain. Each factory fixes the kind. `io_os` and `capnp_os` also keep an errno value, and
 * `io` keeps a caller's code, such as a zstd error code.
 */
#include "vrk_package/error.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vrk_base/display.hpp"
#include "vrk_base/fatal.hpp"

namespace vrk_package {

PackageError PackageError::capnp(std::string description) {
  return PackageError(Kind::Capnp, std::move(description));
}

PackageError PackageError::capnp_os(std::string description, int errno_value) {
  return PackageError(Kind::Capnp, std::move(description), errno_value);
}

// The errno value serves both as the kept code and as the source of the text.
PackageError PackageError::io_os(int errno_value) {
  // strerror's buffer is not ours to keep; copy it at once.
  return PackageError(Kind::Io, std::string(std::strerror(errno_value)), errno_value);
}

PackageError PackageError::io(std::int64_t code, std::string description) {
  return PackageError(Kind::Io, std::move(description), code);
}

PackageError PackageError::utf8(std::string description) {
  return PackageError(Kind::Utf8, std::move(description));
}

PackageError PackageError::schema_enum(std::string description) {
  return PackageError(Kind::SchemaEnum, std::move(description));
}

PackageError PackageError::invalid(std::string text) {
  return PackageError(Kind::Invalid, std::move(text));
}

// The switch returns for every kind. `VRK_UNREACHABLE` is reached only with a value outside the
// enumeration.
std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Capnp:
      return fmt::format("Cap'n Proto error: {}", detail_);
    case Kind::Io:
      return fmt::format("I/O error: {}", detail_);
    case Kind::Utf8:
      return fmt::format("invalid UTF-8 text: {}", detail_);
    case Kind::SchemaEnum:
      return fmt::format("unknown schema enum value: {}", detail_);
    case Kind::Invalid:
      return fmt::format("invalid package: {}", detail_);
  }
  VRK_UNREACHABLE("package error kind");
}

std::string PackageError::debug() const {
  switch (kind_) {
    case Kind::Capnp:
      return fmt::format("Capnp({})", vrk_base::debug_str(detail_));
    case Kind::Io:
      // Only `Io` shows its code; the other kinds render their text alone.
      return fmt::format("Io {{ code: {}, message: {} }}", code_, vrk_base::debug_str(detail_));
    case Kind::Utf8:
      return fmt::format("Utf8({})", vrk_base::debug_str(detail_));
    case Kind::SchemaEnum:
      return fmt::format("SchemaEnum({})", vrk_base::debug_str(detail_));
    case Kind::Invalid:
      return fmt::format("Invalid({})", vrk_base::debug_str(detail_));
  }
  VRK_UNREACHABLE("package error kind");
}

// An `Invalid` error's text is already its whole message, so its chain is empty. Every other kind
// gives its detail as a single underlying cause.
std::vector<std::string> PackageError::source_chain() const {
  if (kind_ == Kind::Invalid) return {};
  return {detail_};
}

}  // namespace vrk_package
