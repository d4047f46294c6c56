// The log folder cleanup and the file time reader it uses.
#include "common/delete_old_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/app_paths.h"
#include "common/text.h"

namespace kirv {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Local time in the FAT date-time format: even seconds, no milliseconds,
// years 1980 to 2107; anything outside cannot be written that way.
TDateTime FatDateTime(const struct statx_timestamp& ts) {
  const SysTime at{std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(ts.tv_sec))};
  LocalTime local = ToLocalTime(at);
  if (local.year < 1980 || local.year > 2107) return 0;
  local.second &= ~1;
  local.millisecond = 0;
  return EncodeDateTime(local);
}

// A folder without further attributes in the sense of the cleanup: a real
// folder (not a link), not hidden (no leading dot) and not read-only. Only
// such folders are walked; any other entry is handled like a file.
bool IsPlainFolder(const std::string& path, const std::string& name) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return name[0] != '.' && (st.st_mode & S_IWUSR) != 0;
}

std::string TimeText(TDateTime value) { return FormatDateTimeSec(DecodeDateTime(value)); }

}  // namespace

TDateTime GetFileTimeOfKind(const std::string& path, int kind) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) != 0) {
    return 0;
  }
  switch (kind) {
    case kFileTimeCreate:
      if (sx.stx_mask & STATX_BTIME) return FatDateTime(sx.stx_btime);
      // No birth time on this file system: the last write is the closest
      // stand-in (a log file is created and written the same day).
      return (sx.stx_mask & STATX_MTIME) ? FatDateTime(sx.stx_mtime) : 0;
    case kFileTimeWrite:
      return (sx.stx_mask & STATX_MTIME) ? FatDateTime(sx.stx_mtime) : 0;
    case kFileTimeAccess:
      return (sx.stx_mask & STATX_ATIME) ? FatDateTime(sx.stx_atime) : 0;
    default:
      return 0;
  }
}

int DeleteOldFiles(std::vector<std::string>* receiver, const std::string& folder, TDateTime limit, int mode) {
  return DeleteOldFiles(receiver, folder, limit, mode, GetFileTimeOfKind);
}

int DeleteOldFiles(std::vector<std::string>* receiver, const std::string& folder, TDateTime limit, int mode,
                   const FileTimeReader& read_time) {
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) return 0;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      // "." and ".." are the folder itself and its parent, not files of it.
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  // The directory order of the file system is arbitrary; the report numbers
  // read better in name order.
  std::sort(names.begin(), names.end());
  const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
  int count = 0;
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    if (IsPlainFolder(path, name)) {
      DeleteOldFiles(receiver, path, limit, 0, read_time);
      continue;
    }
    const TDateTime created = read_time(path, kFileTimeCreate);
    const TDateTime written = read_time(path, kFileTimeWrite);
    const TDateTime accessed = read_time(path, kFileTimeAccess);
    if (!(created < limit)) continue;
    std::string line = StrFmt("%.4d<%s>-Create[%s]Edit[%s]Access[%s]", count + 1, name.c_str(),
                              TimeText(created).c_str(), TimeText(written).c_str(), TimeText(accessed).c_str());
    // A failure is ignored: a file open elsewhere, or a folder entry, stays.
    if (mode == 1) unlink(path.c_str());
    if (receiver != nullptr) receiver->push_back(std::move(line));
    ++count;
  }
  return count;
}

void DeleteOldLogFiles(TDateTime now) {
  try {
    DeleteOldFiles(nullptr, TAppPara::AppPath() + "log", now - kLogKeepDays, 1);
  } catch (...) {
  }
}

}  // namespace kirv
