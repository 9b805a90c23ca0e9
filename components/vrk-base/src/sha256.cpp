#include "vrk_base/sha256.hpp"

#include <memory>

#include <openssl/evp.h>

#include "vrk_base/fatal.hpp"

namespace vrk_base {

namespace {

// `EVP_sha256()` makes every digest look the algorithm up again under a
// process-wide lock, which packaging threads hashing many small blobs queue
// on. One fetch serves the process; it is never released, so contexts freed
// at any point of the exit still hold a live algorithm.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  VRK_ASSERT_MSG(algorithm != nullptr, "SHA-256 is not available");
  return algorithm;
}

struct Sha256ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One reusable context per thread for one-shot digests: re-initialising it
// for the same algorithm keeps its state buffer instead of allocating anew.
EVP_MD_CTX& sha256_thread_context() {
  thread_local const std::unique_ptr<EVP_MD_CTX, Sha256ContextFree> context(EVP_MD_CTX_new());
  VRK_ASSERT_MSG(context != nullptr, "SHA-256 context allocation failed");
  return *context;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  EVP_MD_CTX& context = sha256_thread_context();
  Sha256Digest digest{};
  unsigned int length = 0;
  const bool ok = EVP_DigestInit_ex2(&context, sha256_algorithm(), nullptr) == 1 &&
                  EVP_DigestUpdate(&context, bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestFinal_ex(&context, digest.data(), &length) == 1;
  VRK_ASSERT_MSG(ok && length == digest.size(), "SHA-256 digest failed");
  return digest;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  VRK_ASSERT_MSG(context_ != nullptr, "SHA-256 context allocation failed");
  const int ok = EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), sha256_algorithm(), nullptr);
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
