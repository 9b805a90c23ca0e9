#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include <capnp/message.h>
#include <kj/exception.h>

#include "vrk_package/error.hpp"

namespace vrk_package::detail {

// An output file descriptor handed to a writer, closed exactly once.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const noexcept { return fd_; }
  // Closes now and reports a failure: data the kernel accepted may still be
  // lost at close (network and quota-limited file systems report it there).
  std::expected<void, PackageError> close();

 private:
  int fd_;
};

// Runs `build` (code that fills a message and may throw the message
// library's exceptions) and turns those exceptions into `Capnp` errors.
template <class F>
auto catch_capnp(F&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::capnp(std::string(exception.getDescription().cStr())));
  }
}

// Writes the message to the file in the standard unpacked stream framing and
// closes it.
std::expected<void, PackageError> write_message(capnp::MessageBuilder& message, OwnedFd& file);

// The length of a message list, refused (as the message library's error)
// beyond what a list pointer can hold.
unsigned int list_length(std::size_t length);

}  // namespace vrk_package::detail
