// The soak's command line: how long, how fast, how many stations, and
// whether and when the database server is stopped.
#pragma once

#include <vector>

namespace kirv::soak {

// A move of the service's clock: at `minute` into the run, forward to the
// next `second_of_day` (local time of the service).
struct ClockMove {
  double minute = 0;
  int second_of_day = 0;
};

struct Options {
  double minutes = 10;
  int rate = 500;  // messages per second, all stations together
  int stations = 20;
  bool fault = true;    // stop the database server during the run
  double fault_at = 4;  // minutes into the run
  double fault_minutes = 2;
  bool keep = false;  // keep the service's folder
  // The service's clock (libfaketime): its local time of day when it
  // starts (seconds, -1: the machine's own clock), and the moves after.
  int start_second = -1;
  std::vector<ClockMove> moves;
  int reload_hour = 0;  // [OTHER] iCacheReLoadTime; 0: the default
};

// Reads the arguments into `o`; false for an unknown or bad argument, or an
// outage that would not end before the run does (said on standard error).
bool ParseOptions(int argc, char** argv, Options& o);

// The usage line, on standard error.
void PrintUsage();

}  // namespace kirv::soak
