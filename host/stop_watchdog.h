// Keeps a database that stopped answering from holding the shut-down: the
// jobs and threads that are stopping get a grace period to end their
// statements as usual; after it, every statement still running in the
// connection pool is cancelled and the pool takes no new ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kirv {

class TStopWatchdog {
 public:
  static constexpr std::chrono::milliseconds kDefaultGrace{2000};

  explicit TStopWatchdog(std::chrono::milliseconds grace = kDefaultGrace);
  // The shut-down is over: the watchdog ends without cancelling anything
  // if the grace period has not run out yet.
  ~TStopWatchdog();
  TStopWatchdog(const TStopWatchdog&) = delete;
  TStopWatchdog& operator=(const TStopWatchdog&) = delete;

  bool Fired() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace kirv
