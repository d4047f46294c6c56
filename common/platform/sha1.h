// SHA-1 and a comparison of secrets through the platform's cryptography:
// OpenSSL on Linux (sha1_posix.cpp), the system's CNG provider on Windows
// (sha1_win.cpp). Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kirv::platform {

using Sha1Digest = std::array<uint8_t, 20>;
Sha1Digest Sha1(std::string_view bytes);

// True when the `size` bytes at `a` and `b` are the same; takes as long
// whichever byte differs, so that a caller checking a signature does not
// tell how much of a guess was right.
bool SameBytesInConstantTime(const void* a, const void* b, size_t size);

}  // namespace kirv::platform
