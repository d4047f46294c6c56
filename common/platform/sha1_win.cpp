// SHA-1 through the system's CNG provider (bcrypt).
#include "common/platform/sha1.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace kirv::platform {
namespace {

// The provider is opened once for the process; a CNG algorithm handle may
// be used from any thread.
BCRYPT_ALG_HANDLE Sha1Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) {
      throw std::runtime_error("the system offers no SHA-1 provider");
    }
    return h;
  }();
  return provider;
}

}  // namespace

Sha1Digest Sha1(std::string_view bytes) {
  Sha1Digest digest{};
  // BCryptHash hashes the text in one call; it takes a non-const buffer
  // that it only reads.
  if (BCryptHash(Sha1Provider(), nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                 static_cast<ULONG>(bytes.size()), digest.data(), static_cast<ULONG>(digest.size())) < 0) {
    throw std::runtime_error("SHA-1 failed");
  }
  return digest;
}

// CNG has no comparison of its own: every byte is looked at, the
// differences gathered through a volatile so that the compiler cannot end
// the loop at the first one.
bool SameBytesInConstantTime(const void* a, const void* b, size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  volatile unsigned char differences = 0;
  for (size_t i = 0; i < size; ++i) differences = static_cast<unsigned char>(differences | (x[i] ^ y[i]));
  return differences == 0;
}

}  // namespace kirv::platform
