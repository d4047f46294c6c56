// The log folder cleanup and the file time reader it uses.
#include "common/delete_old_files.h"

#include <algorithm>

#include "common/app_paths.h"
#include "common/platform/files.h"
#include "common/text.h"

namespace kirv {
namespace {

// Local time in the FAT date-time format: even seconds, no milliseconds,
// years 1980 to 2107; anything outside cannot be written that way.
TDateTime FatDateTime(const std::optional<SysTime>& at) {
  if (!at) return 0;
  LocalTime local = ToLocalTime(std::chrono::floor<std::chrono::seconds>(*at));
  if (local.year < 1980 || local.year > 2107) return 0;
  local.second &= ~1;
  local.millisecond = 0;
  return EncodeDateTime(local);
}

std::string TimeText(TDateTime value) { return FormatDateTimeSec(DecodeDateTime(value)); }

}  // namespace

TDateTime GetFileTimeOfKind(const std::string& path, int kind) {
  const std::optional<platform::FileTimes> times = platform::ReadFileTimes(path);
  if (!times) return 0;
  switch (kind) {
    case kFileTimeCreate:
      // No creation time on this file system: the last write is the closest
      // stand-in (a log file is created and written the same day).
      return FatDateTime(times->created ? times->created : times->written);
    case kFileTimeWrite: return FatDateTime(times->written);
    case kFileTimeAccess: return FatDateTime(times->accessed);
    default: return 0;
  }
}

int DeleteOldFiles(std::vector<std::string>* receiver, const std::string& folder, TDateTime limit, int mode) {
  return DeleteOldFiles(receiver, folder, limit, mode, GetFileTimeOfKind);
}

int DeleteOldFiles(std::vector<std::string>* receiver, const std::string& folder, TDateTime limit, int mode,
                   const FileTimeReader& read_time) {
  std::optional<std::vector<std::string>> listed = platform::FolderNames(folder);
  if (!listed) return 0;
  std::vector<std::string>& names = *listed;
  // The directory order of the file system is arbitrary; the report numbers
  // read better in name order.
  std::sort(names.begin(), names.end());
  const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
  int count = 0;
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    // Only plain folders are walked; any other entry is handled like a file.
    if (platform::IsPlainFolder(path, name)) {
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
    if (mode == 1) platform::RemoveFile(path);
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
