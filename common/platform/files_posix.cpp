// Files on Linux: flock for "in use", device and inode for identity, statx
// for the times.
#include "common/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform/no_follow_posix.h"

namespace kirv::platform {

int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  // One int carries both outcomes: a descriptor is 0 or more, an errno comes back negated (ENOENT,
  // 2 on Linux, as -2), and callers pass -fd to strerror.
  if (fd < 0) return -errno;
  struct stat st {};
  // Examines the open descriptor, not the path, so the answer concerns the very file that was
  // opened even if the name changes meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EINVAL;
  }
  // A regular file ignores O_NONBLOCK; drop it all the same so that writes
  // behave as they always have.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  // An inode number is unique only within its file system, so the device belongs to the identity.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

SysTime ToSysTime(int64_t seconds, int64_t nanoseconds) {
  // The sum is formed in nanoseconds and then cut to whatever tick SysTime has.
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(seconds) +
                                                               std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

struct AppendFile::Impl {
  int fd = -1;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() { Close(); }

AppendFile::OpenResult AppendFile::Open(const std::string& path, std::string& error) {
  // Drops the old lock first. flock treats two open descriptions as rivals even within one
  // process, so reopening the same path would otherwise report kInUse against this very object.
  Close();
  const int fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    error = std::strerror(-fd);
    return OpenResult::kFailed;
  }
  // The lock belongs to this open file description and is dropped when the
  // file is closed (or the process ends), so "in use" means exactly that.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved because close may overwrite it before it is read.
    const int err = errno;
    close(fd);
    error = std::strerror(err);
    // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting; other
    // errors are real failures.
    return err == EWOULDBLOCK ? OpenResult::kInUse : OpenResult::kFailed;
  }
  impl_->fd = fd;
  return OpenResult::kOpened;
}

bool AppendFile::IsOpen() const { return impl_->fd >= 0; }

bool AppendFile::Write(const char* data, size_t size, std::string& error) {
  if (impl_->fd < 0) {
    error = "no log file open";
    return false;
  }
  // write may take only part of the data: of 10 bytes with 4 taken, the next round starts at byte
  // 4 with 6 left. EINTR means nothing was written, so the same piece is tried again. After a
  // failure, earlier pieces remain in the file.
  while (size > 0) {
    const ssize_t n = write(impl_->fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendFile::Identity(FileIdentity& id) const {
  struct stat st {};
  // Asks the descriptor, so the answer still holds after the file has been renamed or removed. The
  // output is left untouched on failure.
  if (impl_->fd < 0 || fstat(impl_->fd, &st) != 0) return false;
  id = IdentityOf(st);
  return true;
}

bool AppendFile::SizeAndWriteTime(uint64_t& size, SysTime& written) const {
  struct stat st {};
  if (impl_->fd < 0 || fstat(impl_->fd, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  written = ToSysTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

void AppendFile::Close() {
  if (impl_->fd >= 0) close(impl_->fd);
  // The -1 makes a second Close do nothing, which Open and the destructor rely on.
  impl_->fd = -1;
}

struct FollowedFile::Impl {
  int fd = -1;
};

FollowedFile::FollowedFile() : impl_(std::make_unique<Impl>()) {}
FollowedFile::~FollowedFile() { Close(); }

bool FollowedFile::Open(const std::string& path) {
  Close();
  // Takes no flock, so a reader neither hinders the AppendFile that is writing nor is refused by
  // it.
  impl_->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return impl_->fd >= 0;
}

bool FollowedFile::IsOpen() const { return impl_->fd >= 0; }

ptrdiff_t FollowedFile::Read(char* data, size_t size) {
  if (impl_->fd < 0) return -1;
  ssize_t n;
  // A signal may interrupt the read before any byte arrives; only that case is repeated. A result
  // of 0 is passed on, and a later call can return more once the writer has appended.
  do {
    n = read(impl_->fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool FollowedFile::Identity(FileIdentity& id) const {
  struct stat st {};
  if (impl_->fd < 0 || fstat(impl_->fd, &st) != 0) return false;
  id = IdentityOf(st);
  return true;
}

void FollowedFile::Close() {
  if (impl_->fd >= 0) close(impl_->fd);
  impl_->fd = -1;
}

bool IdentityOfPath(const std::string& path, FileIdentity& id) {
  struct stat st {};
  // stat goes through links, unlike the lstat in NameIsFile: for a link to a day file, this yields
  // the day file's identity, while NameIsFile compares the link's own inode.
  if (stat(path.c_str(), &st) != 0) return false;
  id = IdentityOf(st);
  return true;
}

bool NameIsFile(const std::string& path, const FileIdentity& id) {
  struct stat named {};
  return lstat(path.c_str(), &named) == 0 && IdentityOf(named) == id;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat makes a link count as existing even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsPlainFolder(const std::string& path, const std::string& name) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Looks at the owner's write bit alone, not at whether this process may write: mode 0555 is
  // refused, 0755 passes.
  return name[0] != '.' && (st.st_mode & S_IWUSR) != 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to, std::string& error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  error = std::strerror(errno);
  return false;
}

std::optional<std::vector<std::string>> FolderNames(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  // readdir reuses its entry, hence the copy of the name.
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // "." and ".." are the folder itself and its parent, not entries of it.
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::optional<FileTimes> ReadFileTimes(const std::string& path) {
  struct statx sx {};
  // The mask only requests the times; stx_mask in the answer tells which ones the file system
  // supplied. Without testing it, a missing birth time would look like 1 January 1970.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) != 0) {
    return std::nullopt;
  }
  FileTimes times;
  if (sx.stx_mask & STATX_BTIME) times.created = ToSysTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_MTIME) times.written = ToSysTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  if (sx.stx_mask & STATX_ATIME) times.accessed = ToSysTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  return times;
}

FILE* OpenReadStream(const std::string& path, std::string& error) {
  const int fd = OpenNoFollow(path, O_RDONLY, 0);
  if (fd < 0) {
    error = std::strerror(-fd);
    return nullptr;
  }
  // On success the stream owns the descriptor and fclose closes it; only when fdopen fails must it
  // be closed here.
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    error = std::strerror(errno);
    close(fd);
  }
  return stream;
}

int OpenWriteDescriptor(const std::string& path, std::string& error) {
  const int fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    error = std::strerror(-fd);
    // The negated errno becomes a plain -1 here, since the reason is already in the text.
    return -1;
  }
  return fd;
}

void CloseDescriptor(int fd) {
  // Accepts the -1 of a failed open and does nothing.
  if (fd >= 0) close(fd);
}

}  // namespace kirv::platform
