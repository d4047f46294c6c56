// The Windows installer under Wine's msiexec: installed into Program Files
// over a site's SYSTEM.INI, the service it registered started and a
// station's heartbeat echoed, upgraded to a higher version with SYSTEM.INI
// kept and the service registered again, and removed leaving no service
// behind (and SYSTEM.INI in place). Every wait is bounded.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/process.h"
#include "common/platform/wide_path_win.h"
#include "common/text.h"
#include "tests/support/devdb.h"
#include "tests/support/station_traffic.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"
#include "tests/windows/scm_handle.h"

namespace kirv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Widen;
using testing::LocalStationClockMs;
using testing::ScHandle;
using testing::StateOf;
using testing::WaitForState;

const char* const kServiceName = "KirvOnlineService";

// A path of the build machine as Wine's drive Z: shows it.
std::string OnDriveZ(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

ScHandle OpenService() { return testing::OpenNamedService(kServiceName); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

class MsiInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string db_name = "msi_install";
    config_ = testing::DevDb::CloneDatabase(db_name);
    pull_port_ = testing::FreePort();
    pub_port_ = testing::FreePort();
    while (pub_port_ == pull_port_) pub_port_ = testing::FreePort();
    // What an aborted run may have left.
    Msiexec({"/x", OnDriveZ(KIRV_MSI_UPGRADE), "/qn"});
    Msiexec({"/x", OnDriveZ(KIRV_MSI), "/qn"});
    fs::create_directories(folder_);
  }
  void TearDown() override {
    Msiexec({"/x", OnDriveZ(KIRV_MSI_UPGRADE), "/qn"});
    Msiexec({"/x", OnDriveZ(KIRV_MSI), "/qn"});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    testing::DevDb::DropDatabase(testing::DevDb::DatabaseName("msi_install"));
  }
  int Msiexec(std::vector<std::string> args) {
    args.insert(args.begin(), "msiexec.exe");
    args.push_back("/l*v");
    args.push_back((fs::temp_directory_path() / "kirv-msi.log").string());
    return platform::RunProgram(args);
  }
  std::string MsiLog() const { return ReadFile(fs::temp_directory_path() / "kirv-msi.log"); }
  // The site's own settings: the database, free ports, no dependency (Wine
  // cannot start a missing one).
  std::string SiteIni() const {
    return "; this site's own settings\r\n[OTHER]\r\niLogLevel=6\r\n[TEST]\r\nDelayScale=0.1\r\n" +
           testing::DevDb::Db1Section(config_) +
           StrFmt("[ZEROMQ]\r\nPortPull=%u\r\nPortPub=%u\r\nAllowFrom=127.0.0.1\r\n", pull_port_, pub_port_) +
           "[SERVICE]\r\nDependsOn=\r\n";
  }
  // Starts the registered service and waits for a heartbeat's echo.
  void StartAndHear(const char* station) {
    ScHandle service = OpenService();
    ASSERT_TRUE(service) << "not registered";
    ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, 30s));
    testing::StationSocket push(ZMQ_PUSH, pull_port_);
    testing::StationSocket sub(ZMQ_SUB, pub_port_);
    bool heard = false;
    for (int round = 0; round < 6 && !heard; ++round)
      heard = !testing::HeartbeatRoundTrip(push, sub, station, LocalStationClockMs).empty();
    EXPECT_TRUE(heard) << "no heartbeat echo from the installed service";
  }
  void StopService() {
    ScHandle service = OpenService();
    if (!service) return;
    SERVICE_STATUS status{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    EXPECT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, 30s));
  }
  std::string RegisteredCommand() {
    ScHandle service = OpenService();
    if (!service) return {};
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigW(service.get(), config, needed, &needed)) return {};
    return platform::Narrow(config->lpBinaryPathName);
  }

  const fs::path folder_ = fs::path(L"C:\\Program Files\\Kirv");
  TDBConfig config_;
  uint16_t pull_port_ = 0;
  uint16_t pub_port_ = 0;
};

TEST_F(MsiInstall, InstallsRunsUpgradesKeepingSystemIniAndRemovesTheService) {
  const std::string ini = SiteIni();
  std::ofstream(folder_ / "SYSTEM.INI", std::ios::binary) << ini;

  ASSERT_EQ(Msiexec({"/i", OnDriveZ(KIRV_MSI), "/qn"}), 0) << MsiLog();
  for (const char* file :
       {"KirvOnlineService.exe", "kirv-station.exe", "kirv-log.exe", "SYSTEM.INI.example", "README.txt"})
    EXPECT_TRUE(fs::exists(folder_ / file)) << file;
  EXPECT_EQ(RegisteredCommand(), "\"C:\\Program Files\\Kirv\\KirvOnlineService.exe\"");
  EXPECT_NE(MsiLog().find("TCP 5558 (PortPull), TCP 5556 (PortPub)"), std::string::npos);
  StartAndHear("31");

  // The higher version replaces it while it runs: stopped, registered again
  // from the same folder, the site's settings untouched.
  ASSERT_EQ(Msiexec({"/i", OnDriveZ(KIRV_MSI_UPGRADE), "/qn"}), 0) << MsiLog();
  EXPECT_EQ(ReadFile(folder_ / "SYSTEM.INI"), ini);
  EXPECT_EQ(RegisteredCommand(), "\"C:\\Program Files\\Kirv\\KirvOnlineService.exe\"");
  StartAndHear("32");

  // Removed: no service left, the settings kept. Wine's StopServices only
  // asks a service to stop and does not wait (Windows waits), so the files
  // of a running service would stay: the service is stopped first here.
  StopService();
  ASSERT_EQ(Msiexec({"/x", OnDriveZ(KIRV_MSI_UPGRADE), "/qn"}), 0) << MsiLog();
  EXPECT_FALSE(OpenService());
  EXPECT_FALSE(fs::exists(folder_ / "KirvOnlineService.exe"));
  EXPECT_EQ(ReadFile(folder_ / "SYSTEM.INI"), ini);
}

}  // namespace
}  // namespace kirv
