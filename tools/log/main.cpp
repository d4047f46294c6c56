// kirv-log: prints the service's UTF-16LE log files (SYS, DBG, ZMQ, SQL; the
// day's file or rolled-over .gz files) as UTF-8, optionally only the records
// up to a level, and follows the day's file across roll-overs with -f.
// Control characters in a line are printed escaped ("\x1B", "\u2028").
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "common/platform/files.h"
#include "common/platform/console.h"
#include "common/text.h"
#include "tools/log/log_reader.h"

namespace {

using namespace kirv::logtool;

void Usage(FILE* out) {
  std::fputs(
      "usage: kirv-log [-l LEVEL] FILE...\n"
      "       kirv-log [-l LEVEL] [-n LINES] [-d FOLDER] [-i MS] -f NAME\n"
      "\n"
      "Prints log files of the service (plain or .gz) as UTF-8, in the order given.\n"
      "\n"
      "  -l LEVEL   only records of this level or more severe: EMG ALERT FATAL ERROR\n"
      "             WARN HINT MSG DEBUG, or 0 (EMG) to 7 (DEBUG); day lines always show\n"
      "  -f NAME    follow the day's file of a log, across day changes and size\n"
      "             roll-overs: NAME is SYS, DBG, ZMQ, SQL, a base name (SYS.log) or\n"
      "             the path of a day file (log/SYS_20260101.log)\n"
      "  -n LINES   with -f: how many lines of the current file to show first\n"
      "             (default 10; \"all\" for the whole file)\n"
      "  -d FOLDER  with -f and a bare NAME: the log folder (default: the current\n"
      "             folder if NAME is a file there, else log/ beside this program,\n"
      "             where the service writes)\n"
      "  -i MS      with -f: how often to look for new lines (default 200)\n",
      out);
}

// Control characters are shown escaped, as the service writes them: a file
// from an older version, or one written by hand, may hold raw ones, and a
// terminal would act on them (move the cursor, clear the screen, seem to
// start another line).
void Print(const std::string& line) {
  std::string shown;
  if (kirv::HasLineControls(line)) {
    kirv::AppendLineControlsEscaped(shown, line);
  } else {
    shown = line;
  }
  shown.push_back('\n');
  // A Windows console gets wide characters; files, pipes and Linux
  // terminals the UTF-8 bytes.
  if (kirv::platform::WriteConsoleText(stdout, shown)) return;
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}

int Follow(const std::string& name, const std::string& folder, LevelFilter filter, long tail, long interval_ms) {
  auto follower = LogFollower::FromName(name, folder);
  bool first = true;
  for (;;) {
    std::vector<std::string> lines = follower->Poll();
    std::deque<const std::string*> shown;
    for (const std::string& line : lines) {
      if (!filter.Passes(line)) continue;
      shown.push_back(&line);
      if (first && tail >= 0 && static_cast<long>(shown.size()) > tail) shown.pop_front();
    }
    for (const std::string* line : shown) Print(*line);
    if (!shown.empty()) std::fflush(stdout);
    first = false;  // a file that appears later is new: shown whole
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int max_level = 7;
  std::string follow;
  std::string folder;
  long tail = 10;
  long interval_ms = 200;
  int opt;
  while ((opt = getopt(argc, argv, "l:f:n:d:i:h")) != -1) {
    switch (opt) {
      case 'l': {
        const auto level = ParseLevel(optarg);
        if (!level) {
          std::fprintf(stderr, "kirv-log: unknown level \"%s\"\n", optarg);
          return 2;
        }
        max_level = *level;
        break;
      }
      case 'f': follow = optarg; break;
      case 'n':
        tail = std::string(optarg) == "all" ? -1 : std::strtol(optarg, nullptr, 10);
        if (tail < -1) tail = 10;
        break;
      case 'd': folder = optarg; break;
      case 'i': interval_ms = std::max(10L, std::strtol(optarg, nullptr, 10)); break;
      case 'h': Usage(stdout); return 0;
      default: Usage(stderr); return 2;
    }
  }
  if (!follow.empty()) {
    if (optind != argc) {
      Usage(stderr);
      return 2;
    }
    // A bare name: the folder given, else the current folder when the name
    // is a file there (a day file typed inside the log folder), else the
    // service's log folder beside this program.
    if (folder.empty())
      folder = follow.find('/') == std::string::npos && kirv::platform::PathExists(follow)
                   ? "./"
                   : kirv::TAppPara::AppPath() + "log/";
    return Follow(follow, folder, LevelFilter(max_level), tail, interval_ms);
  }
  if (optind == argc) {
    Usage(stderr);
    return 2;
  }
  int status = 0;
  LevelFilter filter(max_level);
  for (int i = optind; i < argc; ++i) {
    std::vector<std::string> lines;
    std::string error;
    if (!ReadLogFile(argv[i], lines, error)) {
      std::fprintf(stderr, "kirv-log: %s\n", error.c_str());
      status = 1;
      continue;
    }
    for (const std::string& line : lines)
      if (filter.Passes(line)) Print(line);
  }
  return status;
}
