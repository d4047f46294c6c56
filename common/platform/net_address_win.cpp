// Numeric IP addresses through Winsock's InetPton (needs no WSAStartup).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "common/platform/net_address.h"

namespace kirv::platform {

bool ParseIpAddress(std::string_view text, IpAddress& out) {
  // The system reads up to a NUL: text after one must not pass unseen.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  IN_ADDR v4{};
  if (InetPtonA(AF_INET, s.c_str(), &v4) == 1) {
    out = IpAddress{};
    std::memcpy(out.bytes.data(), &v4, 4);
    return true;
  }
  IN6_ADDR v6{};
  if (InetPtonA(AF_INET6, s.c_str(), &v6) == 1) {
    out = IpAddress{true, {}};
    std::memcpy(out.bytes.data(), &v6, 16);
    return true;
  }
  return false;
}

}  // namespace kirv::platform
