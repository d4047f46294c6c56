// kirv-station's command line: its options, the usage text and the exit
// codes a script reads. Single-threaded, as the tool is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kirv::station {

// Exit codes: what went wrong decides what a script does next.
constexpr int kExitOk = 0;
constexpr int kExitNoAnswer = 1;  // an endpoint unreachable, or no answer in time
constexpr int kExitUsage = 2;     // bad command line, unreadable file, bad JSON

struct Options {
  std::string host = "127.0.0.1";
  uint16_t pull = 5558;
  uint16_t pub = 5556;
  std::string station;  // empty: the message's own, else kDefaultStationID
  int timeout_ms = 3000;
  long count = -1;
  std::string file;
  std::string command;
  std::vector<std::string> args;
};

// The usage text, to `out`.
void Usage(FILE* out);

// Writes "kirv-station: `text`" to standard error; returns `code`.
int Fail(int code, const std::string& text);

// Fills `o` from the command line (the ports from --ini's [ZEROMQ] section,
// --pull and --pub winning); returns an exit code to end with, or -1 to go on.
int ParseCommandLine(int argc, char** argv, Options& o);

// The station identifier to send: --station's, else the default one.
std::string StationID(const Options& o);

}  // namespace kirv::station
