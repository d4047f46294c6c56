// SHA-1 through the platform's cryptography: OpenSSL on Linux
// (sha1_posix.cpp), the system's CNG provider on Windows (sha1_win.cpp).
// Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kirv::platform {

using Sha1Digest = std::array<uint8_t, 20>;
Sha1Digest Sha1(std::string_view bytes);

}  // namespace kirv::platform
