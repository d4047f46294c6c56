// What the service must know of its settings file (SYSTEM.INI) before it
// reads a byte of it: whether it is a plain file, how large, and who may
// change it. Nothing here opens the file, so a FIFO or a device under the
// name cannot hold up the start. settings_file_posix.cpp and
// settings_file_win.cpp implement it; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kirv::platform {

struct SettingsFileFacts {
  bool exists = false;
  // A regular file; a link is followed to what it names.
  bool regular = false;
  uint64_t size = 0;
  // Who besides the file's owner (the service's own account) and the
  // administrators may change it, as a log line names them; empty: no one.
  // Linux: others; the file's group unless it is root's or the service's
  // own; an owner that is neither root nor the service's user. Windows:
  // any account but the system, the administrators, TrustedInstaller and
  // the service's own account granted a right to write it or its access
  // list.
  std::string writers;
};

// The facts of the file at `path`; a missing file is no failure (exists
// False). False with the system's reason in `error` when the file cannot be
// examined.
bool ExamineSettingsFile(const std::string& path, SettingsFileFacts& facts, std::string& error);

}  // namespace kirv::platform
