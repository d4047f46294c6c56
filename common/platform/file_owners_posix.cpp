// Owners and permission bits on Linux.
#include "common/platform/file_owners_posix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/files.h"

namespace kirv::platform {

std::optional<AccountIds> FindUser(const std::string& name) {
  const passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return std::nullopt;
  // The entry belongs to the C library and a later lookup may overwrite it, so the two ids are
  // copied out.
  return AccountIds{static_cast<uint32_t>(pw->pw_uid), static_cast<uint32_t>(pw->pw_gid)};
}

std::optional<OwnerAndMode> ReadOwnerAndMode(const std::string& path, std::string& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // Only the write bits of group and others are kept: mode 0664 gives true and false, mode 0755
  // gives false twice.
  return OwnerAndMode{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid), (st.st_mode & S_IWGRP) != 0,
                      (st.st_mode & S_IWOTH) != 0};
}

bool GiveFolderTo(const std::string& folder, const AccountIds& owner, uint32_t mode, std::string& error) {
  // A name that already exists is no failure yet; the check below decides whether it is a folder.
  // The umask may cut the mode given here, which is why chmod sets it again.
  if (mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    error = "cannot create " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = folder + " is not a folder";
    return false;
  }
  if (lchown(folder.c_str(), owner.user, owner.group) != 0 || chmod(folder.c_str(), static_cast<mode_t>(mode)) != 0) {
    error = "cannot give " + folder + " to the service user: " + std::strerror(errno);
    return false;
  }
  // Goes one level deep only. A folder that cannot be read counts as empty, and a file that cannot
  // be given away does not change the result.
  for (const std::string& name : FolderNames(folder).value_or(std::vector<std::string>())) {
    const std::string path = folder + "/" + name;
    struct stat entry {};
    if (lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
      const int ignored = lchown(path.c_str(), owner.user, owner.group);
      (void)ignored;
    }
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, uint32_t mode, std::string& error) {
  // mkstemp replaces the six X's in place with a name not yet taken. It lies in the same folder
  // because rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file for its owner alone; fchmod sets the exact bits, whatever the umask,
  // before the final name appears.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. close stands first in its expression so that it runs after a failure too.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
  }
  return ok;
}

}  // namespace kirv::platform
