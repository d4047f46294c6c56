// The service's side of the soak: its folder and settings, and what the
// soak reads of the running process from outside: resident memory,
// liveness and its log files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/e2e/soak_database.h"

namespace kirv::soak {

// A fresh temporary folder for the service (the executable, its settings,
// its logs), removed with everything in it when this goes out of scope
// unless `keep`.
class ServiceFolder {
 public:
  explicit ServiceFolder(bool keep);
  ~ServiceFolder();
  ServiceFolder(const ServiceFolder&) = delete;
  ServiceFolder& operator=(const ServiceFolder&) = delete;
  // Whether the folder could be made; the rest is empty when not.
  bool Made() const { return !dir_.empty(); }
  // The folder's path without and with its final '/'.
  const std::string& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
  bool keep_;
};

// The service's two endpoints on 127.0.0.1.
struct ServicePorts {
  uint16_t pull = 0;  // where the stations push
  uint16_t pub = 0;   // where the service publishes
};

// Puts the service's executable into `folder` with settings that reach the
// run's database on `db`, at log level 6, on two free ports; `reload_hour`
// (1 to 23) is the daily reload's hour, 0 for the default.
ServicePorts InstallService(const std::string& folder, const Database& db, int reload_hour);

// The service's clock through libfaketime: the environment that has the
// service read its offset from `folder`/faketime.rc (again every second),
// with the monotonic clock left real. Empty when libfaketime is missing.
std::vector<std::string> FakeTimeEnvironment(const std::string& folder);
// Writes the offset the service's clock reads ahead of the wall clock (may
// be negative) and notes the step in ServiceClockPlan. The service takes it
// within a second or so.
bool WriteFakeTimeOffset(const std::string& folder, int64_t offset_s);

// Waits up to 60 s for the service to log that its pull endpoint is bound
// (after its first load); false when it did not or ended first.
bool WaitForEndpoints(const std::string& folder, uint16_t pull_port, pid_t pid);

// Resident memory of `pid` in kB; -1 when it cannot be read.
long RssKb(pid_t pid);

// Running, as opposed to ended (a zombie not yet reaped, or gone).
bool Alive(pid_t pid);

// Where the resident memory sits: the main heap, other anonymous mappings
// (thread arenas, stacks, libzmq's buffers) and mapped files, in MB, as a
// line of text.
std::string RssByKind(pid_t pid);

struct LogLine {
  // The wall time at which the line was written (its time is the service's
  // clock, taken back through ServiceClockPlan); 0 when it did not parse.
  int64_t wall_ms = 0;
  std::string text;
};

// Every line of the service's logs in `folder` whose file name starts with
// `kind` ("SYS", "SQL"), in the order written.
std::vector<LogLine> ReadLogs(const std::string& folder, const std::string& kind);

}  // namespace kirv::soak
