// TCP sockets on Linux: poll for the waits, every call retried when a
// signal interrupts it.
#include "common/platform/tcp_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/socket_address.h"

namespace kirv::platform {
namespace {

// Wraps the Linux socket calls behind the portable functions, with TcpSocket as the owner of each
// handle it creates. Connect and Listen both start in OpenFor, which turns the text address into a
// sockaddr and opens a socket of the matching family; Accept waits on the listening socket before
// it takes a connection. Failures come back as a closed TcpSocket, false or a negative count. The
// reason text is built from errno, so it must be read before another system call can overwrite it.
bool WaitFor(NativeSocket sock, short events, int timeout_ms) {
  pollfd pfd{sock, events, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

std::string LastError() { return std::strerror(errno); }

// A new socket for the numeric address `ip` at `port` (`flags` added to its
// type), and that address; closed with the reason in `error` on failure.
TcpSocket OpenFor(const std::string& ip, int port, int flags, sockaddr_storage& addr, socklen_t& len,
                  std::string& error) {
  if (!ToSocketAddress(ip, port, addr, len)) {
    error = "not a numeric address: " + ip;
    return TcpSocket();
  }
  // SOCK_CLOEXEC is set in the same call, so no other thread can start a program between two steps
  // and hand it the descriptor.
  TcpSocket sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!sock.IsOpen()) error = LastError();
  return sock;
}

}  // namespace

bool WaitReadable(NativeSocket sock, int timeout_ms) { return WaitFor(sock, POLLIN, timeout_ms); }
bool WaitWritable(NativeSocket sock, int timeout_ms) { return WaitFor(sock, POLLOUT, timeout_ms); }

ptrdiff_t ReceiveSome(NativeSocket sock, char* data, size_t size) {
  ssize_t n;
  do {
    n = ::recv(sock, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ptrdiff_t SendSome(NativeSocket sock, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(sock, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void AllowAddressReuse(NativeSocket sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool SetListenQueue(NativeSocket sock, int backlog) { return ::listen(sock, backlog) == 0; }

// Takes a bare handle: a TcpSocket that owns it must give it up through Release first, or its
// destructor closes the same number again.
void ShutdownAndClose(NativeSocket sock) {
  if (sock == kNoSocket) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void TcpSocket::Close() {
  if (sock_ != kNoSocket) ::close(sock_);
  // Marks the object empty, so the destructor after an explicit Close does nothing.
  sock_ = kNoSocket;
}

TcpSocket TcpSocket::Connect(const std::string& ip, int port, std::chrono::milliseconds timeout, std::string& error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  TcpSocket sock = OpenFor(ip, port, SOCK_NONBLOCK, addr, len, error);
  if (!sock.IsOpen()) return sock;
  // Connects without blocking so that the wait has its limit, then blocks
  // again as every other socket of the program does.
  if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      error = LastError();
      return TcpSocket();
    }
    int failure = 0;
    socklen_t failure_len = sizeof failure;
    if (!WaitWritable(sock.Get(), static_cast<int>(timeout.count()))) {
      error = "connection timed out";
      return TcpSocket();
    }
    // A refused connection also ends the wait as writable, so SO_ERROR decides between success and
    // failure.
    if (::getsockopt(sock.Get(), SOL_SOCKET, SO_ERROR, &failure, &failure_len) != 0 || failure != 0) {
      error = std::strerror(failure != 0 ? failure : errno);
      return TcpSocket();
    }
  }
  ::fcntl(sock.Get(), F_SETFL, ::fcntl(sock.Get(), F_GETFL) & ~O_NONBLOCK);
  return sock;
}

TcpSocket TcpSocket::Listen(const std::string& ip, int port, std::string& error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  TcpSocket sock = OpenFor(ip, port, 0, addr, len, error);
  if (!sock.IsOpen()) return sock;
  // Has to be set before bind to take effect there.
  AllowAddressReuse(sock.Get());
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(sock.Get(), SOMAXCONN) != 0) {
    // Read before the return: `sock` is closed there, and that close may change errno.
    error = LastError();
    return TcpSocket();
  }
  return sock;
}

TcpSocket TcpSocket::Accept(std::chrono::milliseconds timeout) const {
  if (!WaitReadable(sock_, static_cast<int>(timeout.count()))) return TcpSocket();
  NativeSocket accepted;
  do {
    accepted = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  return TcpSocket(accepted < 0 ? kNoSocket : accepted);
}

}  // namespace kirv::platform
