#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vrk_base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of one byte range.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// Incremental SHA-256. Digesting memory cannot fail short of the library
// being unusable, so failures are invariant violations (exit 101).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX, kept out of this header
};

}  // namespace vrk_base
