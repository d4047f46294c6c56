// Numeric IP addresses through inet_pton.
#include "common/platform/net_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace kirv::platform {

bool ParseIpAddress(std::string_view text, IpAddress& out) {
  // The system reads up to a NUL: text after one must not pass unseen.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out = IpAddress{};
    std::memcpy(out.bytes.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    out = IpAddress{true, {}};
    std::memcpy(out.bytes.data(), &v6, 16);
    return true;
  }
  return false;
}

}  // namespace kirv::platform
