// The real executable started from a folder of its own: single instance,
// signals, the systemd notifications, the install switches and a log folder
// that cannot be made.
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "lock");
    fs::create_directories(dir_ / "units");
    fs::copy_file(KIRV_SERVICE_EXE, Exe());
    dir_.Write("bin/SYSTEM.INI", "[OTHER]\niLogLevel=6\n");
  }
  std::string Exe() const { return dir_ / "bin/KirvOnlineService"; }
  std::vector<std::string> Env() const {
    return {"KIRV_LOCK_DIR=" + (dir_ / "lock"), "KIRV_SYSTEMD_UNIT_DIR=" + (dir_ / "units")};
  }
  std::vector<std::string> Texts() const { return testing::ReadDayLogTexts(dir_ / "bin/log", "SYS"); }
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "bin/log")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool LogHas(const std::string& text) const {
    if (!fs::exists(dir_ / "bin/log")) return false;
    for (const auto& t : Texts())
      if (t.rfind(text, 0) == 0) return true;
    return false;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  // Lines ending with `text` in every SYS file of the log folder.
  int CountInSysLogs(const std::string& text) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "bin/log")) {
      if (e.path().filename().string().rfind("SYS_", 0) != 0) continue;
      for (const auto& t : testing::ReadLogTexts(e.path().string()))
        if (t == text) ++n;
    }
    return n;
  }

  testing::TempFolder dir_;
};

TEST_F(ServiceProcessTest, RunsUntilSigtermAndRefusesASecondCopy) {
  testing::ChildProcess service(Exe(), {}, Env(), dir_ / "err1");
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("内存占用"); }));
  const size_t lines_before = Texts().size();
  const std::vector<std::string> files_before = LogFiles();

  // The folder's SYSTEM.INI sets no AllowFrom, which the start warns of; a
  // second copy writes no line and opens no log file of its own.
  testing::ChildProcess second(Exe(), {}, Env(), dir_ / "err2");
  EXPECT_EQ(second.Wait(5000ms), 0);
  EXPECT_EQ(ReadFile(dir_ / "err2"), "");
  EXPECT_EQ(Texts().size(), lines_before);
  EXPECT_EQ(LogFiles(), files_before);

  // An install or uninstall run fails, saying why on standard error and in
  // a system log file of its own (the running copy holds the day's file).
  const struct {
    const char* switch_name;
    const char* line;
    const char* said;
  } refusals[] = {
      {"/INSTALL", "ServiceInstallRefused - 服务正在运行, 请先停止服务",
       "KirvOnlineService: install refused: the service is running; stop it first\n"},
      {"-uninstall", "ServiceUninstallRefused - 服务正在运行, 请先停止服务",
       "KirvOnlineService: uninstall refused: the service is running; stop it first\n"},
  };
  for (const auto& r : refusals) {
    testing::ChildProcess run(Exe(), {r.switch_name, "/SILENT"}, Env(), dir_ / "err3");
    // After waiting 5 s for a copy that might be ending.
    EXPECT_EQ(run.Wait(15000ms), 2) << r.switch_name;
    EXPECT_EQ(ReadFile(dir_ / "err3"), r.said);
    EXPECT_EQ(CountInSysLogs(r.line), 1) << r.switch_name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "units/KirvOnlineService.service"));
  // None of it in the running copy's file.
  for (const auto& t : Texts()) EXPECT_EQ(t.find("Refused"), std::string::npos) << t;

  service.Signal(SIGUSR1);
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("ServicePause"); }));
  service.Signal(SIGUSR2);
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("ServiceContinue"); }));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(5000ms), 0);
  const auto texts = Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "ServiceStop");
  EXPECT_EQ(texts.back(), "ServiceDestroy");
}

// A SYSTEM.INI that others could change, that is no plain file or that is
// too large stops the start with one line saying why; nothing of it is read
// (a FIFO would hold the start, /dev/zero would fill the memory).
TEST_F(ServiceProcessTest, UnsafeSystemIniStopsTheStart) {
  const std::string ini = dir_ / "bin/SYSTEM.INI";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* said;
  } cases[] = {
      {"writable by everyone", [&] { fs::permissions(ini, fs::perms(0666)); }, "can be changed by everyone"},
      {"owned by another user", [&] { ASSERT_EQ(chown(ini.c_str(), 65534, 65534), 0); }, "its owner (uid 65534)"},
      {"a link to /dev/zero",
       [&] {
         fs::remove(ini);
         fs::create_symlink("/dev/zero", ini);
       },
       "not a regular file"},
      {"a FIFO",
       [&] {
         fs::remove(ini);
         ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"a folder",
       [&] {
         fs::remove(ini);
         fs::create_directory(ini);
       },
       "not a regular file"},
      {"5 MiB", [&] { dir_.Write("bin/SYSTEM.INI", "[OTHER]\n;" + std::string(5 << 20, 'x') + "\n"); }, "bytes"},
      {"a driver named by its path", [&] { dir_.Write("bin/SYSTEM.INI", "[DB1]\nsType=/tmp/marker.so\n"); },
       "sType \"/tmp/marker.so\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ini);
    fs::remove_all(dir_ / "bin/log");
    dir_.Write("bin/SYSTEM.INI", "[OTHER]\niLogLevel=6\n");
    c.make();
    testing::ChildProcess service(Exe(), {}, Env(), dir_ / "err");
    ASSERT_TRUE(service.Started());
    EXPECT_EQ(service.Wait(10000ms), 1);
    bool said = false;
    for (const auto& t : Texts())
      said = said || (t.rfind("SYSTEM.INI 拒绝 - 服务不启动 - ", 0) == 0 && t.find(c.said) != std::string::npos);
    std::string all;
    for (const auto& t : Texts()) all += t + "\n";
    EXPECT_TRUE(said) << all;
  }
  fs::remove_all(ini);
}

// Run from a terminal, every line reaches the terminal as a debugger would
// see it, also those the level keeps out of the file.
TEST_F(ServiceProcessTest, TerminalSeesEveryLineTheLevelKeepsOutOfTheFile) {
  dir_.Write("bin/SYSTEM.INI", "[OTHER]\niLogLevel=0\n");
  int master = -1, slave = -1;
  char name[256] = {};
  // The service gets the slave side by its path, in the place where the other tests pass their err
  // file. The test keeps its own slave descriptor open as well, so the master does not report a
  // hang-up when the service exits.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  std::string seen;
  // Takes what is there without blocking, as poll has a timeout of 0. It has to be called during
  // the waits too: a terminal's buffer is finite, and a service writing to a full one would block.
  const auto read_terminal = [&] {
    pollfd p{master, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  };
  {
    testing::ChildProcess service(Exe(), {}, Env(), name, "/dev/null");
    ASSERT_TRUE(service.Started());
    EXPECT_TRUE(testing::WaitUntil([&] {
      read_terminal();
      return seen.find("GAppFactory.Factory Succ") != std::string::npos;
    }));
    service.Signal(SIGTERM);
    EXPECT_TRUE(testing::WaitUntil([&] {
      read_terminal();
      // Waits only 10 ms at a time, so that the terminal is emptied between attempts while the
      // service writes its last lines.
      return service.Wait(10ms) == 0;
    }));
    // Collects what was written between the last read in the wait and the exit.
    read_terminal();
  }
  close(slave);
  close(master);
  for (const char* line :
       {"ServiceCreate", "ServiceStart - True", "ServiceExecute", "GAppFactory.Factory Succ", "ServiceStop"}) {
    EXPECT_NE(seen.find(line), std::string::npos) << line;
  }
  // The lines before the configuration is read pass the default level; from
  // then on level 0 keeps the emergency lines only.
  EXPECT_TRUE(LogHas("ServiceCreate"));
  for (const auto& t : Texts()) {
    EXPECT_NE(t, "ServiceExecute");
    EXPECT_NE(t, "ServiceStop");
  }
}

TEST_F(ServiceProcessTest, TellsSystemdReadyStatusAndStopping) {
  const std::string sock_path = dir_ / "notify.sock";
  // With a datagram socket each recv returns exactly one notification, so the texts can be
  // compared whole.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A Unix socket path has to fit sun_path, 108 bytes on Linux with its terminator; a longer one
  // would be cut, and the service would be given a different path from the one bound.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Bound before the service starts, because a datagram sent to a path with no socket is lost.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  // After five seconds without a message receive() returns an empty string, so a missing
  // notification fails a comparison instead of hanging the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto env = Env();
  env.push_back("NOTIFY_SOCKET=" + sock_path);
  testing::ChildProcess service(Exe(), {}, env, dir_ / "err");
  auto receive = [&] {
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  // The order is part of the check: ready first, then the status line, and the stopping message
  // only after the signal. Another message in between would shift the later comparisons.
  EXPECT_EQ(receive(), "READY=1");
  const std::string status = receive();
  EXPECT_EQ(status.rfind("STATUS=内存占用: ", 0), 0u) << status;
  service.Signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(service.Wait(5000ms), 0);
  close(fd);
}

// /install runs as root and only from a place no one else can write: these
// tests copy the executable into a folder made under /var/lib (root's own),
// redirect the unit folder and the lock, and name a service user of their
// own, which they remove again.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves root_ empty. TearDown still runs after a skip and uses that to tell
    // that there is nothing to remove.
    if (geteuid() != 0) GTEST_SKIP() << "/install needs root (it creates the service user and owns the log folder)";
    char pattern[] = "/var/lib/kirv-install-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // mkdtemp makes the folder with mode 0700. With 0755 the service user can reach what lies in
    // it, while only root can write.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/units");
    fs::create_directories(root_ + "/lock");
    // At most five digits are added, for example process 1234567 gives kirvt34567, so the name
    // stays short.
    user_ = "kirvt" + std::to_string(getpid() % 100000);
  }
  void TearDown() override {
    if (root_.empty()) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    // The user exists only if an install got far enough to create it; refused installs leave none.
    if (getpwnam(user_.c_str()) != nullptr) {
      testing::ChildProcess del("/usr/sbin/userdel", {user_}, {}, "/dev/null");
      del.Wait(10000ms);
    }
  }
  // A copy of the executable at root_/<folder>/KirvOnlineService.
  std::string PlaceExe(const std::string& folder) {
    fs::create_directories(root_ + "/" + folder);
    const std::string exe = root_ + "/" + folder + "/KirvOnlineService";
    fs::copy_file(KIRV_SERVICE_EXE, exe, fs::copy_options::overwrite_existing);
    return exe;
  }
  std::vector<std::string> Env() const {
    return {"KIRV_LOCK_DIR=" + root_ + "/lock", "KIRV_SYSTEMD_UNIT_DIR=" + root_ + "/units",
            "KIRV_SERVICE_USER=" + user_};
  }
  std::string UnitPath() const { return root_ + "/units/KirvOnlineService.service"; }
  int Run(const std::string& exe, const std::vector<std::string>& args, std::string* err = nullptr) {
    testing::ChildProcess child(exe, args, Env(), root_ + "/err");
    const int code = child.Wait(20000ms);
    if (err != nullptr) *err = child.Stderr();
    return code;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string root_;
  std::string user_;
};

TEST_F(InstallTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  const std::string exe = PlaceExe("opt/bin");
  std::string err;
  ASSERT_EQ(Run(exe, {"-Install", "/silent"}, &err), 0) << err;
  const std::string u = ReadFile(UnitPath());
  for (const std::string& want : std::vector<std::string>{
           "Description=一卡通(联机写卡)服务程序，提供通讯服务、业务服务等\n",
           "After=network.target mssql-server.service\n", "Wants=mssql-server.service\n", "Type=notify\n",
           "ExecStart=\"" + exe + "\"\n", "WantedBy=multi-user.target\n", "User=" + user_ + "\n",
           "ReadWritePaths=\"" + root_ + "/opt/bin/log\" /run/lock\n", "ProtectSystem=strict\n",
           "NoNewPrivileges=yes\n", "CapabilityBoundingSet=\n", "LimitNOFILE=65536\n"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want << "\n" << u;
  }
  // The service keeps the machine's zone, as the stations do.
  EXPECT_EQ(u.find("TZ="), std::string::npos) << u;
  struct stat unit {};
  ASSERT_EQ(lstat(UnitPath().c_str(), &unit), 0);
  EXPECT_TRUE(S_ISREG(unit.st_mode));
  EXPECT_EQ(unit.st_mode & 07777, 0644u);
  // The user exists and owns the log folder, which no one else may enter.
  const passwd* pw = getpwnam(user_.c_str());
  ASSERT_NE(pw, nullptr);
  struct stat log {};
  ASSERT_EQ(lstat((root_ + "/opt/bin/log").c_str(), &log), 0);
  EXPECT_TRUE(S_ISDIR(log.st_mode));
  EXPECT_EQ(log.st_uid, pw->pw_uid);
  EXPECT_EQ(log.st_mode & 07777, 0750u);
  // The log lines of the install itself are in files the user now owns.
  for (const auto& e : fs::directory_iterator(root_ + "/opt/bin/log")) {
    struct stat f {};
    ASSERT_EQ(lstat(e.path().c_str(), &f), 0);
    EXPECT_EQ(f.st_uid, pw->pw_uid) << e.path();
  }

  // A site's zone lives in a drop-in. A second install finds the user and
  // keeps it, and leaves the drop-in as it was.
  const std::string drop_in = UnitPath() + ".d/timezone.conf";
  const std::string zone = "[Service]\nEnvironment=TZ=Asia/Shanghai\n";
  fs::create_directories(UnitPath() + ".d");
  std::ofstream(drop_in) << zone;
  ASSERT_EQ(Run(exe, {"/install", "/silent"}, &err), 0) << err;
  EXPECT_EQ(getpwnam(user_.c_str())->pw_uid, log.st_uid);
  EXPECT_EQ(ReadFile(drop_in), zone);
  EXPECT_EQ(ReadFile(UnitPath()).find("TZ="), std::string::npos);

  testing::ChildProcess uninstall(exe, {"/UNINSTALL"}, Env(), root_ + "/err2");
  ASSERT_EQ(uninstall.Wait(5000ms), 0) << uninstall.Stderr();
  EXPECT_NE(uninstall.Stdout().find("uninstalled"), std::string::npos);
  EXPECT_FALSE(fs::exists(UnitPath()));
}

// The unit starts a copy in one folder: an install from another folder
// leaves it alone and says so, unless /move asks for the move.
TEST_F(InstallTest, InstallFromAnotherFolderIsRefusedUnlessMoved) {
  const std::string first = PlaceExe("opt/first");
  const std::string second = PlaceExe("opt/second");
  std::string err;
  ASSERT_EQ(Run(first, {"/install", "/silent"}, &err), 0) << err;
  ASSERT_EQ(Run(second, {"/install", "/silent"}, &err), 1);
  EXPECT_NE(err.find("install refused: the service is registered for another copy (ExecStart=\"" + first + "\")"),
            std::string::npos)
      << err;
  EXPECT_NE(ReadFile(UnitPath()).find("ExecStart=\"" + first + "\"\n"), std::string::npos);
  // The same folder again is no move.
  ASSERT_EQ(Run(first, {"/install", "/silent"}, &err), 0) << err;
  ASSERT_EQ(Run(second, {"/install", "/move", "/silent"}, &err), 0) << err;
  EXPECT_NE(ReadFile(UnitPath()).find("ExecStart=\"" + second + "\"\n"), std::string::npos);
}

TEST_F(InstallTest, RefusesAPlaceSomeoneElseCouldWrite) {
  // Each case differs from an acceptable place in one respect, and the message must name it. The
  // sticky bit does not excuse a world-writable parent. In the last case the folder name holds a
  // line break: written into ExecStart, the rest would be read as a unit line of its own.
  struct Case {
    const char* name;
    std::string folder;
    std::function<void(const std::string& exe)> spoil;
    std::string said;
  } cases[] = {
      {"world-writable sticky folder", "sticky/bin",
       [&](const std::string&) { chmod((root_ + "/sticky").c_str(), 01777); },
       root_ + "/sticky is writable by everyone"},
      {"group-writable folder", "group/bin",
       [&](const std::string&) {
         // Root stays the owner, so the group's write permission is the only reason to refuse.
         chown((root_ + "/group/bin").c_str(), 0, 100);
         chmod((root_ + "/group/bin").c_str(), 0775);
       },
       root_ + "/group/bin is writable by group 100"},
      {"folder owned by another user", "owned/bin",
       [&](const std::string&) {
         // Mode 0555 gives nobody write permission, yet the place is refused: an owner can change
         // the mode at any time, so ownership alone counts as being able to write.
         chown((root_ + "/owned").c_str(), 65534, 0);
         chmod((root_ + "/owned").c_str(), 0555);
       },
       root_ + "/owned is writable by its owner (uid 65534)"},
      {"executable owned by another user", "exe/bin", [](const std::string& exe) { chown(exe.c_str(), 65534, 65534); },
       "KirvOnlineService is writable by its owner"},
      {"newline in the path", "nl\nExecStartPre=/bin/sh/bin", [](const std::string&) {},
       "the executable's path holds a control character"},
  };
  for (const Case& c : cases) {
    const std::string exe = PlaceExe(c.folder);
    // Done after the copy, so the executable is in place and the refusal comes from the
    // permissions, not from a missing file.
    c.spoil(exe);
    std::string err;
    EXPECT_EQ(Run(exe, {"/install", "/silent"}, &err), 1) << c.name;
    EXPECT_NE(err.find("install refused: "), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(fs::exists(UnitPath())) << c.name;
  }
  // A refusal must come before the service user is created, not only before the unit is written.
  EXPECT_EQ(getpwnam(user_.c_str()), nullptr);
}

// systemd expands no variable in the program's path and keeps "$$" as two
// characters there: the path is written with its "$" as it is ("%" is still
// doubled, which systemd does undo).
TEST_F(InstallTest, ProgramPathKeepsItsDollarSign) {
  const std::string exe = PlaceExe("opt/a$b%c");
  std::string err;
  ASSERT_EQ(Run(exe, {"/install", "/silent"}, &err), 0) << err;
  std::string quoted;
  for (char c : exe) {
    quoted.push_back(c);
    if (c == '%') quoted.push_back('%');
  }
  const std::string unit = ReadFile(UnitPath());
  EXPECT_NE(unit.find("ExecStart=\"" + quoted + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("$$"), std::string::npos) << unit;
}

TEST_F(InstallTest, LinkPlantedUnderTheUnitNameIsReplacedNotFollowed) {
  const std::string exe = PlaceExe("bin");
  const std::string victim = root_ + "/victim";
  { std::ofstream(victim) << "precious"; }
  // If the install opened the unit path for writing, it would write through this link and
  // overwrite the victim file. The checks below want the victim unchanged and a regular file where
  // the link was.
  ASSERT_EQ(symlink(victim.c_str(), UnitPath().c_str()), 0);
  std::string err;
  ASSERT_EQ(Run(exe, {"/install", "/silent"}, &err), 0) << err;
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat unit {};
  ASSERT_EQ(lstat(UnitPath().c_str(), &unit), 0);
  EXPECT_TRUE(S_ISREG(unit.st_mode));
  EXPECT_NE(ReadFile(UnitPath()).find("ExecStart="), std::string::npos);
  // Nothing of the temporary file is left beside the unit.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/units"), fs::directory_iterator()), 1);
}

// systemd's own rating of the unit's sandbox: "Overall exposure level for
// KirvOnlineService.service: 1.5 OK".
TEST_F(InstallTest, SystemdRatesTheUnitsExposureAtMostTwo) {
  const char* const analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) GTEST_SKIP() << analyze << " is not installed (package systemd)";
  const std::string exe = PlaceExe("bin");
  std::string err;
  ASSERT_EQ(Run(exe, {"/install", "/silent"}, &err), 0) << err;
  testing::ChildProcess rate(analyze, {"security", "--offline=true", "--no-pager", UnitPath()}, {},
                             root_ + "/analyze.err");
  const int code = rate.Wait(60000ms);
  const std::string out = rate.Stdout();
  // Only a failure that mentions the offline option is a reason to skip. Other failures go on to
  // the search for the rating line, which prints the output if it finds none.
  if (code != 0 && rate.Stderr().find("offline") != std::string::npos) {
    GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline: " << rate.Stderr();
  }
  const std::string mark = "Overall exposure level for KirvOnlineService.service: ";
  const size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out << rate.Stderr();
  // Reads the number right after the mark: from "1.5 OK" strtod takes 1.5 and stops at the space.
  const double level = std::strtod(out.c_str() + at + mark.size(), nullptr);
  EXPECT_LE(level, 2.0) << out;
}

TEST_F(ServiceProcessTest, LogFolderThatCannotBeMadeEndsTheStart) {
  // "log" is a plain file, so the folder cannot be created (root ignores permission bits).
  dir_.Write("bin/log", "not a folder");
  testing::ChildProcess service(Exe(), {}, Env(), dir_ / "err");
  EXPECT_EQ(service.Wait(5000ms), 1);
  // With no log file to write to, the reason has to appear on the error stream, together with exit
  // code 1.
  EXPECT_NE(service.Stderr().find("无法创建指定的日志文件"), std::string::npos) << service.Stderr();
}

}  // namespace
}  // namespace kirv
