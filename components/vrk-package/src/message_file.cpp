#include "message_file.hpp"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>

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
  return write_message(message, std::span<const Spliced>(), file);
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
// with the spliced ranges cut out of the segments and their bytes put in. A
// failed write is the message library's error, as its own streams report it,
// and its system error number is kept for the report.
class SplicingStream final : public kj::OutputStream {
 public:
  SplicingStream(int fd, std::span<const Spliced> spliced) : fd_(fd), spliced_(spliced) {}

  int error() const noexcept { return error_; }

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
    write_all(out);
  }

 private:
  void write_all(std::vector<kj::ArrayPtr<const kj::byte>>& pieces) {
    std::vector<struct iovec> vectors;
    vectors.reserve(pieces.size());
    for (const auto piece : pieces) {
      if (piece.size() != 0) vectors.push_back({const_cast<kj::byte*>(piece.begin()), piece.size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
      const ssize_t put = ::writev(fd_, vectors.data() + first, count);
      if (put < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        const int fd = fd_;
        // The text the message library's own file stream gives.
        KJ_FAIL_SYSCALL("::writev(fd, ...)", error_, fd);
      }
      // Skip what was written, possibly ending inside a vector.
      auto left = static_cast<std::size_t>(put);
      while (first < vectors.size() && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
      if (left != 0) {
        vectors[first].iov_base = static_cast<kj::byte*>(vectors[first].iov_base) + left;
        vectors[first].iov_len -= left;
      }
    }
  }

  int fd_;
  std::span<const Spliced> spliced_;
  int error_ = 0;
};

}  // namespace

std::expected<void, PackageError> write_message(capnp::MessageBuilder& message, std::span<const Spliced> spliced,
                                                OwnedFd& file) {
  SplicingStream stream(file.get(), spliced);
  auto written = catch_capnp([&]() -> std::expected<void, PackageError> {
    capnp::writeMessage(stream, message);
    return {};
  });
  if (!written) {
    if (stream.error() != 0) return std::unexpected(PackageError::capnp_os(written.error().detail(), stream.error()));
    return written;
  }
  return file.close();
}

unsigned int list_length(std::size_t length) {
  // A list pointer counts at most 2^29 - 1 elements (or words).
  constexpr std::size_t kMaxListLength = (std::size_t{1} << 29) - 1;
  KJ_REQUIRE(length <= kMaxListLength, "list is too long for a message", length);
  return static_cast<unsigned int>(length);
}

}  // namespace vrk_package::detail
