// The process and its threads on Linux.
#include "common/platform/process.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/platform/spawn_attr_posix.h"
#include "common/text.h"

namespace kirv::platform {

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  pid_t pid = 0;
  if (SpawnUnblocked(argv, nullptr, pid) != 0) return -1;
  int status = 0;
  pid_t ended;
  // A signal handled by this thread can interrupt the wait with EINTR while the child still runs;
  // without the retry the call would report -1 and leave the child unreaped.
  do {
    ended = waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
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
  // statm counts in pages, its second field being the resident ones: 2560 pages of 4096 bytes give
  // 10485760.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void MapLargeBlocksApart() {
#if defined(__GLIBC__)
  // Setting the threshold explicitly also switches off glibc's own adjustment of it, so it stays
  // at 1048576 bytes.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // With a hard limit of 4096 the target is 4096; with 524288 it is 65536. A soft limit already
  // above the target is left alone, never lowered.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kWantedDescriptors)
                                                        : std::min<rlim_t>(limit.rlim_max, kWantedDescriptors);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    // After a refusal the structure still holds the value asked for, so it is read again to return
    // the limit really in force.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? kWantedDescriptors : static_cast<uint64_t>(limit.rlim_cur);
}

bool DebugOutputEnabled() {
  // Checked once, at the first call; redirecting standard error later does not change the answer.
  static const bool enabled = isatty(STDERR_FILENO) == 1;
  return enabled;
}

void DebugOutput(std::string_view text) {
  if (!DebugOutputEnabled()) return;
  // One write keeps lines of different threads whole.
  const std::string line = EchoLine(text);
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
  // Longer names are cut here because pthread_setname_np refuses them outright; the zeroed last
  // byte ends the text, which strncpy would not do.
  std::strncpy(short_name, name, sizeof short_name - 1);
  pthread_setname_np(pthread_self(), short_name);
}

std::string CurrentThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

bool LowerCurrentThreadPriority() {
  // On Linux the nice value belongs to the thread named by its id.
  constexpr int kBackgroundNice = 19;
  // 19 is the weakest nice value; going back up normally needs privilege, so treat this as lasting
  // for the thread.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), kBackgroundNice) == 0;
}

}  // namespace kirv::platform
