// For the platform layer's own socket files: numeric addresses to the
// system's socket addresses and back, the same on Linux and Windows
// (tcp_socket.cpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

namespace kirv::platform {

// The socket address of the numeric IPv4 or IPv6 address `ip` at `port`;
// false when `ip` is neither.
bool ToSocketAddress(const std::string& ip, int port, sockaddr_storage& addr, socklen_t& len);
// The numeric address and port `addr` holds; false (nothing set) for any
// other family.
bool FromSocketAddress(const sockaddr_storage& addr, std::string& ip, int& port);

}  // namespace kirv::platform
