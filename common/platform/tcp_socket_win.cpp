// TCP sockets on Windows: Winsock, started once per process, and WSAPoll for
// the waits.
#include "common/platform/tcp_socket.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/platform/socket_address.h"

namespace kirv::platform {
namespace {

// Winsock must be started before the first socket; it stays started until
// the process ends.
void StartWinsock() {
  // The initialiser of a local static runs once even when several threads arrive together; the
  // others wait for it. A failed start is not reported here: the next ::socket call then fails and
  // OpenFor returns its error text.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

bool WaitFor(NativeSocket sock, short events, int timeout_ms) {
  WSAPOLLFD pfd{static_cast<SOCKET>(sock), events, 0};
  // Both a time-out (0) and a failed call (SOCKET_ERROR, which is -1) come out as false.
  return WSAPoll(&pfd, 1, timeout_ms) > 0;
}

std::string ErrorText(int code) {
  char text[256] = {};
  // IGNORE_INSERTS leaves placeholders such as %1 in the message alone, as no arguments are passed
  // for them. On failure n is 0, so `out` starts empty and the number is shown instead, for
  // example "socket error 10061".
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out.empty() ? "socket error " + std::to_string(code) : out;
}

SOCKET Raw(NativeSocket sock) { return static_cast<SOCKET>(sock); }

bool SetBlocking(NativeSocket sock, bool blocking) {
  // FIONBIO takes the opposite sense: non-zero switches blocking off.
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(Raw(sock), FIONBIO, &nonblocking) == 0;
}

// A new socket for the numeric address `ip` at `port`, and that address;
// closed with the reason in `error` on failure.
TcpSocket OpenFor(const std::string& ip, int port, sockaddr_storage& addr, socklen_t& len, std::string& error) {
  StartWinsock();
  if (!ToSocketAddress(ip, port, addr, len)) {
    error = "not a numeric address: " + ip;
    return TcpSocket();
  }
  TcpSocket sock(static_cast<NativeSocket>(::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP)));
  // IsOpen works on the raw result because INVALID_SOCKET and kNoSocket are both the value with
  // all bits set.
  if (!sock.IsOpen()) error = ErrorText(WSAGetLastError());
  return sock;
}

}  // namespace

bool WaitReadable(NativeSocket sock, int timeout_ms) { return WaitFor(sock, POLLRDNORM, timeout_ms); }
bool WaitWritable(NativeSocket sock, int timeout_ms) { return WaitFor(sock, POLLWRNORM, timeout_ms); }

ptrdiff_t ReceiveSome(NativeSocket sock, char* data, size_t size) {
  // Winsock takes the length as an int, so a larger size is cut to INT_MAX instead of turning
  // negative; the returned count then covers only that part.
  const int n = ::recv(Raw(sock), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Windows raises no signal for a send to a peer that has gone.
ptrdiff_t SendSome(NativeSocket sock, const char* data, size_t size) {
  const int n = ::send(Raw(sock), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void AllowAddressReuse(NativeSocket sock) {
  BOOL yes = TRUE;
  ::setsockopt(Raw(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool SetListenQueue(NativeSocket sock, int backlog) { return ::listen(Raw(sock), backlog) == 0; }

void ShutdownAndClose(NativeSocket sock) {
  if (sock == kNoSocket) return;
  ::shutdown(Raw(sock), SD_BOTH);
  ::closesocket(Raw(sock));
}

void TcpSocket::Close() {
  if (sock_ != kNoSocket) ::closesocket(Raw(sock_));
  // Without this the destructor would close the handle a second time after an explicit Close, and
  // by then the number may belong to another socket.
  sock_ = kNoSocket;
}

TcpSocket TcpSocket::Connect(const std::string& ip, int port, std::chrono::milliseconds timeout, std::string& error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  TcpSocket sock = OpenFor(ip, port, addr, len, error);
  if (!sock.IsOpen()) return sock;
  if (!SetBlocking(sock.Get(), false)) {
    error = ErrorText(WSAGetLastError());
    return TcpSocket();
  }
  // Connects without blocking so that the wait has its limit, then blocks
  // again as every other socket of the program does.
  if (::connect(Raw(sock.Get()), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect that is still under way; other
    // codes end the attempt here.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      error = ErrorText(WSAGetLastError());
      return TcpSocket();
    }
    if (!WaitWritable(sock.Get(), static_cast<int>(timeout.count()))) {
      error = "connection timed out";
      return TcpSocket();
    }
    int failure = 0;
    int failure_len = sizeof failure;
    if (::getsockopt(Raw(sock.Get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &failure_len) != 0 ||
        failure != 0) {
      // A non-zero SO_ERROR is the connection's own failure; when it is 0, getsockopt itself
      // failed and the last error tells why.
      error = ErrorText(failure != 0 ? failure : WSAGetLastError());
      return TcpSocket();
    }
  }
  SetBlocking(sock.Get(), true);
  return sock;
}

TcpSocket TcpSocket::Listen(const std::string& ip, int port, std::string& error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  TcpSocket sock = OpenFor(ip, port, addr, len, error);
  if (!sock.IsOpen()) return sock;
  // Must come before bind, which is where the exclusive claim on the port is made.
  AllowAddressReuse(sock.Get());
  if (::bind(Raw(sock.Get()), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(Raw(sock.Get()), SOMAXCONN) != 0) {
    error = ErrorText(WSAGetLastError());
    return TcpSocket();
  }
  return sock;
}

TcpSocket TcpSocket::Accept(std::chrono::milliseconds timeout) const {
  if (!WaitReadable(sock_, static_cast<int>(timeout.count()))) return TcpSocket();
  // The listening socket stays in blocking mode, and the accepted one inherits that mode.
  const SOCKET accepted = ::accept(Raw(sock_), nullptr, nullptr);
  return TcpSocket(accepted == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(accepted));
}

}  // namespace kirv::platform
