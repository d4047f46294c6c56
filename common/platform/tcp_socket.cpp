// What the TCP sockets of both platforms share: numeric addresses to socket
// addresses and back, the two ends' addresses, and the owner's moves and
// whole sends.
#include "common/platform/tcp_socket.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include "common/platform/socket_address.h"

namespace kirv::platform {

// Translates between numeric addresses and socket addresses, and carries a socket's ownership and
// whole sends. PeerAddress and LocalAddress ask the system for one end and pass the result through
// FromSocketAddress. Move assignment takes the handle by way of Release, so one object at a time
// holds it.
bool FromSocketAddress(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

bool ToSocketAddress(const std::string& ip, int port, sockaddr_storage& addr, socklen_t& len) {
  // Clearing everything also zeroes the IPv6 flow and scope fields, which are not set below.
  addr = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<unsigned short>(port));
    len = sizeof v4;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<unsigned short>(port));
    len = sizeof v6;
    return true;
  }
  return false;
}

bool PeerAddress(NativeSocket sock, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && FromSocketAddress(addr, ip, port);
}

bool LocalAddress(NativeSocket sock, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && FromSocketAddress(addr, ip, port);
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this test, assigning an object to itself would close the very socket it should keep.
  if (this != &other) {
    Close();
    sock_ = other.Release();
  }
  return *this;
}

// The caller owns the returned handle from here on; this object is left with kNoSocket.
NativeSocket TcpSocket::Release() {
  const NativeSocket sock = sock_;
  sock_ = kNoSocket;
  return sock;
}

// The timeout bounds each wait for room, not the whole send, so three partial sends may wait up to
// three times as long. After false, part of the data may already have gone out; a size of 0
// returns true without touching the socket.
bool TcpSocket::SendAll(const char* data, size_t size, std::chrono::milliseconds timeout) const {
  for (size_t done = 0; done < size;) {
    if (!WaitWritable(sock_, static_cast<int>(timeout.count()))) return false;
    const ptrdiff_t n = SendSome(sock_, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kirv::platform
