// The single-instance lock on Linux: an advisory lock on a file named after
// the lock in a folder every account may write.
#include "common/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/no_follow_posix.h"

namespace kirv::platform {

struct SingleInstanceLock::Impl {
  int fd = -1;
};

SingleInstanceLock::SingleInstanceLock() : impl_(std::make_unique<Impl>()) {}

SingleInstanceLock::~SingleInstanceLock() {
  if (impl_->fd >= 0) close(impl_->fd);
}

bool SingleInstanceLock::Acquire(const std::string& name, const std::string& folder) {
  std::string dir = folder;
  if (dir.empty()) {
    struct stat st {};
    dir = (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && access("/run/lock", W_OK) == 0) ? "/run/lock" : "/tmp";
  }
  const std::string path = dir + "/" + name + ".lock";
  const mode_t old_mask = umask(0);
  const int fd = OpenNoFollow(path, O_RDWR | O_CREAT, 0666);
  umask(old_mask);
  if (fd < 0) return false;
  // The kernel drops the lock when the process ends, so the name is held
  // exactly as long as one copy runs.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  impl_->fd = fd;
  return true;
}

}  // namespace kirv::platform
