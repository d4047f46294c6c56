// The platform's files: the day file held "in use" and followed by a reader, identities across
// renames, folder names, file times and plain folders, on real files.
#include "common/platform/files.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/temp_folder.h"

namespace kirv::platform {
namespace {

// Binary mode keeps CR LF and zero bytes as they are on Windows too. A file that cannot be opened
// comes back as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Read-only as the platform's own tools make it: the attribute on Windows
// (a folder's permissions there are not its attributes), the owner's write
// bit on Linux. True when the mark now reads back as asked.
bool SetReadOnly(const std::string& path, bool read_only) {
#ifdef _WIN32
  const std::wstring wide = std::filesystem::path(path).wstring();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // Only the read-only bit is changed; the other attributes are written back as they were read.
  SetFileAttributesW(wide.c_str(),
                     read_only ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return ((GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_READONLY) != 0) == read_only;
#else
  // The remove and add options touch the named bit alone, so the rest of the mode survives.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               read_only ? std::filesystem::perm_options::remove : std::filesystem::perm_options::add);
  const auto perms = std::filesystem::status(path).permissions();
  return ((perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none) == read_only;
#endif
}

class PlatformFiles : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

// Both objects live in one process, so the hold must count per open file and not per process. The
// refusal is kInUse, distinct from kFailed, and leaves the second object closed and ready to try
// again once the first lets go.
TEST_F(PlatformFiles, AnOpenAppendFileIsInUseForEveryOtherOpen) {
  const std::string path = dir_ / "SYS_20260101.log";
  AppendFile first;
  AppendFile second;
  std::string error;
  ASSERT_EQ(first.Open(path, error), AppendFile::OpenResult::kOpened) << error;
  EXPECT_EQ(second.Open(path, error), AppendFile::OpenResult::kInUse);
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_EQ(second.Open(path, error), AppendFile::OpenResult::kOpened) << error;
}

TEST_F(PlatformFiles, WritesAppendAndReportTheirSize) {
  const std::string path = dir_ / "a.log";
  dir_.Write("a.log", "old");
  AppendFile file;
  std::string error;
  ASSERT_EQ(file.Open(path, error), AppendFile::OpenResult::kOpened) << error;
  ASSERT_TRUE(file.Write("new", 3, error)) << error;
  // The temporary string lives until the end of the full expression, so its data pointer stays
  // valid throughout the call.
  ASSERT_TRUE(file.Write(std::string(70000, 'x').data(), 70000, error)) << error;
  uint64_t size = 0;
  SysTime written{};
  ASSERT_TRUE(file.SizeAndWriteTime(size, written));
  // The size includes what was there before the open: 3 bytes of "old", 3 of "new" and 70000 of
  // "x" make 70006.
  EXPECT_EQ(size, 70006u);
  // The absolute value allows the file's time to lie slightly before or after the system clock.
  const auto age = std::chrono::system_clock::now() - written;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  file.Close();
  EXPECT_EQ(ReadAll(path), "oldnew" + std::string(70000, 'x'));
  // Writing after Close is an ordinary failure with a fixed message.
  EXPECT_FALSE(file.Write("x", 1, error));
  EXPECT_EQ(error, "no log file open");
}

TEST_F(PlatformFiles, AnOpenFileCanBeRenamedAndRemovedAndKeepsItsIdentity) {
  const std::string path = dir_ / "b.log";
  const std::string moved = dir_ / "b_20260101000000000.log";
  AppendFile file;
  std::string error;
  ASSERT_EQ(file.Open(path, error), AppendFile::OpenResult::kOpened) << error;
  // The identity belongs to the open file and not to its name. That is how a caller can tell
  // whether a path still leads to the file it holds.
  FileIdentity id{};
  ASSERT_TRUE(file.Identity(id));
  EXPECT_TRUE(NameIsFile(path, id));
  ASSERT_TRUE(RenameFile(path, moved, error)) << error;
  EXPECT_FALSE(PathExists(path));
  EXPECT_FALSE(NameIsFile(path, id));
  EXPECT_TRUE(NameIsFile(moved, id));
  // A new file under the old name is another file.
  AppendFile other;
  // The first file still exists under its new name and is still open, so the new file cannot be
  // given the same identity.
  ASSERT_EQ(other.Open(path, error), AppendFile::OpenResult::kOpened) << error;
  FileIdentity other_id{};
  ASSERT_TRUE(other.Identity(other_id));
  EXPECT_FALSE(other_id == id);
  other.Close();
  file.Close();
  EXPECT_TRUE(RemoveFile(moved));
  EXPECT_FALSE(PathExists(moved));
  // Removing or renaming a name that is gone reports failure, so a caller can tell it from a
  // removal that took place.
  EXPECT_FALSE(RemoveFile(moved));
  EXPECT_FALSE(RenameFile(moved, path + ".x", error));
  EXPECT_FALSE(error.empty());
}

// The log reader's view of the day file while the service writes it.
TEST_F(PlatformFiles, AFollowedFileReadsWhatTheWriterAddsAcrossARename) {
  const std::string path = dir_ / "SYS_20260101.log";
  const std::string moved = dir_ / "SYS_20260101_000000000.log";
  AppendFile writer;
  std::string error;
  ASSERT_EQ(writer.Open(path, error), AppendFile::OpenResult::kOpened) << error;
  ASSERT_TRUE(writer.Write("abc", 3, error)) << error;
  FollowedFile reader;
  ASSERT_TRUE(reader.Open(path));
  char buffer[16];
  // Turns one read into a string: a negative count becomes "<error>", while zero bytes give an
  // empty string. Reaching the end can thus be told from a failure. The longest text expected is 6
  // bytes, so the 16-byte buffer holds it in one read.
  auto read = [&] {
    const ptrdiff_t n = reader.Read(buffer, sizeof buffer);
    return n < 0 ? std::string("<error>") : std::string(buffer, static_cast<size_t>(n));
  };
  EXPECT_EQ(read(), "abc");
  // Being at the end is not final: the same reader picks up "de" as soon as the writer has added
  // it.
  EXPECT_EQ(read(), "");
  ASSERT_TRUE(writer.Write("de", 2, error)) << error;
  EXPECT_EQ(read(), "de");

  // The same file is identified in three ways, through the writer's handle, through the reader's
  // handle and by path. All must agree, or a comparison between handle and name would be
  // meaningless.
  FileIdentity written{}, followed{}, named{};
  ASSERT_TRUE(writer.Identity(written));
  ASSERT_TRUE(reader.Identity(followed));
  ASSERT_TRUE(IdentityOfPath(path, named));
  EXPECT_TRUE(followed == written);
  EXPECT_TRUE(named == written);

  // The roll-over renames the file under both; the reader goes on with it.
  ASSERT_TRUE(RenameFile(path, moved, error)) << error;
  // The writer's handle follows the renamed file, so this byte lands under the new name and not in
  // a new file at the old path.
  ASSERT_TRUE(writer.Write("f", 1, error)) << error;
  EXPECT_EQ(read(), "f");
  EXPECT_FALSE(IdentityOfPath(path, named));
  ASSERT_TRUE(IdentityOfPath(moved, named));
  EXPECT_TRUE(named == written);

  reader.Close();
  EXPECT_FALSE(reader.IsOpen());
  // A closed reader answers -1 and not 0, so it is not mistaken for a file with nothing new.
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), -1);
  EXPECT_FALSE(reader.Identity(followed));
  EXPECT_FALSE(reader.Open(path));
  // Reopened, it reads from the start.
  ASSERT_TRUE(reader.Open(moved));
  EXPECT_EQ(read(), "abcdef");
}

TEST_F(PlatformFiles, NeverOpensAnythingButARegularFile) {
  std::filesystem::create_directory(dir_ / "folder");
  AppendFile file;
  std::string error;
  EXPECT_EQ(file.Open(dir_ / "folder", error), AppendFile::OpenResult::kFailed);
  // The missing parent folder is not created; the open fails.
  EXPECT_EQ(file.Open(dir_ / "missing/x.log", error), AppendFile::OpenResult::kFailed);
  EXPECT_EQ(OpenReadStream(dir_ / "folder", error), nullptr);
  EXPECT_EQ(OpenReadStream(dir_ / "missing.log", error), nullptr);
  EXPECT_FALSE(error.empty());
}

#ifndef _WIN32
// A link planted under a log name is neither followed nor opened.
TEST_F(PlatformFiles, NeverFollowsALinkAtTheLastName) {
  // The target has content so that an open which followed the link and truncated or appended could
  // be noticed.
  dir_.Write("target.txt", "keep");
  std::filesystem::create_symlink(dir_ / "target.txt", dir_ / "link.log");
  AppendFile file;
  std::string error;
  EXPECT_EQ(file.Open(dir_ / "link.log", error), AppendFile::OpenResult::kFailed);
  EXPECT_EQ(OpenReadStream(dir_ / "link.log", error), nullptr);
  EXPECT_EQ(OpenWriteDescriptor(dir_ / "link.log", error), -1);
  EXPECT_EQ(ReadAll(dir_ / "target.txt"), "keep");
  // The link itself counts as an existing name, although the three opens above refuse it.
  EXPECT_TRUE(PathExists(dir_ / "link.log"));
  EXPECT_TRUE(IsRegularFile(dir_ / "link.log"));  // followed: the target is one
}

// The log reader, unlike the writer, follows a link to the file it reads.
TEST_F(PlatformFiles, AFollowedFileAndItsIdentityGoThroughALink) {
  dir_.Write("target.log", "kept");
  std::filesystem::create_symlink(dir_ / "target.log", dir_ / "link.log");
  FollowedFile reader;
  ASSERT_TRUE(reader.Open(dir_ / "link.log"));
  char buffer[8];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 4);
  FileIdentity via_link{}, target{}, opened{};
  ASSERT_TRUE(IdentityOfPath(dir_ / "link.log", via_link));
  ASSERT_TRUE(IdentityOfPath(dir_ / "target.log", target));
  ASSERT_TRUE(reader.Identity(opened));
  EXPECT_TRUE(via_link == target);
  EXPECT_TRUE(opened == target);
  // NameIsFile judges the link itself, whereas IdentityOfPath goes through to the target. The same
  // path therefore matches in one and not in the other.
  EXPECT_FALSE(NameIsFile(dir_ / "link.log", target));
}
#endif

TEST_F(PlatformFiles, StreamsReadAndDescriptorsWriteAnew) {
  // The explicit length is needed because the text contains a zero byte, at which a plain literal
  // would end. The five bytes are a, NUL, b, CR and LF; a text-mode read on Windows would turn CR
  // LF into LF and return four.
  dir_.Write("in.log", std::string("a\0b\r\n", 5));
  std::string error;
  FILE* in = OpenReadStream(dir_ / "in.log", error);
  ASSERT_NE(in, nullptr) << error;
  char buf[16];
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, in), 5u);  // binary: nothing translated
  std::fclose(in);
  dir_.Write("out.gz", "longer old content");
  // Opening alone empties the file: nothing is written before the descriptor is closed, yet the
  // old content is gone. The caller owns the descriptor and has to close it.
  const int fd = OpenWriteDescriptor(dir_ / "out.gz", error);
  ASSERT_GE(fd, 0) << error;
  CloseDescriptor(fd);
  EXPECT_EQ(ReadAll(dir_ / "out.gz"), "");
}

TEST_F(PlatformFiles, FolderNamesLeaveOutTheFolderAndItsParent) {
  dir_.Write("SYSTEM.ini", "");
  dir_.Write("b.log", "");
  std::filesystem::create_directory(dir_ / "sub");
  std::optional<std::vector<std::string>> names = FolderNames(dir_ / "");
  ASSERT_TRUE(names.has_value());
  // A folder listing comes in no fixed order, so it is sorted before comparing. Upper case sorts
  // before lower case by byte value, which puts SYSTEM.ini first.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"SYSTEM.ini", "b.log", "sub"}));
  // A folder that cannot be listed gives no value, which differs from the empty list of an empty
  // folder.
  EXPECT_FALSE(FolderNames(dir_ / "missing").has_value());
}

TEST_F(PlatformFiles, PlainFoldersAreRealWritableVisibleFolders) {
  std::filesystem::create_directory(dir_ / "plain");
  std::filesystem::create_directory(dir_ / ".hidden");
  dir_.Write("file", "");
  const struct {
    const char* name;
    bool plain;
  } cases[] = {{"plain", true}, {".hidden", false}, {"file", false}, {"missing", false}};
  // The name is passed beside the path. ".hidden" is a real, writable folder, so its leading dot
  // alone rules it out.
  for (const auto& c : cases) EXPECT_EQ(IsPlainFolder(dir_ / c.name, c.name), c.plain) << c.name;
}

TEST_F(PlatformFiles, AReadOnlyFolderIsNoPlainFolder) {
  std::filesystem::create_directory(dir_ / "readonly");
  if (!SetReadOnly(dir_ / "readonly", true)) {
    GTEST_SKIP() << "this file system keeps no read-only mark on folders (Wine's)";
  }
  EXPECT_FALSE(IsPlainFolder(dir_ / "readonly", "readonly"));
  // Clearing the mark turns the answer round, which shows that the mark alone decided it.
  SetReadOnly(dir_ / "readonly", false);
  EXPECT_TRUE(IsPlainFolder(dir_ / "readonly", "readonly"));
}

TEST_F(PlatformFiles, TimesOfAFileJustWritten) {
  // Five seconds of slack cover file systems whose time stamps are coarser than the system clock.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  dir_.Write("t.log", "x");
  const std::optional<FileTimes> times = ReadFileTimes(dir_ / "t.log");
  ASSERT_TRUE(times.has_value());
  ASSERT_TRUE(times->written.has_value());
  ASSERT_TRUE(times->accessed.has_value());
  EXPECT_GT(*times->written, before);
  // A creation time, where the file system keeps one, is that of the file.
  if (times->created) {
    EXPECT_GT(*times->created, before);
  }
  EXPECT_FALSE(ReadFileTimes(dir_ / "missing").has_value());
  EXPECT_TRUE(IsRegularFile(dir_ / "t.log"));
  // The folder itself exists but is not a regular file.
  EXPECT_FALSE(IsRegularFile(dir_ / ""));
}

}  // namespace
}  // namespace kirv::platform
