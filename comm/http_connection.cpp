// Bounded HTTP connections over POSIX sockets.
#include "comm/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kirv {

namespace {

bool WaitFor(int sock, short events, int timeout_ms) {
  pollfd pfd{sock, events, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

TLimitedSocketStream::TLimitedSocketStream(int sock, const THttpConnectionLimits& limits,
                                           const std::atomic<bool>& stopping)
    : FSock(sock),
      FLimits(limits),
      FStopping(stopping),
      FDeadline(std::chrono::steady_clock::now() + limits.request_deadline),
      FBudget(limits.max_bytes) {}

int TLimitedSocketStream::ReadWaitMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min(left.count(), FLimits.io_timeout.count())));
}

bool TLimitedSocketStream::WaitReadable() const {
  constexpr int kSliceMs = 100;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadWaitMs());
  for (;;) {
    if (FStopping.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kSliceMs));
    if (WaitFor(FSock, POLLIN, wait)) return true;
    if (left.count() <= kSliceMs) return false;
  }
}

bool TLimitedSocketStream::is_readable() const { return FBegin < FEnd || (FBudget > 0 && WaitReadable()); }

bool TLimitedSocketStream::is_writable() const {
  return WaitFor(FSock, POLLOUT, static_cast<int>(FLimits.io_timeout.count()));
}

ssize_t TLimitedSocketStream::read(char* ptr, size_t size) {
  if (FBegin == FEnd) {
    if (FBudget == 0 || !WaitReadable()) return -1;
    ssize_t n;
    do {
      n = ::recv(FSock, FBuffer, std::min(sizeof FBuffer, FBudget), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    FBudget -= static_cast<size_t>(n);
    FBegin = 0;
    FEnd = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, FEnd - FBegin);
  std::memcpy(ptr, FBuffer + FBegin, n);
  FBegin += n;
  return static_cast<ssize_t>(n);
}

ssize_t TLimitedSocketStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(FSock, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void TLimitedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(FSock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, ip, port);
}

void TLimitedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(FSock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, ip, port);
}

void TBoundedHttpServer::SetConnectionLimits(const THttpConnectionLimits& limits) {
  FLimits = limits;
  set_read_timeout(limits.io_timeout);
  set_write_timeout(limits.io_timeout);
}

bool TBoundedHttpServer::process_and_close_socket(int sock) {
  bool ok = false;
  {
    TLimitedSocketStream strm(sock, FLimits, FStopping);
    bool connection_closed = false;
    // One request per connection: what a refused request left unread is never
    // taken for a next request, and the budget and deadline hold per request.
    ok = process_request(strm, true, connection_closed, std::function<void(httplib::Request&)>());
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace kirv
