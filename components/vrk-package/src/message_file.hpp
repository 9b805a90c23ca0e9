#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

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

// Lays segments out exactly as `capnp::MallocMessageBuilder` does with its
// defaults, so that a message has the same bytes whichever of the two built
// it, but over anonymous mappings: the kernel hands out zero pages on first
// touch, so space reserved for bytes that the file gets from elsewhere (see
// `Spliced`) is never zeroed, written or even faulted in.
class MappedMessageBuilder final : public capnp::MessageBuilder {
 public:
  MappedMessageBuilder() = default;
  ~MappedMessageBuilder() override;
  MappedMessageBuilder(const MappedMessageBuilder&) = delete;
  MappedMessageBuilder& operator=(const MappedMessageBuilder&) = delete;

  kj::ArrayPtr<capnp::word> allocateSegment(unsigned int minimum_size) override;

 private:
  std::vector<kj::ArrayPtr<capnp::word>> segments_;
  unsigned int next_size_ = capnp::SUGGESTED_FIRST_SEGMENT_WORDS;
};

// Bytes that belong at `at` in a message, whose own bytes there are left
// zero; the file gets `bytes` instead.
struct Spliced {
  const kj::byte* at = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

// `write_message`, with each range of `spliced` (non-overlapping, sorted by
// `at`) written from its own bytes in the same gather write as the rest.
std::expected<void, PackageError> write_message(capnp::MessageBuilder& message, std::span<const Spliced> spliced,
                                                OwnedFd& file);

// The length of a message list, refused (as the message library's error)
// beyond what a list pointer can hold.
unsigned int list_length(std::size_t length);

}  // namespace vrk_package::detail
