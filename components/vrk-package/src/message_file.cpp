#include "message_file.hpp"

#include <cerrno>
#include <unistd.h>

#include <capnp/serialize.h>
#include <kj/debug.h>

namespace vrk_package::detail {

OwnedFd::~OwnedFd() {
  // Only reached on paths that already report an error of their own.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, PackageError> OwnedFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // On Linux the descriptor is gone even when close reports EINTR, and EINTR
  // says nothing about the data; every other failure is a lost write.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(PackageError::io_os(errno));
  return {};
}

std::expected<void, PackageError> write_message(capnp::MessageBuilder& message, OwnedFd& file) {
  auto written = catch_capnp([&]() -> std::expected<void, PackageError> {
    capnp::writeMessageToFd(file.get(), message);
    return {};
  });
  if (!written) return written;
  return file.close();
}

unsigned int list_length(std::size_t length) {
  // A list pointer counts at most 2^29 - 1 elements (or words).
  constexpr std::size_t kMaxListLength = (std::size_t{1} << 29) - 1;
  KJ_REQUIRE(length <= kMaxListLength, "list is too long for a message", length);
  return static_cast<unsigned int>(length);
}

}  // namespace vrk_package::detail
