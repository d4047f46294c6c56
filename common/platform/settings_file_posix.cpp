// The settings file's facts from stat(2), which follows a link and opens
// nothing.
#include "common/platform/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace kirv::platform {

// Takes type, size, owner and mode from one stat call, so they describe the same file, and reduces
// the ownership and mode bits to at most one writer description.
bool ExamineSettingsFile(const std::string& path, SettingsFileFacts& facts, std::string& error) {
  facts = SettingsFileFacts{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing; a directory that may not be searched (EACCES), for example,
    // fails with its reason.
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  facts.exists = true;
  facts.regular = S_ISREG(st.st_mode);
  facts.size = static_cast<uint64_t>(st.st_size);
  // The first match wins: a root-owned file of mode 0666 gives "everyone", whatever its group.
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    facts.writers = StrFmt("its owner (uid %u)", static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & S_IWOTH) != 0) {
    facts.writers = "everyone";
  } else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != getegid()) {
    facts.writers = StrFmt("group %u", static_cast<unsigned>(st.st_gid));
  }
  return true;
}

}  // namespace kirv::platform
