// Linux side of the platform interface.
#include "common/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/text.h"

namespace kirv::platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

uint64_t ResidentSetBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) throw std::runtime_error("cannot read /proc/self/statm");
  unsigned long size = 0;
  unsigned long resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) throw std::runtime_error("cannot read /proc/self/statm");
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void MapLargeBlocksApart() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

bool DebugOutputEnabled() {
  static const bool enabled = isatty(STDERR_FILENO) == 1;
  return enabled;
}

void DebugOutput(std::string_view text) {
  if (!DebugOutputEnabled()) return;
  // The echo is shown by a terminal: control characters in the text are
  // escaped, as in the log file, so a text can neither forge lines nor send
  // the terminal escape sequences.
  std::string line;
  if (HasLineControls(text)) {
    AppendLineControlsEscaped(line, text);
  } else {
    line.assign(text);
  }
  line.push_back('\n');
  // One write keeps lines of different threads whole.
  const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

uint64_t CurrentThreadId() {
  thread_local const uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
  return id;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

void SetCurrentThreadName(const char* name) {
  char short_name[16] = {};
  std::strncpy(short_name, name, sizeof short_name - 1);
  pthread_setname_np(pthread_self(), short_name);
}

bool LowerCurrentThreadPriority() {
  // On Linux the nice value belongs to the thread named by its id.
  constexpr int kBackgroundNice = 19;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), kBackgroundNice) == 0;
}

int OpenNoFollow(const std::string& path, int flags, unsigned mode) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return -errno;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EINVAL;
  }
  // A regular file ignores O_NONBLOCK; drop it all the same so that writes
  // behave as they always have.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

SingleInstanceLock::~SingleInstanceLock() {
  // Kept until the process ends, like the mutex handle of the original design;
  // a destructor only runs in tests.
  if (fd_ >= 0) close(fd_);
}

bool SingleInstanceLock::Acquire(const std::string& name, const std::string& folder) {
  std::string dir = folder;
  if (dir.empty()) {
    struct stat st {};
    dir = (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && access("/run/lock", W_OK) == 0) ? "/run/lock"
                                                                                                 : "/tmp";
  }
  const std::string path = dir + "/" + name + ".lock";
  const mode_t old_mask = umask(0);
  const int fd = OpenNoFollow(path, O_RDWR | O_CREAT, 0666);
  umask(old_mask);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace kirv::platform
