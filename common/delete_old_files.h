// The log folder cleanup: files created before a limit are listed or deleted.
// The service runs it on the folder "log" with a limit of 15 days ago at
// start and again at every day change (DeleteOldLogFiles).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/date_time.h"

namespace kirv {

// Kinds of GetFileTimeOfKind.
enum : int { kFileTimeCreate = 0, kFileTimeWrite = 1, kFileTimeAccess = 2 };

// The creation (0), last-write (1) or last-access (2) time of a file as a
// local TDateTime with the 2-second resolution and the 1980..2107 range of
// the FAT date-time format; 0 (1899-12-30) when it cannot be read. The
// creation time is the file system's birth time; where the file system keeps
// none, the last-write time stands in for it, so that a file is never taken
// for unreadable (and older than any limit) for that reason alone.
TDateTime GetFileTimeOfKind(const std::string& path, int kind);

// Reads one time of a file; GetFileTimeOfKind unless a test puts in another.
using FileTimeReader = std::function<TDateTime(const std::string& path, int kind)>;

// Counts the files of `folder` (path without trailing separator) created
// before `limit` and, in mode 1, deletes them (mode 0 only counts). Each is
// reported to `receiver`, when there is one, as
// "%.4d<%s>-Create[%s]Edit[%s]Access[%s]". Plain subfolders are walked with
// mode 0 and their count is not added; their files are never deleted. A
// folder that does not exist gives 0; a file that cannot be deleted still
// counts.
int DeleteOldFiles(std::vector<std::string>* receiver, const std::string& folder, TDateTime limit, int mode);
int DeleteOldFiles(std::vector<std::string>* receiver, const std::string& folder, TDateTime limit, int mode,
                   const FileTimeReader& read_time);

// The service's rule for its log folder: every file directly in the folder
// "log" beside the executable created more than 15 days before `now` is
// deleted; subfolders are walked but never cleaned. Nothing is reported and
// any failure is swallowed: the cleanup must never stop the start or the
// task that runs it. The day's open log files are never that old.
constexpr int kLogKeepDays = 15;
void DeleteOldLogFiles(TDateTime now);

}  // namespace kirv
