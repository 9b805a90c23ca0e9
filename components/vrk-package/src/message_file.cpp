#include "message_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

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

namespace {

// Zeroed segment space kept between messages, best fit first.
class SegmentPool {
 public:
  struct Entry {
    capnp::word* address = nullptr;
    std::size_t words = 0;
  };

  static SegmentPool& instance() {
    static SegmentPool pool;
    return pool;
  }

  std::optional<Entry> take(std::size_t words) {
    const std::lock_guard lock(mutex_);
    auto best = free_.end();
    for (auto entry = free_.begin(); entry != free_.end(); ++entry) {
      if (entry->words >= words && (best == free_.end() || entry->words < best->words)) best = entry;
    }
    if (best == free_.end()) return std::nullopt;
    const Entry taken = *best;
    free_.erase(best);
    return taken;
  }

  void give_back(Entry entry) {
    {
      const std::lock_guard lock(mutex_);
      if (free_.size() < kMaxKept) {
        free_.push_back(entry);
        return;
      }
    }
    ::munmap(entry.address, entry.words * sizeof(capnp::word));
  }

 private:
  // Address space only: of a kept segment, just the pages a message wrote
  // stay resident.
  static constexpr std::size_t kMaxKept = 64;

  std::mutex mutex_;
  std::vector<Entry> free_;
};

}  // namespace

MappedMessageBuilder::~MappedMessageBuilder() {
  for (const Mapped& segment : segments_) ::munmap(segment.address, segment.words * sizeof(capnp::word));
}

void MappedMessageBuilder::recycle(std::span<const Spliced> spliced) {
  for (const auto used : getSegmentsForOutput()) {
    const kj::byte* from = used.asBytes().begin();
    const kj::byte* const end = used.asBytes().end();
    auto next = std::ranges::lower_bound(spliced, from, {}, &Spliced::at);
    for (; next != spliced.end() && next->at < end; ++next) {
      std::memset(const_cast<kj::byte*>(from), 0, static_cast<std::size_t>(next->at - from));
      from = next->at + next->size;
    }
    std::memset(const_cast<kj::byte*>(from), 0, static_cast<std::size_t>(end - from));
  }
  for (const Mapped& segment : segments_) SegmentPool::instance().give_back({segment.address, segment.words});
  segments_.clear();
}

kj::ArrayPtr<capnp::word> MappedMessageBuilder::allocateSegment(unsigned int minimum_size) {
  // A segment counts at most 2^29 - 1 words.
  constexpr unsigned int kMaxSegmentWords = (1u << 29) - 1;
  KJ_REQUIRE(minimum_size <= kMaxSegmentWords, "segment is too large for a message", minimum_size);
  // The growth of the message library's own builder: the first segment takes
  // the suggested size, then each new one at least the size of all before.
  const unsigned int size = std::max(minimum_size, next_size_);
  Mapped mapped;
  if (const auto kept = SegmentPool::instance().take(size)) {
    mapped = Mapped{kept->address, kept->words};
  } else {
    void* address = ::mmap(nullptr, std::size_t{size} * sizeof(capnp::word), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) KJ_FAIL_SYSCALL("mmap", errno, size);
    mapped = Mapped{static_cast<capnp::word*>(address), size};
  }
  segments_.push_back(mapped);
  if (segments_.size() == 1) {
    next_size_ = size;
  } else {
    next_size_ = size <= kMaxSegmentWords - next_size_ ? next_size_ + size : kMaxSegmentWords;
  }
  // Exactly the size asked for, whatever was mapped: the size decides where
  // the message's objects go.
  return kj::arrayPtr(mapped.address, size);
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
