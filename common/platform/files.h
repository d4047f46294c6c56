// Files as the log writer, its compressor, the folder cleanup and the log
// reader need them: the day file held "in use" while it is written, a file
// followed while another process writes it, a file's identity, its times
// and a folder's names. files_posix.cpp (flock, lstat, statx) and
// files_win.cpp (share modes, file ids, real creation times) implement it.
// Every function is safe to call from any thread; an AppendFile or
// FollowedFile object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace kirv::platform {

// What tells two names of one file apart from two files.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A file opened for appending and held "in use": while it is open, another
// AppendFile (of this process or another) cannot open the same file, and
// the name can still be renamed or removed. Linux: an exclusive flock on the
// open file description; Windows: a handle that shares reading and deleting
// but not writing.
class AppendFile {
 public:
  enum class OpenResult { kOpened, kInUse, kFailed };

  AppendFile();
  ~AppendFile();  // closes
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens or creates the regular file at `path` for appending, never through
  // a symbolic link at its last component nor anything but a regular file.
  // kInUse when another AppendFile holds it; on kFailed the system's reason
  // is in `error`. An open file is closed first.
  OpenResult Open(const std::string& path, std::string& error);
  bool IsOpen() const;
  // Appends all the bytes; on failure returns false with the reason.
  bool Write(const char* data, size_t size, std::string& error);
  // Identity, size and last-write time of the open file; false when closed
  // or unreadable.
  bool Identity(FileIdentity& id) const;
  bool SizeAndWriteTime(uint64_t& size, SysTime& written) const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file read while another process appends to it (the log reader follows
// the service's day file): the writer may go on appending to it, rename it
// or remove it while it is open here. A link at its name is followed.
class FollowedFile {
 public:
  FollowedFile();
  ~FollowedFile();  // closes
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;

  // Opens the file at `path` for reading from its start; an open file is
  // closed first. False when it cannot be opened.
  bool Open(const std::string& path);
  bool IsOpen() const;
  // Up to `size` bytes from where the last read ended: the count, 0 at the
  // file's present end (more may come later), -1 on an error or when closed.
  ptrdiff_t Read(char* data, size_t size);
  // Identity of the open file; false when closed or unreadable.
  bool Identity(FileIdentity& id) const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The identity of the file the name `path` leads to (following links);
// false when there is none.
bool IdentityOfPath(const std::string& path, FileIdentity& id);

// True when the name `path` itself (not what a link there points to) is
// the file `id`.
bool NameIsFile(const std::string& path, const FileIdentity& id);
// True when something (a link included) exists under the name.
bool PathExists(const std::string& path);
// True when `path` names a regular file (following links).
bool IsRegularFile(const std::string& path);
// A folder without further attributes: a real folder (not a link or other
// reparse point), not hidden (no leading dot; Windows: nor the hidden
// attribute) and not read-only. `name` is the last component of `path`.
bool IsPlainFolder(const std::string& path, const std::string& name);
// Removes a file; false when it cannot (a file open elsewhere on Windows).
bool RemoveFile(const std::string& path);
// Renames a file, replacing a file of the new name as rename(2) does; on
// failure returns false with the reason.
bool RenameFile(const std::string& from, const std::string& to, std::string& error);
// The names in a folder, "." and ".." left out, in the system's order;
// nothing when the folder cannot be read.
std::optional<std::vector<std::string>> FolderNames(const std::string& folder);

// The times of a file, not following a link at its name. A time the file
// system does not keep is missing: Linux keeps a creation (birth) time only
// on some file systems, Windows on all of them.
struct FileTimes {
  std::optional<SysTime> created;
  std::optional<SysTime> written;
  std::optional<SysTime> accessed;
};
std::optional<FileTimes> ReadFileTimes(const std::string& path);

// Opens a regular file for reading or for writing anew as a stdio stream in
// binary mode, never through a symbolic link at the last component nor
// anything but a regular file, and never inherited by a child process.
// nullptr on failure with the reason in `error`.
FILE* OpenReadStream(const std::string& path, std::string& error);
// The descriptor form, for zlib's gzdopen: created or truncated. -1 on failure.
int OpenWriteDescriptor(const std::string& path, std::string& error);
void CloseDescriptor(int fd);

}  // namespace kirv::platform
