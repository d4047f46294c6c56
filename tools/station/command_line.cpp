/*
 * Turns argv into the Options that the tool's commands run on, and holds the usage text and the
 * one-line error report they share. Option values are checked while they are read, but ports given
 * by hand wait in locals until the loop ends, so they override an ini file's wherever they stand.
 * The remaining words become the command and its arguments; whether they suit each other is left
 * to the caller. getopt's global position is used without a reset, so parsing suits one run per
 * process.
 */
#include "tools/station/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "tools/station/outgoing_message.h"

namespace kirv::station {

// The defaults quoted here are typed by hand: a changed host, port or time-out in Options needs
// the same change in this text.
void Usage(FILE* out) {
  std::fputs(
      "usage: kirv-station [OPTIONS] push JSON | push -f FILE | push -\n"
      "       kirv-station [OPTIONS] sub [TOPIC] [-n COUNT]\n"
      "       kirv-station [OPTIONS] heartbeat\n"
      "       kirv-station [OPTIONS] reload\n"
      "\n"
      "Talks to KirvOnlineService as a station: push sends one JSON message to the\n"
      "service's PULL endpoint (\"timestamp\" filled from the service clock and\n"
      "\"stationid\" from --station unless the message has them); sub prints what the\n"
      "PUB endpoint publishes, one message a line (TOPIC: only that topic, e.g. 00\n"
      "for every station, or a station's identifier); heartbeat pushes a HEARTBEAT\n"
      "and prints its echo with the round trip; reload waits for a heartbeat's echo\n"
      "(so that the notice cannot pass before its subscription), pushes\n"
      "CACHE_RELOAD_BYHAND once and prints the CACHE_RELOAD notice the service\n"
      "publishes in answer.\n"
      "\n"
      "  --host HOST     the service's address (default 127.0.0.1)\n"
      "  --pull PORT     its PULL endpoint (default 5558)\n"
      "  --pub PORT      its PUB endpoint (default 5556)\n"
      "  --ini FILE      the two ports from the [ZEROMQ] section of this SYSTEM.INI\n"
      "                  (--pull and --pub still win)\n"
      "  --station ID    the station identifier (default 01); with push it replaces\n"
      "                  the message's own \"stationid\"\n"
      "  --timeout MS    how long to wait for an endpoint or an answer (default 3000)\n"
      "  -f FILE         push: the message from a file (- for standard input)\n"
      "  -n COUNT        sub: end after COUNT messages\n"
      "\n"
      "Exit status: 0 done, 1 an endpoint did not answer in time, 2 bad command\n"
      "line or message.\n",
      out);
}

// Handing the code back lets a caller report and leave in one statement, as in "return
// Fail(kExitUsage, error)".
int Fail(int code, const std::string& text) {
  std::fprintf(stderr, "kirv-station: %s\n", text.c_str());
  return code;
}

namespace {

// Accepts a decimal number only if the whole text is used up: "80x" stops at the x and "" converts
// nothing, so both fail. errno is cleared first because strtol sets it on overflow but never
// resets it. On failure `out` keeps its value.
bool ParseNumber(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, Options& o) {
  // Numbering from 1000 keeps the long options clear of the character codes that getopt_long
  // returns for -f, -n and -h.
  enum { kHost = 1000, kPull, kPub, kIni, kStation, kTimeout };
  static const option kLong[] = {
      {"host", required_argument, nullptr, kHost},
      {"pull", required_argument, nullptr, kPull},
      {"pub", required_argument, nullptr, kPub},
      {"ini", required_argument, nullptr, kIni},
      {"station", required_argument, nullptr, kStation},
      {"timeout", required_argument, nullptr, kTimeout},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string ini;
  // -1 means "not given", which no accepted port can equal, as ParseNumber starts them at 1.
  long pull = -1;
  long pub = -1;
  bool station_given = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "f:n:h", kLong, nullptr)) != -1) {
    long number = 0;
    switch (opt) {
      case kHost: o.host = optarg; break;
      case kPull:
      case kPub:
        if (!ParseNumber(optarg, 1, 65535, number))
          return Fail(kExitUsage, StrFmt("%s: not a port number: \"%s\"", opt == kPull ? "--pull" : "--pub", optarg));
        (opt == kPull ? pull : pub) = number;
        break;
      case kIni: ini = optarg; break;
      case kStation:
        // Trimmed before the emptiness test below, so --station "  " is refused like --station "".
        o.station = Trim(optarg);
        station_given = true;
        break;
      case kTimeout:
        if (!ParseNumber(optarg, 1, 3600000, number))
          return Fail(kExitUsage, StrFmt("--timeout: not a number of milliseconds: \"%s\"", optarg));
        o.timeout_ms = static_cast<int>(number);
        break;
      case 'f': o.file = optarg; break;
      case 'n':
        // The lower bound of 1 keeps a given count apart from the default -1, which makes sub run
        // without end.
        if (!ParseNumber(optarg, 1, 2147483647L, number))
          return Fail(kExitUsage, StrFmt("-n: not a positive count: \"%s\"", optarg));
        o.count = number;
        break;
      case 'h': Usage(stdout); return kExitOk;
      default: Usage(stderr); return kExitUsage;
    }
  }
  if (optind >= argc) {
    Usage(stderr);
    return kExitUsage;
  }
  o.command = argv[optind];
  for (int i = optind + 1; i < argc; ++i) o.args.emplace_back(argv[i]);

  // The flag is needed because an empty station in Options otherwise means that the option was
  // absent.
  if (station_given && o.station.empty()) return Fail(kExitUsage, "--station: the identifier must not be empty");
  if (!ini.empty()) {
    std::error_code ec;
    // The error_code form reports a bad path as false instead of throwing; a folder is refused
    // too.
    if (!std::filesystem::is_regular_file(ini, ec))
      return Fail(kExitUsage, StrFmt("--ini: no such file: %s", ini.c_str()));
    const TZeroMQConfig config = ReadZeroMQConfig(ini);
    o.pull = config.PortPull;
    o.pub = config.PortPub;
  }
  // Applied after the ini file so that the command line wins: --pull 6000 with --ini takes 6000
  // for pull and the file's port for pub. The cast loses nothing, as the value is at most 65535.
  if (pull > 0) o.pull = static_cast<uint16_t>(pull);
  if (pub > 0) o.pub = static_cast<uint16_t>(pub);
  return -1;
}

// For the commands that need an identifier at once. Push passes the raw option instead, so that a
// message's own "stationid" can survive.
std::string StationID(const Options& o) { return o.station.empty() ? std::string(kDefaultStationID) : o.station; }

}  // namespace kirv::station
