// The soak's command line: how long, how fast, how many stations, and
// whether and when the database server is stopped.
#pragma once

namespace kirv::soak {

struct Options {
  double minutes = 10;
  int rate = 500;  // messages per second, all stations together
  int stations = 20;
  bool fault = true;    // stop the database server during the run
  double fault_at = 4;  // minutes into the run
  double fault_minutes = 2;
  bool keep = false;  // keep the service's folder
};

// Reads the arguments into `o`; false for an unknown or bad argument, or an
// outage that would not end before the run does (said on standard error).
bool ParseOptions(int argc, char** argv, Options& o);

// The usage line, on standard error.
void PrintUsage();

}  // namespace kirv::soak
