// TCP sockets as the HTTP gateway, the monitoring endpoint and their tests
// use them: waits with a time-out, sends and receives that ride over
// interrupted calls, the two ends' addresses, and an owner that closes.
// tcp_socket_posix.cpp (poll) and tcp_socket_win.cpp (Winsock, WSAPoll)
// implement it. The functions are safe to call from any thread; a socket is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kirv::platform {

// The system's handle of a socket (Windows: a SOCKET).
#ifdef _WIN32
using NativeSocket = uintptr_t;
inline constexpr NativeSocket kNoSocket = ~static_cast<NativeSocket>(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// True when bytes (or the peer's end, or an error) can be read from `sock`
// within `timeout_ms` (0: only now), respectively room to write is there.
bool WaitReadable(NativeSocket sock, int timeout_ms);
bool WaitWritable(NativeSocket sock, int timeout_ms);

// One receive of at most `size` bytes: the count, 0 once the peer has ended
// its side, -1 on an error. Waits while nothing has arrived.
ptrdiff_t ReceiveSome(NativeSocket sock, char* data, size_t size);
// One send of at most `size` bytes: the count sent, -1 on an error. A peer
// that has gone raises no signal (Linux: no SIGPIPE).
ptrdiff_t SendSome(NativeSocket sock, const char* data, size_t size);

// The numeric address and port of the peer, respectively of this end;
// false (nothing set) when the socket has none.
bool PeerAddress(NativeSocket sock, std::string& ip, int& port);
bool LocalAddress(NativeSocket sock, std::string& ip, int& port);

// Lets a listening socket take its port while connections of an earlier
// listener on it wait out their closing (Linux: SO_REUSEADDR). Windows
// frees such a port by itself, and there SO_REUSEADDR would let another
// program take the port: it gets SO_EXCLUSIVEADDRUSE instead.
void AllowAddressReuse(NativeSocket sock);

// Lets up to `backlog` connections wait to be accepted on the listening
// socket `sock`. Linux takes a second listen on a listening socket as the
// queue's new length; Windows keeps the first listen's, so there the
// listener's own call must ask for the length. False on an error.
bool SetListenQueue(NativeSocket sock, int backlog);

// Ends both directions and closes the handle.
void ShutdownAndClose(NativeSocket sock);

// Owns one socket and closes it at the end.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(NativeSocket sock) : sock_(sock) {}
  ~TcpSocket() { Close(); }
  TcpSocket(TcpSocket&& other) noexcept : sock_(other.Release()) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool IsOpen() const { return sock_ != kNoSocket; }
  NativeSocket Get() const { return sock_; }
  NativeSocket Release();
  void Close();

  // A connection to the numeric address `ip` (IPv4 or IPv6) at `port`,
  // given up after `timeout`; a closed socket with the reason in `error`
  // when refused or late.
  static TcpSocket Connect(const std::string& ip, int port, std::chrono::milliseconds timeout, std::string& error);
  // A socket listening on `ip` at `port` (0: a free port the system picks);
  // closed with the reason in `error` on failure.
  static TcpSocket Listen(const std::string& ip, int port, std::string& error);
  // The next connection to this listening socket, waiting at most
  // `timeout`; closed when none came.
  TcpSocket Accept(std::chrono::milliseconds timeout) const;

  // Sends every byte, waiting at most `timeout` each time for room; false
  // when the peer has gone or does not take them in time.
  bool SendAll(const char* data, size_t size, std::chrono::milliseconds timeout) const;

 private:
  NativeSocket sock_ = kNoSocket;
};

}  // namespace kirv::platform
