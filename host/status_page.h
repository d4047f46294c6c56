// The status page of the monitoring endpoint (GET /): one self-contained
// HTML page that refreshes itself, for a site without a monitoring server.
// RenderStatusPage draws a snapshot and reads nothing else, so that a test
// gives it any state and any "now"; TakeStatusSnapshot (status_snapshot.cpp)
// reads the running service's state.
//
// Nothing secret is ever on the page: the snapshot holds no password, no
// signing key, no connection string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/stations.h"

namespace kirv {

// A station not heard for longer than this is marked silent.
inline constexpr int64_t kStationSilentMs = 2 * 60 * 1000;
// The page asks the browser for itself again after this many seconds.
inline constexpr int kStatusPageRefreshSeconds = 10;

struct TStatusSnapshot {
  int64_t now_ms = 0;  // Unix ms on the service clock: what "silent" and ages are measured from
  std::string version;
  int64_t uptime_s = 0;
  int health_status = 0;  // 200 or 503
  std::string health_text;

  std::vector<TStationActivity> stations;  // any order; drawn by identifier

  int64_t accounts = 0;
  int64_t cards = 0;
  int64_t purses = 0;

  // One full load or refresh: when it ended, how long it took, its result.
  struct TRun {
    int64_t end_ms = 0;  // 0: none yet
    int64_t duration_ms = 0;
    std::string result;
  };
  TRun load;
  TRun refresh;

  struct TStage {
    std::string name;
    int64_t booked = 0;
    int64_t refused = 0;
  };
  std::vector<TStage> stages;
  int64_t set_aside = 0;  // records set aside, both stages together

  int pool_lent = 0;
  int pool_idle = 0;
  bool database_unreachable = false;
  std::string database_last_error;

  struct TThread {
    std::string name;
    std::string state;  // "running", "waiting", "paused", "stopped moving", "not created"
    uint64_t passes = 0;
  };
  std::vector<TThread> threads;

  std::vector<std::string> warnings;  // newest first
};

// The page: UTF-8 HTML, inline style, no script and no outside asset.
std::string RenderStatusPage(const TStatusSnapshot& snapshot);

// The running service's state now. Any thread.
TStatusSnapshot TakeStatusSnapshot();

}  // namespace kirv
