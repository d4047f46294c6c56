// How long the database has been out of reach, as the pool's operations
// find it, and the one warning an outage of more than a few minutes gives:
// the pool's SQL log lines say every failure, but an operator looks at the
// system log and the event log. Also the last failure's message, for the
// lines that say why an operation of the service failed.
//
// Safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kirv {

class TDbOutage {
 public:
  // An outage is warned about once it has lasted this long.
  static constexpr int64_t kWarnAfterMs = 3 * 60 * 1000;

  // `now_ms`: a steady count of milliseconds (tests pass their own clock).
  explicit TDbOutage(std::function<int64_t()> now_ms = {});

  // An operation found the database out of reach (no connection, or the
  // connection lost): the outage starts now unless one runs; past
  // kWarnAfterMs the warning goes to the system log (WARN) and the event
  // log, once per outage.
  void NoteUnreachable(const std::string& message);
  // An operation failed with the server answering: only the message is kept.
  void NoteFailure(const std::string& message);
  // An operation reached the database: an outage ends, with a line when it
  // was warned about.
  void NoteReachable();

  // The last failure's message (driver's diagnostic), empty before any.
  std::string LastError() const;
  // Whether an outage runs now.
  bool Unreachable() const;

 private:
  std::function<int64_t()> now_ms_;
  mutable std::mutex mutex_;
  std::string last_error_;
  bool unreachable_ = false;
  bool warned_ = false;
  int64_t since_ms_ = 0;
};

}  // namespace kirv
