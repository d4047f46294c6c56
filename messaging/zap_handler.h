// The ZeroMQ authentication handler of one endpoint's context: when
// AllowFrom is set, every new connection to the endpoint is checked against
// it before any message passes. Stations keep the NULL mechanism; only their
// address is checked.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>

#include "messaging/peer_allow_list.h"

namespace kirv {

class TZapHandler {
 public:
  // The ZAP domain the endpoints set on their sockets; libzmq consults the
  // handler for NULL-mechanism peers only when a domain is set.
  static constexpr const char* kDomain = "kirv";

  // Binds the handler in `context` and starts its thread; `port` names the
  // endpoint in the log line of a refused peer.
  TZapHandler(void* context, TPeerAllowList allow, int port);
  // Stops the thread and closes the handler's socket (before the context
  // is terminated).
  ~TZapHandler();
  TZapHandler(const TZapHandler&) = delete;
  TZapHandler& operator=(const TZapHandler&) = delete;

  // False when the handler could not bind; the endpoint then refuses to start.
  bool Ok() const { return socket_ != nullptr; }

 private:
  void Run();
  void HandleRequest();
  // A refused peer reconnects every few hundred milliseconds: its refusal
  // is logged once a minute, not on every attempt.
  bool ShouldLogRefusal(const std::string& address);

  TPeerAllowList allow_;
  int port_;
  void* socket_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_logged_;  // handler thread only
};

}  // namespace kirv
