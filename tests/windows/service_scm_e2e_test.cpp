// The real KirvOnlineService.exe under Wine's service control manager: copied
// into a folder of its own with its own SYSTEM.INI (the development database,
// free ZeroMQ ports, no service dependency, which Wine could not start),
// installed with its /install switch, started, paused and continued through
// the SCM, a station's heartbeat echoed, a change in the database published
// to a subscriber, stopped and removed with /uninstall.
// Read back through its system log. Every wait is bounded.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"
#include "common/platform/wide_path_win.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"
#include "tests/support/log_lines.h"
#include "tests/support/station_traffic.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"
#include "tests/windows/scm_handle.h"

namespace kirv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Widen;

const char* const kServiceName = "KirvOnlineService";

using testing::LocalStationClockMs;
using testing::ProgramFolder;
using testing::ScHandle;
using testing::StateOf;
using testing::WaitForState;

ScHandle OpenService() { return testing::OpenNamedService(kServiceName); }

bool Control(SC_HANDLE service, DWORD control) {
  SERVICE_STATUS status{};
  return ControlService(service, control, &status) != FALSE;
}

class ServiceUnderScm : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = testing::ServiceTestFolder("service_scm_e2e") / info->name();
    // A registration left by an aborted run would make /install update it.
    RunSwitches({"/uninstall", "/silent"});
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::copy_file(ProgramFolder() / "../../bin/KirvOnlineService.exe", Exe());
    pull_port_ = testing::FreePort();
    pub_port_ = testing::FreePort();
    while (pub_port_ == pull_port_) pub_port_ = testing::FreePort();
  }

  void TearDown() override {
    if (ScHandle service = OpenService()) {
      if (StateOf(service.get()) != SERVICE_STOPPED) Control(service.get(), SERVICE_CONTROL_STOP);
      WaitForState(service.get(), SERVICE_STOPPED);
    }
    RunSwitches({"/uninstall", "/silent"});
  }

  void WriteIni(const std::string& db1, const std::string& test_section = "") {
    std::ofstream(folder_ / "SYSTEM.INI", std::ios::binary)
        << "[OTHER]\r\niLogLevel=7\r\n"
        << test_section << db1
        << StrFmt("[ZEROMQ]\r\nPortPull=%u\r\nPortPub=%u\r\nAllowFrom=127.0.0.1\r\n", pull_port_, pub_port_)
        << "[SERVICE]\r\nDependsOn=\r\n";
  }

  std::string Exe() const { return (folder_ / "KirvOnlineService.exe").string(); }

  int RunSwitches(const std::vector<std::string>& switches) const {
    std::vector<std::string> argv{Exe()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return fs::exists(Exe()) ? platform::RunProgram(argv) : -1;
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    if (!fs::exists(folder_ / "log")) return texts;
    for (const auto& entry : fs::directory_iterator(folder_ / "log")) {
      if (entry.path().filename().string().rfind("SYS_", 0) != 0) continue;
      for (const std::string& text : testing::ReadLogTexts(entry.path().string())) texts.push_back(text);
    }
    return texts;
  }

  int Count(const std::string& prefix) const {
    const std::vector<std::string> texts = Texts();
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
  }

  bool WaitForLine(const std::string& prefix, int at_least = 1, std::chrono::milliseconds limit = 20s) const {
    return testing::WaitUntil([&] { return Count(prefix) >= at_least; }, limit);
  }

  std::string AllTexts() const {
    std::string all;
    for (const std::string& text : Texts()) all += "  " + text + "\n";
    return all;
  }

  fs::path folder_;
  uint16_t pull_port_ = 0;
  uint16_t pub_port_ = 0;
};

// A private copy of the development database for one service run; dropped
// afterwards.
class ClonedDatabase {
 public:
  explicit ClonedDatabase(std::string name)
      : name_(std::move(name)), config_(testing::DevDb::CloneDatabase(name_)), pool_(config_, TSQLConnPool::Timing{}) {}
  ~ClonedDatabase() { testing::DevDb::DropDatabase(name_); }
  const TDBConfig& Config() const { return config_; }
  bool Exec(const std::string& sql) { return pool_.SQLExec(sql, false); }

 private:
  std::string name_;
  TDBConfig config_;
  TSQLConnPool pool_;
};

TEST_F(ServiceUnderScm, InstalledStartedPausedContinuedHeardStoppedAndRemoved) {
  // Its own copy, as the database change below must not reach other tests;
  // the background work's waits a tenth of the designed ones, so that the
  // minute's refresh comes within seconds.
  ClonedDatabase db("service_scm_e2e");
  WriteIni(testing::DevDb::Db1Section(db.Config()), "[TEST]\r\nDelayScale=0.1\r\n");
  ASSERT_EQ(RunSwitches({"/install", "/silent"}), 0) << AllTexts();
  ScHandle service = OpenService();
  ASSERT_TRUE(service) << "not registered";
  EXPECT_EQ(Count("ServiceInstallRefused"), 0);

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING)) << AllTexts();
  ASSERT_TRUE(WaitForLine("GAppFactory.Factory Succ")) << AllTexts();
  // The status line of the minute: the first one is due at once.
  ASSERT_TRUE(WaitForLine("内存占用: ")) << AllTexts();
  ASSERT_TRUE(WaitForLine(StrFmt("ZeroMQ-GPullServer Port:%u 启动 - OK", pull_port_), 1, 60s)) << AllTexts();

  testing::StationSocket push(ZMQ_PUSH, pull_port_);
  testing::StationSocket sub(ZMQ_SUB, pub_port_);
  EXPECT_FALSE(testing::HeartbeatRoundTrip(push, sub, "07", LocalStationClockMs).empty()) << "no heartbeat echo";

  // A change in the database reaches the stations with the next refresh.
  ASSERT_TRUE(db.Exec("UPDATE T_B_Employee SET fName = 'Renamed' WHERE fAccountID = '00000001'"));
  const std::string published = testing::ReceiveStartingWith(sub, R"(00 {"Acc":{"Name":"Renamed")", 30s);
  EXPECT_NE(published.find(R"("AccountID":"00000001")"), std::string::npos) << published << "\n" << AllTexts();

  ASSERT_TRUE(Control(service.get(), SERVICE_CONTROL_PAUSE)) << GetLastError();
  EXPECT_TRUE(WaitForState(service.get(), SERVICE_PAUSED));
  EXPECT_TRUE(WaitForLine("ServicePause"));
  ASSERT_TRUE(Control(service.get(), SERVICE_CONTROL_CONTINUE)) << GetLastError();
  EXPECT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
  EXPECT_TRUE(WaitForLine("ServiceContinue"));
  // The relay runs on while the execute loop halts and after.
  EXPECT_FALSE(testing::HeartbeatRoundTrip(push, sub, "07", LocalStationClockMs).empty()) << "no echo after continue";

  // An uninstall or install run while the service holds the machine-wide
  // mutex does nothing and fails, saying why.
  EXPECT_EQ(RunSwitches({"/uninstall", "/silent"}), 2);
  EXPECT_EQ(RunSwitches({"/install", "/silent"}), 2);
  EXPECT_TRUE(OpenService());
  EXPECT_TRUE(WaitForLine("ServiceUninstallRefused - 服务正在运行, 请先停止服务")) << AllTexts();
  EXPECT_TRUE(WaitForLine("ServiceInstallRefused - 服务正在运行, 请先停止服务")) << AllTexts();

  ASSERT_TRUE(Control(service.get(), SERVICE_CONTROL_STOP)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, 40s)) << AllTexts();
  EXPECT_TRUE(WaitForLine("ServiceStop")) << AllTexts();
  SERVICE_STATUS status{};
  QueryServiceStatus(service.get(), &status);
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));

  service.reset();
  EXPECT_EQ(RunSwitches({"/uninstall", "/silent"}), 0);
  EXPECT_FALSE(OpenService());
  const std::vector<std::string> texts = Texts();
  for (const char* line :
       {"ServiceBeforeInstall", "ServiceAfterInstall", "ServiceBeforeUninstall", "ServiceAfterUninstall"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line << " missing in:\n" << AllTexts();
  }
}

// The dependencies the SCM keeps for the service (its registry value: the
// names one after another, each ended by a NUL).
std::vector<std::string> RegisteredDependencies() {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(kServiceName);
  wchar_t value[1024] = {};
  DWORD size = sizeof value - 2 * sizeof(wchar_t);
  std::vector<std::string> names;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return names;
  }
  for (const wchar_t* d = value; *d != L'\0'; d += wcslen(d) + 1) names.push_back(platform::Narrow(d));
  return names;
}

// The install switch registers the dependencies SYSTEM.INI names: the
// database server's service when the key is missing, a list, or none.
TEST_F(ServiceUnderScm, InstallTakesTheDependencyFromSystemIni) {
  const struct {
    std::string section;
    std::vector<std::string> registered;
  } cases[] = {
      {"", {"MSSQLSERVER"}},
      {"[SERVICE]\r\nDependsOn=MSSQL$CARDS; KirvDbProxy\r\n", {"MSSQL$CARDS", "KirvDbProxy"}},
      {"[SERVICE]\r\nDependsOn=\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    std::ofstream(folder_ / "SYSTEM.INI", std::ios::binary | std::ios::trunc) << c.section;
    ASSERT_EQ(RunSwitches({"/install", "/silent"}), 0) << AllTexts();
    ASSERT_TRUE(OpenService());
    EXPECT_EQ(RegisteredDependencies(), c.registered);
    ASSERT_EQ(RunSwitches({"/uninstall", "/silent"}), 0) << AllTexts();
  }
}

// A database server that takes connections and never answers: the client's
// login waits for a greeting that does not come.
class SilentServer {
 public:
  SilentServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentServer() {
    for (SOCKET s : taken_) closesocket(s);
    closesocket(listener_);
    WSACleanup();
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t Port() const { return port_; }

  // Takes the next connection and keeps it open without a word; False when
  // none came within `limit`.
  bool TakeConnection(std::chrono::milliseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return false;
    const SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    taken_.push_back(s);
    return true;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::vector<SOCKET> taken_;
};

// The database server does not answer: the start-up sequence waits on its
// login when the SCM's stop comes, and the service ends within seconds, as
// a regular stop.
TEST_F(ServiceUnderScm, StopWhileTheStartUpWaitsOnAnUnreachableDatabase) {
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  TDBConfig unreachable = testing::DevDb::Config();
  unreachable.Server = "127.0.0.1";
  unreachable.Port = silent.Port();
  WriteIni(testing::DevDb::Db1Section(unreachable));
  ASSERT_EQ(RunSwitches({"/install", "/silent"}), 0) << AllTexts();
  ScHandle service = OpenService();
  ASSERT_TRUE(service);

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForLine("ServiceExecute")) << AllTexts();
  ASSERT_TRUE(silent.TakeConnection(20s)) << "the start-up never reached the database:\n" << AllTexts();
  EXPECT_EQ(Count("GAppFactory.Factory"), 0);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Control(service.get(), SERVICE_CONTROL_STOP)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, 15s)) << AllTexts();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  // The same lines as a stop of the running service: the stop, the
  // statements the start-up waited on given up after the grace period, the
  // end.
  const std::vector<std::string> texts = Texts();
  const auto stop = std::find(texts.begin(), texts.end(), "ServiceStop");
  ASSERT_NE(stop, texts.end()) << AllTexts();
  EXPECT_EQ(std::vector<std::string>(stop, texts.end()),
            (std::vector<std::string>{"ServiceStop", "停止服务 - 数据库操作未及时结束, 取消正在执行的语句",
                                      "ServiceDestroy"}));
  SERVICE_STATUS status{};
  QueryServiceStatus(service.get(), &status);
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

}  // namespace
}  // namespace kirv
