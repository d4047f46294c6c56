// Spawn attributes for child processes that start with no signal blocked.
// The service blocks its control signals in every thread so that only the
// main thread's wait receives them, and a spawned child would inherit that
// mask: a systemctl (or a test's child) could then not be stopped by them.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace kirv {

class TUnblockedSpawnAttr {
 public:
  TUnblockedSpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  ~TUnblockedSpawnAttr() { posix_spawnattr_destroy(&attr_); }
  TUnblockedSpawnAttr(const TUnblockedSpawnAttr&) = delete;
  TUnblockedSpawnAttr& operator=(const TUnblockedSpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace kirv
