// The log folder cleanup: the creation time decides, subfolders are only
// listed, unreadable times count as old, and the file time reader rounds to
// the FAT format.
#include "common/delete_old_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <map>

#include "log_test_files.h"

namespace kirv {
namespace {

using testing::ListFolder;
using testing::TempFolder;

void MakeFile(const std::string& path) { std::ofstream(path) << "x"; }

void SetTimes(const std::string& path, const LocalTime& at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(FromLocalTime(at).time_since_epoch());
  const auto nanos = static_cast<long>(at.millisecond) * 1000000;
  const struct timespec times[2] = {{secs.count(), nanos}, {secs.count(), nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Creation times cannot be set on Linux: the cleanup reads them through a
// table of times per file name here.
class DeleteOldFilesTest : public ::testing::Test {
 protected:
  struct Times {
    TDateTime create, write, access;
  };

  void SetUp() override {
    const std::string root = folder_.Path();
    std::filesystem::create_directories(root + "sub");
    std::filesystem::create_directories(root + ".hidden_dir");
    const TDateTime now = now_;
    Add("SYS_20260304.log", {now - 16, now - 1, now - 1});  // created 16 days ago, written yesterday
    Add("SYS_20260304_20260305000000123.log.gz", {now - 16, now - 16, now - 16});
    Add("SYS_20260306.log", {now - 14, now - 20, now - 20});  // written long ago, created recently
    Add("unreadable.log", {0, 0, 0});
    times_[root + ".hidden_dir"] = {now - 16, now - 16, now - 16};  // a folder entry with further attributes
    Add("sub/old.log", {now - 20, now - 20, now - 20});
    Add("sub/new.log", {now, now, now});
  }

  void Add(const std::string& name, Times t) {
    MakeFile(folder_.Path() + name);
    times_[folder_.Path() + name] = t;
  }

  FileTimeReader Reader() const {
    return [this](const std::string& path, int kind) {
      const auto it = times_.find(path);
      if (it == times_.end()) return TDateTime(0);
      return kind == 0 ? it->second.create : kind == 1 ? it->second.write : it->second.access;
    };
  }

  std::string Root() const {
    std::string root = folder_.Path();
    root.pop_back();  // the folder is passed without its trailing separator
    return root;
  }

  TempFolder folder_;
  const TDateTime now_ = EncodeDateTime({2026, 3, 20, 10, 0, 0, 0});
  std::map<std::string, Times> times_;
};

TEST_F(DeleteOldFilesTest, DeletesFilesCreatedBeforeTheLimitAndOnlyListsSubfolders) {
  std::vector<std::string> report;
  EXPECT_EQ(DeleteOldFiles(&report, Root(), now_ - 15, 1, Reader()), 4);
  EXPECT_EQ(report,
            (std::vector<std::string>{
                "0001<.hidden_dir>-Create[2026-03-04 10:00:00]Edit[2026-03-04 10:00:00]Access[2026-03-04 10:00:00]",
                "0002<SYS_20260304.log>-Create[2026-03-04 10:00:00]Edit[2026-03-19 10:00:00]Access[2026-03-19 "
                "10:00:00]",
                "0003<SYS_20260304_20260305000000123.log.gz>-Create[2026-03-04 10:00:00]Edit[2026-03-04 "
                "10:00:00]Access[2026-03-04 10:00:00]",
                "0001<old.log>-Create[2026-02-28 10:00:00]Edit[2026-02-28 10:00:00]Access[2026-02-28 10:00:00]",
                "0004<unreadable.log>-Create[1899-12-30 00:00:00]Edit[1899-12-30 00:00:00]Access[1899-12-30 "
                "00:00:00]",
            }));
  // The folder entry cannot be deleted as a file and stays; it still counted.
  EXPECT_EQ(ListFolder(folder_.Path()), (std::vector<std::string>{".hidden_dir", "SYS_20260306.log", "sub"}));
  EXPECT_EQ(ListFolder(folder_.Path() + "sub"), (std::vector<std::string>{"new.log", "old.log"}));
}

TEST_F(DeleteOldFilesTest, ModeZeroOnlyCountsAndReceiverIsOptional) {
  EXPECT_EQ(DeleteOldFiles(nullptr, Root(), now_ - 15, 0, Reader()), 4);
  EXPECT_EQ(ListFolder(folder_.Path()).size(), 6u);
}

TEST(DeleteOldFiles, MissingFolderGivesZero) {
  TempFolder folder;
  MakeFile(folder.Path() + "plain_file");
  const TDateTime limit = NowDateTime() + 1;
  EXPECT_EQ(DeleteOldFiles(nullptr, folder.Path() + "none", limit, 1), 0);
  EXPECT_EQ(DeleteOldFiles(nullptr, folder.Path() + "plain_file/log", limit, 1), 0);
  EXPECT_EQ(DeleteOldFiles(nullptr, folder.Path() + "plain_file", limit, 1), 0);
}

// With the file system's own times: a file written long ago but created now
// is kept; moving the limit past now deletes the folder's files but not the
// subfolder's.
TEST(DeleteOldFiles, RealFileTimes) {
  ServiceClock::Reset();
  TempFolder folder;
  const std::string root = folder.Path();
  std::filesystem::create_directories(root + "sub");
  for (const char* name : {"SYS_20260101.log", "SYS_20260101_20260102000000123.log.gz", "sub/DBG_20260101.log"}) {
    MakeFile(root + name);
  }
  SetTimes(root + "SYS_20260101.log", {2001, 1, 1, 0, 0, 0, 0});
  const std::string path = root.substr(0, root.size() - 1);
  EXPECT_EQ(DeleteOldFiles(nullptr, path, NowDateTime() - 15, 1), 0);
  std::vector<std::string> report;
  EXPECT_EQ(DeleteOldFiles(&report, path, NowDateTime() + 1, 1), 2);
  EXPECT_EQ(report.size(), 3u);  // the subfolder's file is listed too
  EXPECT_EQ(ListFolder(root), std::vector<std::string>{"sub"});
  EXPECT_EQ(ListFolder(root + "sub"), std::vector<std::string>{"DBG_20260101.log"});
}

TEST(GetFileTimeOfKind, FatResolutionAndRange) {
  ServiceClock::Reset();
  TempFolder folder;
  const std::string path = folder.Path() + "a.log";
  MakeFile(path);
  const TDateTime created_around = NowDateTime();
  SetTimes(path, {2020, 5, 5, 10, 20, 31, 700});
  const TDateTime expected = EncodeDateTime({2020, 5, 5, 10, 20, 30, 0});
  EXPECT_EQ(GetFileTimeOfKind(path, kFileTimeWrite), expected);
  EXPECT_EQ(GetFileTimeOfKind(path, kFileTimeAccess), expected);

  // The creation time is the birth time (or, without one, the last write).
  const TDateTime created = GetFileTimeOfKind(path, kFileTimeCreate);
  const LocalTime parts = DecodeDateTime(created);
  EXPECT_EQ(parts.second % 2, 0);
  EXPECT_EQ(parts.millisecond, 0);
  EXPECT_TRUE(std::abs(created - created_around) < 5.0 / 86400 || created == expected) << created;

  SetTimes(path, {1975, 6, 1, 0, 0, 0, 0});  // before the FAT range
  EXPECT_EQ(GetFileTimeOfKind(path, kFileTimeWrite), 0);
  EXPECT_EQ(GetFileTimeOfKind(path, 3), 0);
  EXPECT_EQ(GetFileTimeOfKind(folder.Path() + "missing.log", kFileTimeCreate), 0);
}

}  // namespace
}  // namespace kirv
