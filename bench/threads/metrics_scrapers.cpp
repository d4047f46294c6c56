#include "bench/threads/metrics_scrapers.h"

#include <httplib.h>

#include "common/platform/process.h"

namespace kirv::bench {

MetricsScrapers::MetricsScrapers(int port, int clients) {
  for (int c = 0; c < clients; ++c) clients_.emplace_back([this, port] { Scrape(port); });
}

MetricsScrapers::~MetricsScrapers() { Stop(); }

void MetricsScrapers::Stop() {
  stop_ = true;
  for (auto& t : clients_) {
    if (t.joinable()) t.join();
  }
}

// A new connection per request, so that the endpoint's accept path is
// measured too; the time-outs are a Prometheus server's default scrape
// time-out.
void MetricsScrapers::Scrape(int port) {
  // The clients stand for a monitoring server on another machine: their
  // own work must not take the processors from the relay measured here.
  platform::LowerCurrentThreadPriority();
  while (!stop_.load()) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    const auto res = client.Get("/metrics");
    (res && res->status == 200 ? answered_ : failed_).fetch_add(1);
  }
}

}  // namespace kirv::bench
