// The machine-wide single-instance lock: one name, held by at most one
// process at a time, and dropped by the system when that process ends.
// instance_lock_posix.cpp (flock on a file named after the lock) and
// instance_lock_win.cpp (a named mutex) implement it. Not thread-safe: the
// program's entry takes it once.
#pragma once

#include <memory>
#include <string>

namespace kirv::platform {

class SingleInstanceLock {
 public:
  SingleInstanceLock();
  // Releases the lock (in practice only tests end a holder early: the
  // service keeps it until the process ends).
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this process now holds the lock; False when another copy holds
  // it (or the lock cannot be made). Linux: an advisory lock on
  // "<folder>/<name>.lock"; `folder` empty: /run/lock, else /tmp. Windows:
  // the mutex named `name` in the session's namespace; `folder` is ignored.
  bool Acquire(const std::string& name, const std::string& folder = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kirv::platform
