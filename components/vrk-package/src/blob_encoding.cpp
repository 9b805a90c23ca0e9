// Parallel encoding of package blobs into their stored forms.
#include "blob_encoding.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <zstd.h>
#include <zstd_errors.h>

#include "vrk_base/align.hpp"
#include "vrk_base/try.hpp"
#include "vrk_parallel/parallel.hpp"

namespace vrk_package::detail {
namespace {

constexpr int kZstdLevel = 3;
// Frames go into large mappings: one fault per huge page rather than per
// small page, and no allocator that zeroes or copies on growth. Each worker
// reserves room for every blob's bound at once: only the pages its frames
// reach are ever faulted in, and no frame is left short of room at the end
// of a chunk, so no partly used huge page but the last is zeroed for nothing.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct ZstdContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter>;

PackageError zstd_failure(std::size_t code) {
  return PackageError::io(static_cast<std::int64_t>(ZSTD_getErrorCode(code)), ZSTD_getErrorName(code));
}

std::expected<Mapping, PackageError> map_frames(std::size_t at_least) {
  const std::size_t size = vrk_base::align_up(at_least, kHugePage);
  void* address =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) return std::unexpected(PackageError::io_os(errno));
  // Only advice: without transparent huge pages the mapping works the same.
  ::madvise(address, size, MADV_HUGEPAGE);
  return Mapping(address, size);
}

// One worker's compression context and the frames it has written.
class Encoder {
 public:
  // `reserve`: the room to map when the first frame needs some.
  explicit Encoder(std::size_t reserve) : context_(ZSTD_createCCtx()), reserve_(reserve) {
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
      VRK_ASSIGN_OR_RETURN(auto mapped, map_frames(std::max(bound, std::exchange(reserve_, 0))));
      frames_.push_back(std::move(mapped));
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
  std::size_t reserve_ = 0;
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

std::expected<EncodedBlobs, PackageError> encode_blobs(const std::vector<Blob>& blobs) {
  EncodedBlobs out;
  out.blobs.resize(blobs.size());
  std::vector<std::optional<PackageError>> failures(blobs.size());
  // Saturates rather than wraps: a bound that is an error is reported by the
  // blob's own encoding.
  std::size_t bounds = 0;
  for (const Blob& blob : blobs) {
    const std::size_t bound = ZSTD_compressBound(blob.bytes.size());
    if (ZSTD_isError(bound) || bound > std::numeric_limits<std::size_t>::max() / 2 - bounds) break;
    bounds += bound;
  }
  vrk_parallel::PerThread<Encoder> encoders(bounds);
  vrk_parallel::for_each_range(0, blobs.size(), [&](vrk_parallel::Range range) {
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
