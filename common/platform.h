// The few things that differ between the platforms the service runs on: the
// executable's own path, the memory figure, the debugger echo and the
// machine-wide single-instance lock, and the name and priority of a thread. Nothing else in the program includes a
// platform header for these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kirv::platform {

// Absolute path of the running executable.
std::string ExecutablePath();

// Opens a regular file without following a symbolic link at its last name
// component (nor opening a FIFO, device or folder there): flags as for open(2)
// (O_CLOEXEC is added). Returns the descriptor, or minus the errno (ELOOP for
// a link, EINVAL for anything but a regular file).
int OpenNoFollow(const std::string& path, int flags, unsigned mode);

// Resident set size of the process in bytes. Throws std::runtime_error when
// the figure cannot be read.
uint64_t ResidentSetBytes();

// Hands the memory that the allocator holds free back to the system. A
// cache load or refresh reads the whole data set on whichever pool thread
// runs it; without this, every thread's allocator arena would keep the
// largest working set it ever held.
void ReleaseFreeMemory();

// Makes the allocator map every block of 1 MiB or more on its own, so that
// such blocks (result table columns, the cache's index slots) go back to the
// system as soon as they are freed. By default the threshold grows after the
// first such block is freed, and later ones stay in the heap: a cache load
// then keeps the tables it read as resident memory beside the cache it built.
// Called once at start, before any thread.
void MapLargeBlocksApart();

// The debugger output of the process: standard error, only when that is a
// terminal (so a service under systemd writes nothing there).
void DebugOutput(std::string_view text);
bool DebugOutputEnabled();

// Id of the calling thread as the log lines print it.
uint64_t CurrentThreadId();
// Id of this process.
int CurrentProcessId();

// Lowers the calling thread's scheduling priority, for work that may wait
// (gzip of rolled-over log files): on a machine with few processors it then
// takes them only when the relay, the jobs and the log writers leave them.
// False when the system refuses; the thread runs on unchanged.
bool LowerCurrentThreadPriority();

// Names the calling thread as process listings and profilers show it (at
// most 15 bytes are kept).
void SetCurrentThreadName(const char* name);

// Machine-wide single-instance lock: an advisory lock on a file named after
// the lock in a folder every account may write. The kernel drops it when the
// process ends, so the name is held exactly as long as one copy runs.
class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this process now holds the lock; False when another copy holds
  // it (or the lock file cannot be made). `folder` empty: /run/lock, else /tmp.
  bool Acquire(const std::string& name, const std::string& folder = {});

 private:
  int fd_ = -1;
};

}  // namespace kirv::platform
