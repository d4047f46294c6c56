// Numeric IP addresses as the system's network library reads them
// (inet_pton on Linux, Winsock's InetPton on Windows), so that a setting
// such as [ZEROMQ] AllowFrom means the same on both. Pure functions: safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kirv::platform {

// An IPv4 address in its first 4 bytes or an IPv6 address in all 16, in
// network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// Reads a numeric IPv4 address ("192.168.1.20") or IPv6 address ("fd00::1",
// "::ffff:10.0.0.1"). False for anything else: host names, ranges, blanks,
// an empty text.
bool ParseIpAddress(std::string_view text, IpAddress& out);

}  // namespace kirv::platform
