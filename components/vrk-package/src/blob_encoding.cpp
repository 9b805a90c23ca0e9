// Parallel encoding of package blobs into their stored forms.
#include "blob_encoding.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace vrk_package::detail {
namespace {

constexpr int kZstdLevel = 3;
// Frames go into large mappings: one fault per huge page rather than per
// small page, and no allocator that zeroes or copies on growth.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kFrameChunk = std::size_t{16} << 20;

struct ZstdContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter>;

PackageError zstd_failure(std::size_t code) {
  return PackageError::io(static_cast<std::int64_t>(ZSTD_getErrorCode(code)), ZSTD_getErrorName(code));
}

// Frame space outlives a write: the first touch of a fresh page costs a
// kernel fault and a clear of the page (and, in a virtual machine, often a
// fault in the host too), which together cost more than compressing into it.
// Space handed back is kept, up to a bound, for the next write. It is not
// marked MADV_FREE: the kernel then drops the pages soon enough that the next
// write faults them all in again.
class FramePool {
 public:
  static FramePool& instance() {
    static FramePool pool;
    return pool;
  }

  std::expected<Mapping, PackageError> take(std::size_t at_least) {
    {
      const std::lock_guard lock(mutex_);
      // Most recently returned first: its pages are the likeliest to be mapped.
      for (auto kept = free_.rbegin(); kept != free_.rend(); ++kept) {
        if (kept->size() < at_least) continue;
        Mapping taken = std::move(*kept);
        free_.erase(std::next(kept).base());
        kept_bytes_ -= taken.size();
        return taken;
      }
    }
    const std::size_t size = std::max(kFrameChunk, (at_least + kHugePage - 1) / kHugePage * kHugePage);
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return std::unexpected(PackageError::io_os(errno));
    // Only advice: without transparent huge pages the mapping works the same.
    ::madvise(address, size, MADV_HUGEPAGE);
    return Mapping(address, size);
  }

  void give_back(Mapping mapping) {
    if (mapping.data() == nullptr) return;
    const std::lock_guard lock(mutex_);
    if (mapping.size() > kMaxKeptBytes - kept_bytes_) return;  // unmapped here
    kept_bytes_ += mapping.size();
    free_.push_back(std::move(mapping));
  }

 private:
  // Enough for the frames of a package with a few hundred MiB of weights.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{512} << 20;

  std::mutex mutex_;
  std::vector<Mapping> free_;
  std::size_t kept_bytes_ = 0;
};

// One worker's compression context and the frames it has written.
class Encoder {
 public:
  Encoder() : context_(ZSTD_createCCtx()) {
    if (!context_) {
      failure_ = PackageError::io(0, "cannot create a zstd compression context");
    } else if (const std::size_t set = ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, kZstdLevel);
               ZSTD_isError(set)) {
      failure_ = zstd_failure(set);
    }
  }

  std::expected<StoredBlob, PackageError> encode(const std::vector<std::uint8_t>& bytes) {
    if (failure_) return std::unexpected(*failure_);
    const std::size_t bound = ZSTD_compressBound(bytes.size());
    if (ZSTD_isError(bound)) return std::unexpected(zstd_failure(bound));
    if (frames_.empty() || frames_.back().size() - used_ < bound) {
      auto mapped = FramePool::instance().take(bound);
      if (!mapped) return std::unexpected(mapped.error());
      frames_.push_back(std::move(*mapped));
      used_ = 0;
    }
    std::uint8_t* frame = frames_.back().data() + used_;
    const std::size_t written = ZSTD_compress2(context_.get(), frame, bound, bytes.data(), bytes.size());
    if (ZSTD_isError(written)) return std::unexpected(zstd_failure(written));
    if (written < bytes.size()) {
      used_ += written;
      return StoredBlob{frame, written, true, written};
    }
    // The frame's space is taken by the next one.
    return StoredBlob{bytes.data(), bytes.size(), false, written};
  }

  std::vector<Mapping>& frames() { return frames_; }

 private:
  ZstdContext context_;
  std::optional<PackageError> failure_;
  std::vector<Mapping> frames_;
  std::size_t used_ = 0;
};

}  // namespace

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

EncodedBlobs::~EncodedBlobs() {
  for (Mapping& frame : frames) FramePool::instance().give_back(std::move(frame));
}

std::expected<EncodedBlobs, PackageError> encode_blobs(const std::vector<Blob>& blobs) {
  EncodedBlobs out;
  out.blobs.resize(blobs.size());
  std::vector<std::optional<PackageError>> failures(blobs.size());
  tbb::enumerable_thread_specific<Encoder> encoders;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blobs.size()), [&](const tbb::blocked_range<std::size_t>& range) {
    Encoder& encoder = encoders.local();
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto stored = encoder.encode(blobs[i].bytes);
      if (stored) {
        out.blobs[i] = *stored;
      } else {
        failures[i] = std::move(stored.error());
      }
    }
  });
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  for (Encoder& encoder : encoders) {
    std::ranges::move(encoder.frames(), std::back_inserter(out.frames));
  }
  return out;
}

}  // namespace vrk_package::detail
