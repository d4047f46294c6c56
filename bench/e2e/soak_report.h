// What a soak run observed, and the summary made of it: the figures, the
// checks and the result.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bench/e2e/soak_options.h"
#include "bench/e2e/soak_traffic.h"

namespace kirv::soak {

struct RssSample {
  double minute;  // into the run
  long kb;        // -1 when it could not be read
};

// Everything a run observed, for the summary. Filled by the run's thread;
// the traffic's parts only once their threads have been joined.
struct Observed {
  Shared shared;
  Received received;
  DbWork work;
  std::vector<int64_t> heartbeats;  // sent, per station index
  std::vector<RssSample> rss;
  long rss_before_load = 0, rss_after_load = 0;
  std::string rss_by_kind;
  std::string folder;
  std::string db_port, port_after_restart;
  int64_t service_started = 0, load_done = 0, run_start_wall = 0, sending_ended = 0, died_at = 0;
  int64_t outage_start = 0, outage_end = 0;
  bool stop_ok = true, start_ok = true;
  double run_minutes = 0;
  std::set<std::string> booked;
  int exit_code = -1;
  double stop_seconds = 0;
  std::string service_stderr;
  // The service's clock: its local time at the start (seconds since the
  // epoch, 0 when it kept the machine's), and the moves made.
  int64_t start_local_s = 0;
  size_t clock_moves_done = 0;
  bool clock_moves_ok = true;
};

// Prints the figures of a run (reading the service's logs in r.folder), the
// checks and the result; `interrupted`: the run was cut short by a signal.
// Returns 0 when every check held, 1 otherwise.
int Report(const Options& o, const Observed& r, bool interrupted);

}  // namespace kirv::soak
