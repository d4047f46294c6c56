// The gate of one station endpoint: every new connection to the endpoint is
// checked here (ZeroMQ's authentication protocol, ZAP) before any message
// passes. A peer is admitted when AllowFrom lists its address (an empty list
// lists every address) and, unless the list names it, while the endpoint
// holds fewer than its most connections. Stations keep the NULL mechanism;
// only their address is checked.
//
// The gate counts the endpoint's open connections from the socket's monitor
// events, so that connections which never finish their greeting count too:
// they hold a descriptor until the handshake interval ends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/line_throttle.h"
#include "messaging/peer_allow_list.h"

namespace kirv {

class TZapHandler {
 public:
  // The ZAP domain the endpoints set on their sockets; libzmq consults the
  // handler for NULL-mechanism peers only when a domain is set.
  static constexpr const char* kDomain = "kirv";
  // Where the endpoint's socket publishes its connection events (one
  // context per endpoint: the name is unique within it).
  static constexpr const char* kMonitorAddress = "inproc://kirv.connections";
  // Refused peers reconnect every few hundred milliseconds: each kind of
  // refusal is logged at most once per this span per endpoint.
  static constexpr std::chrono::minutes kRefusalLogSpan{1};

  // Binds the handler in `context`, connects to the monitor of the
  // endpoint's socket (zmq_socket_monitor on kMonitorAddress must have been
  // called) and starts its thread. `port` names the endpoint in log lines;
  // `max_connections` (at least 1) caps the connections of unlisted peers.
  TZapHandler(void* context, TPeerAllowList allow, int port, int max_connections);
  // Stops the thread and closes the handler's sockets (before the context
  // is terminated).
  ~TZapHandler();
  TZapHandler(const TZapHandler&) = delete;
  TZapHandler& operator=(const TZapHandler&) = delete;

  // False when the handler could not bind; the endpoint then refuses to start.
  bool Ok() const { return socket_ != nullptr && monitor_ != nullptr; }
  // The port once bound (a configured 0 binds a port of the system's choice).
  void SetPort(int port) { port_.store(port, std::memory_order_relaxed); }
  // Connections open now as the monitor has reported them. Any thread.
  int OpenConnections() const { return open_count_.load(std::memory_order_relaxed); }

 private:
  void Run();
  void HandleRequest();
  // One monitor event taken and counted; False when none was waiting.
  bool HandleMonitorEvent();
  void ReleaseWhenDue();
  void LogRefusal(TLineThrottle& throttle, const char* what, const std::string& address);

  TPeerAllowList allow_;
  const bool listed_only_;  // AllowFrom names addresses: those pass the cap
  const size_t max_connections_;
  std::atomic<int> port_;
  void* socket_ = nullptr;
  void* monitor_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_count_{0};
  std::thread thread_;
  // Handler thread only. Keyed by descriptor: the system hands a closed
  // descriptor's number to the next connection, so an entry whose close went
  // unreported is taken over instead of counting for ever.
  std::unordered_set<int64_t> open_;
  TLineThrottle refused_log_{kRefusalLogSpan};
  TLineThrottle full_log_{kRefusalLogSpan};
  // Free memory goes back to the system this long after a peer left (at
  // most once per span, however many come and go).
  static constexpr std::chrono::milliseconds kReleaseDelay{1000};
  std::chrono::steady_clock::time_point release_due_{};  // handler thread only; {}: none due
};

}  // namespace kirv
