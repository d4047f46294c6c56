// The soak's command line.
#include "bench/e2e/soak_options.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kirv::soak {

// Options not named keep the values `o` came with. After a false return `o` may already hold some
// of the arguments.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves `i` past it; text after the number, as in "5x", makes it
    // fail.
    auto value = [&](double& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtod(argv[++i], &end);
      return end != nullptr && *end == '\0';
    };
    double v = 0;
    // A value that is bad or out of range fails its condition and falls through the chain to the
    // final else, which rejects it.
    if (a == "--minutes" && value(v) && v > 0) {
      o.minutes = v;
    } else if (a == "--rate" && value(v) && v >= 1) {
      o.rate = static_cast<int>(v);
    } else if (a == "--stations" && value(v) && v >= 1 && v <= 99) {
      o.stations = static_cast<int>(v);
    } else if (a == "--fault-at" && value(v) && v >= 0) {
      o.fault_at = v;
    } else if (a == "--fault-minutes" && value(v) && v > 0) {
      o.fault_minutes = v;
    } else if (a == "--no-fault") {
      o.fault = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return false;
    }
  }
  // The defaults end the outage at minute 4 + 2 = 6 of 10; with --minutes 6 they are refused.
  if (o.fault && o.fault_at + o.fault_minutes >= o.minutes) {
    std::fprintf(stderr, "service_soak: the outage must end before the run does\n");
    return false;
  }
  return true;
}

void PrintUsage() {
  std::fprintf(stderr,
               "usage: service_soak [--minutes N] [--rate N] [--stations N] [--no-fault] [--fault-at M] "
               "[--fault-minutes M] [--keep]\n");
}

}  // namespace kirv::soak
