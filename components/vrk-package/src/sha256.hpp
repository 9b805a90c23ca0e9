#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vrk_package/application.hpp"

namespace vrk_package::detail {

// SHA-256 of one byte range.
Digest sha256(std::span<const std::uint8_t> bytes);

// Incremental SHA-256; the context is released with the object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  Digest finish();

 private:
  void* context_;  // EVP_MD_CTX, kept opaque here
};

}  // namespace vrk_package::detail
