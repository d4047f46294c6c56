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

}  // namespace kirv::platform
