#pragma once

// The floor that the packaging benchmarks set packaging against: zstd level
// 3 and SHA-256 over every blob of a package, on one thread, which any
// writer of the package file pays at the least.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <vector>

#include "vrk_base/sha256.hpp"
#include "vrk_package/application.hpp"

namespace vrk_runtime::bench {

// Compresses and hashes every blob once; gives the bytes read.
// `compressed` is scratch kept between calls.
inline std::size_t compress_and_hash_blobs(const vrk_package::Application& package,
                                           std::vector<std::uint8_t>& compressed) {
  std::size_t bytes = 0;
  for (const vrk_package::Blob& blob : package.blobs) {
    compressed.resize(ZSTD_compressBound(blob.bytes.size()));
    const std::size_t size =
        ZSTD_compress(compressed.data(), compressed.size(), blob.bytes.data(), blob.bytes.size(), 3);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(vrk_base::sha256(blob.bytes));
    bytes += blob.bytes.size();
  }
  return bytes;
}

}  // namespace vrk_runtime::bench
