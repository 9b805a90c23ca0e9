#include "message_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <capnp/serialize.h>
#include <kj/debug.h>
#include <kj/io.h>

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

MappedMessageBuilder::~MappedMessageBuilder() {
  for (auto segment : segments_) ::munmap(segment.begin(), segment.size() * sizeof(capnp::word));
}

kj::ArrayPtr<capnp::word> MappedMessageBuilder::allocateSegment(unsigned int minimum_size) {
  // A segment counts at most 2^29 - 1 words.
  constexpr unsigned int kMaxSegmentWords = (1u << 29) - 1;
  KJ_REQUIRE(minimum_size <= kMaxSegmentWords, "segment is too large for a message", minimum_size);
  // The growth of the message library's own builder: the first segment takes
  // the suggested size, then each new one at least the size of all before.
  const unsigned int size = std::max(minimum_size, next_size_);
  void* address = ::mmap(nullptr, std::size_t{size} * sizeof(capnp::word), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) KJ_FAIL_SYSCALL("mmap", errno, size);
  segments_.push_back(kj::arrayPtr(static_cast<capnp::word*>(address), size));
  if (segments_.size() == 1) {
    next_size_ = size;
  } else {
    next_size_ = size <= kMaxSegmentWords - next_size_ ? next_size_ + size : kMaxSegmentWords;
  }
  return segments_.back();
}

namespace {

// Forwards a message's framing and segments to the file as one gather write,
// with the spliced ranges cut out of the segments and their bytes put in.
class SplicingStream final : public kj::OutputStream {
 public:
  SplicingStream(int fd, std::span<const Spliced> spliced) : out_(fd), spliced_(spliced) {}

  void write(const void* buffer, size_t size) override {
    const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
    write(kj::arrayPtr(&piece, 1));
  }

  void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    std::vector<kj::ArrayPtr<const kj::byte>> out;
    out.reserve(pieces.size() + 2 * spliced_.size());
    for (const auto piece : pieces) {
      const kj::byte* from = piece.begin();
      // Segments are not in address order; find the ranges inside this one.
      auto next = std::ranges::lower_bound(spliced_, piece.begin(), {}, &Spliced::at);
      for (; next != spliced_.end() && next->at < piece.end(); ++next) {
        KJ_ASSERT(next->at + next->size <= piece.end(), "spliced bytes cross a segment end");
        if (next->at != from) out.emplace_back(from, next->at);
        out.emplace_back(reinterpret_cast<const kj::byte*>(next->bytes), next->size);
        from = next->at + next->size;
      }
      if (from != piece.end()) out.emplace_back(from, piece.end());
    }
    out_.write(kj::arrayPtr(out.data(), out.size()));
  }

 private:
  kj::FdOutputStream out_;
  std::span<const Spliced> spliced_;
};

}  // namespace

std::expected<void, PackageError> write_message(capnp::MessageBuilder& message, std::span<const Spliced> spliced,
                                                OwnedFd& file) {
  auto written = catch_capnp([&]() -> std::expected<void, PackageError> {
    SplicingStream stream(file.get(), spliced);
    capnp::writeMessage(stream, message);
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
