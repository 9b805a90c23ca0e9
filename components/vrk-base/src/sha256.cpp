#include "vrk_base/sha256.hpp"

#include <openssl/evp.h>

#include "vrk_base/fatal.hpp"

namespace vrk_base {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  VRK_ASSERT_MSG(ok == 1 && length == digest.size(), "SHA-256 digest failed");
  return digest;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  VRK_ASSERT_MSG(context_ != nullptr, "SHA-256 context allocation failed");
  const int ok = EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
  VRK_ASSERT_MSG(ok == 1, "SHA-256 initialisation failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  const int ok = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
  VRK_ASSERT_MSG(ok == 1, "SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  VRK_ASSERT_MSG(ok == 1 && length == digest.size(), "SHA-256 finalisation failed");
  return digest;
}

}  // namespace vrk_base
