// The soak's command line.
#include "bench/e2e/soak_options.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kirv::soak {

namespace {

// "hh:mm" or "hh:mm:ss" as seconds of the day; -1 when it is not one.
int SecondOfDay(const std::string& text) {
  // Start at zero, so a text without seconds, such as "07:30", counts as second 0 of its minute.
  int h = 0, m = 0, s = 0;
  char tail = 0;
  // The last %c is there for text after the seconds: "07:30:15" converts three fields, "07:30:15x"
  // four, and the count then turns it down.
  const int n = std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &tail);
  if (n < 2 || n > 3 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return -1;
  // "23:59:30" gives 86370.
  return h * 3600 + m * 60 + s;
}

}  // namespace

// On false, `o` keeps what was read before the bad argument. An option given twice takes its last
// value, except --move, which adds up.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps `i` onto the number. When it fails, the else-if chain finds no other match and ends in
    // the final return false.
    auto value = [&](double& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtod(argv[++i], &end);
      return end != nullptr && *end == '\0';
    };
    double v = 0;
    if (a == "--minutes" && value(v) && v > 0) {
      o.minutes = v;
    } else if (a == "--rate" && value(v) && v >= 1) {
      // The fraction is dropped: 2.7 becomes 2.
      o.rate = static_cast<int>(v);
    } else if (a == "--stations" && value(v) && v >= 1 && v <= 99) {
      o.stations = static_cast<int>(v);
    } else if (a == "--fault-at" && value(v) && v >= 0) {
      o.fault_at = v;
    } else if (a == "--fault-minutes" && value(v) && v > 0) {
      o.fault_minutes = v;
    } else if (a == "--start" && i + 1 < argc && SecondOfDay(argv[i + 1]) >= 0) {
      o.start_second = SecondOfDay(argv[++i]);
    } else if (a == "--move" && i + 1 < argc) {
      const std::string m = argv[++i];
      const size_t eq = m.find('=');
      char* end = nullptr;
      const double minute = std::strtod(m.c_str(), &end);
      // The missing '=' is tested first, as `eq` is no offset then. The number must end exactly at
      // the '=', as in "5.5=23:59:50".
      if (eq == std::string::npos || end != m.c_str() + eq || minute <= 0 || SecondOfDay(m.substr(eq + 1)) < 0)
        return false;
      o.moves.push_back({minute, SecondOfDay(m.substr(eq + 1))});
    } else if (a == "--reload-hour" && value(v) && v >= 1 && v <= 23) {
      o.reload_hour = static_cast<int>(v);
    } else if (a == "--no-fault") {
      o.fault = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return false;
    }
  }
  // Tested after the loop, so the options may come in any order.
  if (!o.moves.empty() && o.start_second < 0) {
    std::fprintf(stderr, "service_soak: --move needs --start\n");
    return false;
  }
  for (size_t i = 1; i < o.moves.size(); ++i) {
    if (o.moves[i].minute <= o.moves[i - 1].minute) {
      std::fprintf(stderr, "service_soak: the moves must come in order\n");
      return false;
    }
  }
  // With the defaults 4 + 2 < 10 passes; --minutes 6 alone is refused.
  if (o.fault && o.fault_at + o.fault_minutes >= o.minutes) {
    std::fprintf(stderr, "service_soak: the outage must end before the run does\n");
    return false;
  }
  return true;
}

void PrintUsage() {
  std::fprintf(stderr,
               "usage: service_soak [--minutes N] [--rate N] [--stations N] [--no-fault] [--fault-at M] "
               "[--fault-minutes M] [--keep] [--start HH:MM[:SS] [--move MIN=HH:MM[:SS]]...] [--reload-hour H]\n");
}

}  // namespace kirv::soak
