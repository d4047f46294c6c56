// The process and its threads as the platform shows them: the executable's
// own path, the memory figure, the debugger echo, and the id, name and
// priority of a thread, and running a program. process_posix.cpp and process_win.cpp implement it;
// nothing else in the program asks the system for these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kirv::platform {

// Runs the program `argv[0]` (without a folder: found on the search path)
// with the arguments that follow, no shell in between, with the caller's
// standard streams, and waits for it to end. Its exit code; -1 when it cannot
// be started or did not end by itself (Linux: ended by a signal). Linux: the
// child starts with no signal blocked. Safe to call from any thread.
int RunProgram(const std::vector<std::string>& argv);

// Absolute path of the running executable.
std::string ExecutablePath();

// Memory the process holds in RAM in bytes (Linux: the resident set;
// Windows: the working set of the process memory counters). Throws std::runtime_error when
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

// Descriptors the process may hold at most: what the unit's LimitNOFILE
// grants, and what RaiseDescriptorLimit asks for when started otherwise.
inline constexpr uint64_t kWantedDescriptors = 65536;

// Raises the process's soft limit of open descriptors to kWantedDescriptors
// (or the hard limit, when lower), so that the database, the logs and listed
// stations keep descriptors while peers hold the most connections the
// endpoints allow. Linux: setrlimit; Windows: sockets and files are handles
// without such a limit, nothing to do. Returns the limit now in force (0
// when unknown). Called once at start.
uint64_t RaiseDescriptorLimit();

// The debugger output of the process. Linux: standard error, only when that
// is a terminal (so a service under systemd writes nothing there). Windows:
// OutputDebugString, only while a debugger is attached.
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
// The calling thread's name as set above (empty when the system cannot say).
std::string CurrentThreadName();

}  // namespace kirv::platform
