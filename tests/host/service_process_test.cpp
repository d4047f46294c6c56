// The real executable started from a folder of its own: single instance,
// signals, the systemd notifications, the install switches and a log folder
// that cannot be made.
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  std::string SysLog() const {
    for (const auto& e : fs::directory_iterator(dir_ / "bin/log")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("SYS_", 0) == 0 && name.size() == std::string("SYS_20260101.log").size()) return e.path();
    }
    return {};
  }
  std::vector<std::string> Texts() const { return testing::ReadLogTexts(SysLog()); }
  bool LogHas(const std::string& text) const {
    if (!fs::exists(dir_ / "bin/log")) return false;
    for (const auto& t : Texts())
      if (t.rfind(text, 0) == 0) return true;
    return false;
  }

  testing::TempFolder dir_;
};

TEST_F(ServiceProcessTest, RunsUntilSigtermAndRefusesASecondCopy) {
  testing::ChildProcess service(Exe(), {}, Env(), dir_ / "err1");
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(testing::WaitUntil([&] { return LogHas("内存占用"); }));
  const size_t lines_before = Texts().size();

  testing::ChildProcess second(Exe(), {"/INSTALL"}, Env(), dir_ / "err2");
  EXPECT_EQ(second.Wait(5000ms), 0);
  EXPECT_FALSE(fs::exists(dir_ / "units/KirvOnlineService.service"));
  EXPECT_EQ(Texts().size(), lines_before);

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

// Run from a terminal, every line reaches the terminal as a debugger would
// see it, also those the level keeps out of the file.
TEST_F(ServiceProcessTest, TerminalSeesEveryLineTheLevelKeepsOutOfTheFile) {
  dir_.Write("bin/SYSTEM.INI", "[OTHER]\niLogLevel=0\n");
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  std::string seen;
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
      return service.Wait(10ms) == 0;
    }));
    read_terminal();
  }
  close(slave);
  close(master);
  for (const char* line : {"ServiceCreate", "ServiceStart - True", "ServiceExecute", "GAppFactory.Factory Succ",
                           "ServiceStop"}) {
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
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto env = Env();
  env.push_back("NOTIFY_SOCKET=" + sock_path);
  testing::ChildProcess service(Exe(), {}, env, dir_ / "err");
  auto receive = [&] {
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EXPECT_EQ(receive(), "READY=1");
  const std::string status = receive();
  EXPECT_EQ(status.rfind("STATUS=内存占用: ", 0), 0u) << status;
  service.Signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(service.Wait(5000ms), 0);
  close(fd);
}

TEST_F(ServiceProcessTest, InstallWritesTheUnitAndUninstallRemovesIt) {
  testing::ChildProcess install(Exe(), {"-Install", "/silent"}, Env(), dir_ / "err");
  ASSERT_EQ(install.Wait(5000ms), 0) << install.Stderr();
  EXPECT_EQ(install.Stdout(), "");
  std::ifstream unit(dir_ / "units/KirvOnlineService.service");
  std::stringstream text;
  text << unit.rdbuf();
  const std::string u = text.str();
  for (const std::string& want : std::vector<std::string>{
           "Description=一卡通(联机写卡)服务程序，提供通讯服务、业务服务等\n", "After=network.target mssql-server.service\n",
        "Wants=mssql-server.service\n", "Type=notify\n", "ExecStart=\"" + Exe() + "\"\n",
        "Environment=TZ=Asia/Shanghai\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want << "\n" << u;
  }
  EXPECT_TRUE(LogHas("ServiceBeforeInstall"));
  EXPECT_TRUE(LogHas("ServiceAfterInstall"));

  testing::ChildProcess uninstall(Exe(), {"/UNINSTALL"}, Env(), dir_ / "err2");
  ASSERT_EQ(uninstall.Wait(5000ms), 0) << uninstall.Stderr();
  EXPECT_NE(uninstall.Stdout().find("uninstalled"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "units/KirvOnlineService.service"));
  EXPECT_TRUE(LogHas("ServiceBeforeUninstall"));
  EXPECT_TRUE(LogHas("ServiceAfterUninstall"));
  EXPECT_FALSE(LogHas("ServiceStart"));
}

TEST_F(ServiceProcessTest, LogFolderThatCannotBeMadeEndsTheStart) {
  // "log" is a plain file, so the folder cannot be created (root ignores permission bits).
  dir_.Write("bin/log", "not a folder");
  testing::ChildProcess service(Exe(), {}, Env(), dir_ / "err");
  EXPECT_EQ(service.Wait(5000ms), 1);
  EXPECT_NE(service.Stderr().find("无法创建指定的日志文件"), std::string::npos) << service.Stderr();
}

}  // namespace
}  // namespace kirv
