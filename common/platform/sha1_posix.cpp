// SHA-1 through OpenSSL's digest interface.
#include "common/platform/sha1.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kirv::platform {

// Hands hashing and comparison to OpenSSL, one call each, with no state kept between calls.
Sha1Digest Sha1(std::string_view bytes) {
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return digest;
}

// CRYPTO_memcmp gives 0 for equal bytes; other results carry no order.
bool SameBytesInConstantTime(const void* a, const void* b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

}  // namespace kirv::platform
