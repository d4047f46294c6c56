// Monitoring clients for the relay benchmark: threads that scrape the
// service's /metrics endpoint with an HTTP client, one request after another
// each, for as long as the relay is measured. Not thread-safe: one owner
// starts and stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kirv::bench {

struct ScrapeCount {
  int64_t answered = 0;
  int64_t failed = 0;
};

class MetricsScrapers {
 public:
  // `clients` threads, each keeping one request to 127.0.0.1:`port`/metrics
  // in flight, begin at once.
  MetricsScrapers(int port, int clients);
  // Stop.
  ~MetricsScrapers();
  MetricsScrapers(const MetricsScrapers&) = delete;
  MetricsScrapers& operator=(const MetricsScrapers&) = delete;

  // Ends the clients after their request in flight. Idempotent.
  void Stop();
  // Requests answered with 200, and those that failed or got anything else.
  int64_t Answered() const { return answered_.load(); }
  int64_t Failed() const { return failed_.load(); }

 private:
  void Scrape(int port);

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> answered_{0};
  std::atomic<int64_t> failed_{0};
  std::vector<std::thread> clients_;
};

}  // namespace kirv::bench
