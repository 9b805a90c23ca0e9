#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vrk_package/application.hpp"
#include "vrk_package/error.hpp"

namespace vrk_package::detail {

// An anonymous private mapping, unmapped with its owner.
class Mapping {
 public:
  Mapping() noexcept = default;
  Mapping(void* address, std::size_t size) noexcept : address_(address), size_(size) {}
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  ~Mapping();

  std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(address_); }
  std::size_t size() const noexcept { return size_; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// The stored form of one blob: a view of its own bytes (RAW) or of its zstd
// frame, which lives in `EncodedBlobs::frames`.
struct StoredBlob {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool compressed = false;
  std::size_t frame_size = 0;  // the zstd frame's length, kept or not
};

struct EncodedBlobs {
  std::vector<StoredBlob> blobs;  // in the order of Application::blobs
  std::vector<Mapping> frames;
};

// Compresses every blob into one level-3 zstd frame, on oneTBB's workers
// (one reused compression context each), and keeps the frame where it is
// shorter than the blob. Each frame depends on its blob alone, so the result
// is the same whatever the number of workers. The first failing blob (in
// blob order) is reported.
std::expected<EncodedBlobs, PackageError> encode_blobs(const std::vector<Blob>& blobs);

}  // namespace vrk_package::detail
