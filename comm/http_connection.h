// The HTTP server's connections, bounded: the packaged server reads a request
// line or header of any length into memory, reads on after a refused request
// (taking what is left of its body for the next request) and waits for a
// trickling client as long as each byte comes within the read time-out. Here
// each connection serves one request through a stream that stops reading at
// a byte budget and at a deadline for the whole request.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kirv {

struct THttpConnectionLimits {
  // The most bytes one connection may deliver: the request head and the body
  // as it travels (chunk framing, compressed form). The body's own limit is
  // counted by the gateway on the bytes it receives; this only bounds what a
  // client can make the server read, whatever it sends.
  size_t max_bytes = 4 * 1048576 + 65536;
  // The longest wait for the client's next bytes or for room to write.
  std::chrono::milliseconds io_timeout{5000};
  // The longest a whole request may take to arrive, however steadily it
  // trickles in.
  std::chrono::milliseconds request_deadline{30000};
};

// The stream the server reads one request from and writes its answer to.
// Not thread-safe: one worker uses it. Does not own the socket.
class TLimitedSocketStream : public httplib::Stream {
 public:
  // stopping: set when the server stops; a read then fails within about
  // 100 ms instead of waiting out the time-out.
  TLimitedSocketStream(::socket_t sock, const THttpConnectionLimits& limits, const std::atomic<bool>& stopping);

  bool is_readable() const override;
  bool is_writable() const override;
  // -1 once the budget is spent, the deadline has passed or the client was
  // silent for the time-out.
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  ::socket_t socket() const override { return FSock; }

 private:
  // Milliseconds to wait for the next bytes: the time-out, or less when the
  // deadline comes first (0 when it has passed).
  int ReadWaitMs() const;

  // Waits for bytes to read, in short slices so that a stop is noticed.
  bool WaitReadable() const;

  const ::socket_t FSock;
  const THttpConnectionLimits FLimits;
  const std::atomic<bool>& FStopping;
  const std::chrono::steady_clock::time_point FDeadline;
  size_t FBudget;
  char FBuffer[4096];
  size_t FBegin = 0;
  size_t FEnd = 0;
};

// The packaged server with bounded connections; configured and run as
// httplib::Server. Set the limits before listening.
class TBoundedHttpServer : public httplib::Server {
 public:
  // Serves at most `max` connections at once, each on a worker of its own,
  // so that a slow or silent client holds up only its own connection, and
  // at most `per_address` of them from one address, so that one client
  // cannot hold every worker. A connection beyond either is closed at once,
  // unread, and `on_refused` is called (on the listening thread, or on the
  // worker that let it go). Replaces new_task_queue; before listening.
  void ServeAtMost(size_t max, size_t per_address, std::function<void()> on_refused);
  void SetConnectionLimits(const THttpConnectionLimits& limits);
  const THttpConnectionLimits& ConnectionLimits() const { return FLimits; }
  // Before stop(): every connection gives up its wait for the client at
  // once, so that stopping does not wait out the time-outs. Cleared again
  // by Resume, before listening anew.
  void BeginStop() { FStopping = true; }
  void Resume() { FStopping = false; }

 private:
  class TConnectionSlots;
  bool process_and_close_socket(::socket_t sock) override;
  // Counts a connection from `address` against FPerAddress; False when that
  // address holds its most already.
  bool TakeAddressSlot(const std::string& address);
  void GiveAddressSlot(const std::string& address);

  THttpConnectionLimits FLimits;
  std::function<void()> FOnRefused;
  size_t FPerAddress = 0;  // 0: no limit per address
  std::mutex FAddressLock;
  std::map<std::string, size_t> FByAddress;  // guarded by FAddressLock; at most one entry per worker
  std::atomic<bool> FStopping{false};
};

}  // namespace kirv
