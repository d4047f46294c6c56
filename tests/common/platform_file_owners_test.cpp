// Owners and permission bits as the installer sets them up, on real files
// and folders; compared with what lstat reports.
#include "common/platform/file_owners_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/platform/files.h"
#include "tests/support/temp_folder.h"

namespace kirv::platform {
namespace {

namespace fs = std::filesystem;

// Because it uses lstat, a symbolic link reports its own owner and mode, not its target's. When
// the call fails the test is marked failed but runs on with a zeroed struct, which reads as owner
// 0.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlatformFileOwners : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(PlatformFileOwners, UsersAreFoundByName) {
  const std::optional<AccountIds> root = FindUser("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->user, 0u);
  EXPECT_EQ(root->group, 0u);
  EXPECT_FALSE(FindUser("kirv-no-such-user").has_value());
  EXPECT_FALSE(FindUser("").has_value());
}

// Each pass sets the bits on the same file and reads them back. 0664 carries the group's write bit
// (0020) and 0646 that of the others (0002). 01777 carries both, and its sticky bit must not
// change either answer.
TEST_F(PlatformFileOwners, WritersBesidesTheOwnerAreReported) {
  const struct {
    fs::perms perms;
    bool group;
    bool others;
  } cases[] = {{fs::perms(0644), false, false},
               {fs::perms(0664), true, false},
               {fs::perms(0646), false, true},
               {fs::perms(01777), true, true}};
  dir_.Write("f", "x");
  const std::string path = dir_ / "f";
  for (const auto& c : cases) {
    fs::permissions(path, c.perms);
    std::string error;
    const std::optional<OwnerAndMode> got = ReadOwnerAndMode(path, error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->owner, LStat(path).st_uid);
    EXPECT_EQ(got->group, LStat(path).st_gid);
    EXPECT_EQ(got->group_may_write, c.group) << static_cast<int>(c.perms);
    EXPECT_EQ(got->others_may_write, c.others) << static_cast<int>(c.perms);
  }
  std::string error;
  EXPECT_FALSE(ReadOwnerAndMode(dir_ / "missing", error).has_value());
  EXPECT_FALSE(error.empty());
}

TEST_F(PlatformFileOwners, AFolderIsMadeAndGivenAwayWithItsFilesButNoLink) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // The ids are plain numbers and need no account behind them, since ownership is stored by
  // number.
  const AccountIds owner{4242, 4343};
  const std::string folder = dir_ / "log";
  ASSERT_TRUE(fs::create_directory(folder));
  dir_.Write("log/SYS_20260101.log", "x");
  dir_.Write("outside.txt", "keep");
  // The link lies inside the folder but points outside it. Following it would hand over a file
  // that is not part of the folder.
  fs::create_symlink(dir_ / "outside.txt", folder + "/link.log");
  std::string error;
  ASSERT_TRUE(GiveFolderTo(folder, owner, 0750, error)) << error;
  for (const std::string& path : {folder, folder + "/SYS_20260101.log"}) {
    EXPECT_EQ(LStat(path).st_uid, owner.user) << path;
    EXPECT_EQ(LStat(path).st_gid, owner.group) << path;
  }
  // The mask 07777 drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(LStat(folder).st_mode & 07777, 0750u);
  // The test runs as root here, so owner 0 means that neither the link itself nor the file behind
  // it was touched.
  EXPECT_EQ(LStat(folder + "/link.log").st_uid, 0u);
  EXPECT_EQ(LStat(dir_ / "outside.txt").st_uid, 0u);
  // A folder that does not exist yet is made with the mode.
  ASSERT_TRUE(GiveFolderTo(dir_ / "new", owner, 0750, error)) << error;
  EXPECT_EQ(LStat(dir_ / "new").st_uid, owner.user);
  EXPECT_EQ(LStat(dir_ / "new").st_mode & 07777, 0750u);
}

TEST_F(PlatformFileOwners, OnlyARealFolderIsGivenAway) {
  // With the caller's own ids a change of owner would be permitted without root, so a refusal
  // comes from the kind of entry and not from missing rights.
  const AccountIds self{static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
  ASSERT_TRUE(fs::create_directory(dir_ / "real"));
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  dir_.Write("file", "x");
  for (const char* name : {"linked", "file"}) {
    std::string error;
    EXPECT_FALSE(GiveFolderTo(dir_ / name, self, 0750, error)) << name;
    EXPECT_EQ(error, dir_ / name + " is not a folder");
  }
  std::string error;
  EXPECT_FALSE(GiveFolderTo(dir_ / "missing/deeper", self, 0750, error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST_F(PlatformFileOwners, AFileWrittenAtomicallyReplacesALinkAndLeavesNoTemporary) {
  dir_.Write("target.txt", "keep");
  const std::string path = dir_ / "unit.service";
  fs::create_symlink(dir_ / "target.txt", path);
  // Under this umask a file created with 0644 would end up as 0600 (0644 & ~077), so finding 0644
  // later shows that the umask did not cut the mode. The umask belongs to the whole process, so it
  // is put back before an assertion can leave the test.
  const mode_t umask_before = umask(077);
  std::string error;
  const bool written = WriteFileAtomically(path, "[Unit]\n", 0644, error);
  umask(umask_before);
  ASSERT_TRUE(written) << error;
  // The name now holds a regular file, so the link was replaced and not written through; the
  // target's unchanged text confirms it.
  EXPECT_TRUE(S_ISREG(LStat(path).st_mode));
  EXPECT_EQ(LStat(path).st_mode & 07777, 0644u);
  EXPECT_EQ(ReadAll(path), "[Unit]\n");
  EXPECT_EQ(ReadAll(dir_ / "target.txt"), "keep");
  // The two names are target.txt and unit.service; a temporary left behind would be a third.
  EXPECT_EQ(FolderNames(dir_.Path())->size(), 2u);

  EXPECT_FALSE(WriteFileAtomically(dir_ / "missing/unit.service", "x", 0644, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

}  // namespace
}  // namespace kirv::platform
