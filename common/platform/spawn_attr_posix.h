// Spawn attributes for child processes that start with no signal blocked.
// The service blocks its control signals in every thread so that only the
// main thread's wait receives them, and a spawned child would inherit that
// mask: a systemctl (or a test's child) could then not be stopped by them.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

extern char** environ;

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

// Starts `argv[0]` (found on PATH) with the arguments that follow, no shell,
// the caller's environment, no signal blocked and the file actions given
// (nullptr: the caller's standard streams). 0 with the child's id in `pid`,
// else the error number.
inline int SpawnUnblocked(std::vector<std::string> argv, const posix_spawn_file_actions_t* actions, pid_t& pid) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const TUnblockedSpawnAttr attr;
  return posix_spawnp(&pid, args[0], actions, attr.get(), args.data(), environ);
}

}  // namespace kirv
