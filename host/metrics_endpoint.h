// The monitoring endpoint: the live figures in the Prometheus text format
// (version 0.0.4) at GET /metrics and the health check at GET /health, on
// one HTTP port that SYSTEM.INI's [METRICS] section opens. Anything else
// gets 404.
#pragma once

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

class TMetricsEndpoint {
 public:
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
