// The monitoring endpoint: the live figures in the Prometheus text format
// (version 0.0.4) at GET /metrics and the health check at GET /health, on
// one HTTP port that SYSTEM.INI's [METRICS] section opens. Only GET is
// answered (405 for other methods, whose body is never read); other paths
// get 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kirv {

// Every figure: the table of common/figures.h and those read at the scrape
// (stations heard, waiting applications, pool connections, the logs,
// resident memory, uptime, the watched threads' passes). Any thread.
std::string RenderFigures();

struct THealth {
  int status = 200;  // 200 or 503
  std::string text;  // "ok", or the reason the service cannot serve stations yet
};
// 200 "ok" once the first full load has finished, both station endpoints
// are bound and the relay runs; else 503 with the first reason that holds:
// "waiting for the database", "endpoint not bound" (followed by the ports
// whose bind is retried, ": PUB port 5556 waits"), "paused". Any thread.
THealth CheckHealth();

// Connections are bounded (comm/http_connection.h): each is served by a
// worker of its own up to kMaxConnections (kMaxConnectionsPerAddress from
// one address), so that a slow or silent client never holds up another's
// scrape or health check; beyond them a new connection is closed at once,
// counted and logged at most once a minute.
class TMetricsEndpoint {
 public:
  // Monitoring servers and people scrape from a handful of clients; the
  // workers wait on their sockets, and scrapes are rendered one at a time.
  static constexpr size_t kMaxConnections = 64;
  // One client cannot hold every worker: another's scrape finds one free.
  static constexpr size_t kMaxConnectionsPerAddress = 56;
  static constexpr size_t kMaxHeaderLines = 64;
  // The whole request head; a longer one ends the connection unanswered.
  static constexpr size_t kMaxRequestBytes = 16 * 1024;
  static constexpr std::chrono::milliseconds kIdleTimeout{2000};
  static constexpr std::chrono::milliseconds kRequestDeadline{5000};

  // Nothing is bound yet. `port` 0 binds any free port (tests).
  TMetricsEndpoint(std::string bind, int port);
  // Stop.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Binds and starts serving on a thread of its own; the system log says
  // whether the bind succeeded. False when it did not.
  bool Start();
  // Stops serving and waits for the requests in progress. Idempotent.
  void Stop();
  // The port bound, 0 before Start or after a failed one.
  int BoundPort() const { return bound_port_; }

 private:
  struct Server;
  std::string bind_;
  int port_;
  int bound_port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace kirv
