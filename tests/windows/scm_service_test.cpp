// The service under the service control manager, as Wine's services.exe
// runs it: the install switches' registration, and the stand-in service
// (scm_test_service.exe, built from the same dispatcher, status link and
// instance lock as the service) started, paused, continued and stopped
// through the SCM. Every wait is bounded.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/platform/instance_lock.h"
#include "common/platform/service_install_win.h"
#include "common/platform/wide_path_win.h"
#include "tests/support/wait_until.h"
#include "tests/windows/scm_handle.h"

namespace kirv::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kWait{20000};
const char* const kInstanceLockName = "Pelo_Online_Services_Application_Mutex";

using kirv::testing::ScHandle;

fs::path TestFolder() { return kirv::testing::ServiceTestFolder("scm_service_test"); }

// The stand-in service, copied beside the cases' folders once per build (a
// copy keeps the build's time, so later runs skip it; one whose stand-in is
// still ending uses the copy that is there).
std::string StandInExecutable() {
  const fs::path installed = TestFolder() / "scm_test_service.exe";
  std::error_code ignored;
  fs::copy_file(kirv::testing::ProgramFolder() / "scm_test_service.exe", installed, fs::copy_options::update_existing,
                ignored);
  return installed.string();
}

// Polls `done` every 20 ms until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout = kWait) {
  return kirv::testing::WaitUntil(done, timeout, milliseconds(20));
}

std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

size_t StatusLines(const std::vector<std::string>& lines) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("status ", 0) == 0; }));
}

ScHandle OpenScm() { return ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }

ScHandle OpenService(const std::string& name) {
  ScHandle scm = OpenScm();
  return ScHandle(OpenServiceW(scm.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS));
}

SERVICE_STATUS QueryStatus(SC_HANDLE service) {
  SERVICE_STATUS status{};
  QueryServiceStatus(service, &status);
  return status;
}

bool WaitForState(SC_HANDLE service, DWORD state) {
  return WaitUntil([&] { return QueryStatus(service).dwCurrentState == state; });
}

// The registration's configuration as QueryServiceConfigW returns it.
struct ConfigRead {
  DWORD type = 0;
  DWORD start = 0;
  std::wstring command;
  std::vector<std::string> dependencies;
};

ConfigRead ReadConfig(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ConfigRead read;
  if (!QueryServiceConfigW(service, config, needed, &needed)) return read;
  read.type = config->dwServiceType;
  read.start = config->dwStartType;
  read.command = config->lpBinaryPathName;
  for (const wchar_t* d = config->lpDependencies; d != nullptr && *d != L'\0'; d += wcslen(d) + 1) {
    read.dependencies.push_back(Narrow(d));
  }
  return read;
}

std::vector<char> ReadConfig2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  if (needed == 0 || !QueryServiceConfig2W(service, level, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed)) {
    buffer.clear();
  }
  return buffer;
}

// Wine's SCM keeps a registration's dependencies (its registry key holds
// them) but QueryServiceConfigW leaves them out, and it accepts a recovery
// action without keeping it; those reads are checked on Windows alone.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A value the SCM keeps in the service's registry key: a string, or the
// strings of a list one after another with a NUL after each; empty when
// the value is missing.
std::wstring RegistryValue(const std::string& name, const wchar_t* value_name, DWORD type) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(name);
  wchar_t value[1024] = {};
  DWORD size = sizeof value - 2 * sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value_name, type, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::wstring();
  }
  return std::wstring(value, size / sizeof(wchar_t));
}

std::vector<std::string> RegisteredDependencies(const std::string& name) {
  const std::wstring value = RegistryValue(name, L"DependOnService", RRF_RT_REG_MULTI_SZ);
  std::vector<std::string> list;
  for (const wchar_t* d = value.c_str(); *d != L'\0'; d += wcslen(d) + 1) list.push_back(Narrow(d));
  return list;
}

// The dependency list as QueryServiceConfigW and the registry both show it.
void ExpectDependencies(SC_HANDLE service, const std::string& name, const std::vector<std::string>& expected) {
  EXPECT_EQ(RegisteredDependencies(name), expected);
  if (!UnderWine()) {
    EXPECT_EQ(ReadConfig(service).dependencies, expected);
  }
}

ScmServiceSettings SettingsFor(const std::string& name) {
  ScmServiceSettings settings;
  settings.name = name;
  settings.description = "一卡通(联机写卡)服务程序，提供通讯服务、业务服务等";
  settings.executable = StandInExecutable();
  settings.stop_timeout = kWait;
  return settings;
}

// The recovery action: restart after 60 s, failures counted for a day, and
// an end with an error code counted as a failure.
void ExpectRecovery(const std::string& name) {
  if (UnderWine()) return;
  ScHandle service = OpenService(name);
  ASSERT_TRUE(service);
  const std::vector<char> recovery = ReadConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS);
  ASSERT_FALSE(recovery.empty());
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(recovery.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  ASSERT_EQ(actions->cActions, 1u);
  EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[0].Delay, 60000u);
  // The flag that makes an end with an error code a failure too.
  const std::vector<char> flag = ReadConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  ASSERT_FALSE(flag.empty());
  EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures);
}

TEST(ScmInstallTest, RegistersOwnProcessAutoStartWithDescriptionAndRecovery) {
  const ScmServiceSettings settings = SettingsFor("KirvScmTestInstall");
  std::string error;
  ASSERT_TRUE(InstallScmService(settings, error)) << error;
  ScHandle service = OpenService(settings.name);
  ASSERT_TRUE(service);

  const ConfigRead config = ReadConfig(service.get());
  EXPECT_EQ(config.type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config.type & SERVICE_INTERACTIVE_PROCESS, 0u);
  EXPECT_EQ(config.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(Narrow(config.command), ScmCommandLine(settings.executable));
  EXPECT_EQ(config.command.front(), L'"');
  EXPECT_EQ(config.command.find(L'/'), std::wstring::npos);
  ExpectDependencies(service.get(), settings.name, {"MSSQLSERVER"});

  const std::vector<char> description = ReadConfig2(service.get(), SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(description.empty());
  const auto* text = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data());
  ASSERT_NE(text->lpDescription, nullptr);
  EXPECT_EQ(Narrow(text->lpDescription), settings.description);
  // Where the services list reads it from.
  EXPECT_EQ(Narrow(RegistryValue(settings.name, L"Description", RRF_RT_REG_SZ).c_str()), settings.description);

  service.reset();
  ExpectRecovery(settings.name);
  ASSERT_TRUE(UninstallScmService(settings, error)) << error;
  EXPECT_FALSE(OpenService(settings.name));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Not installed counts as removed.
  EXPECT_TRUE(UninstallScmService(settings, error)) << error;
}

// A registration that runs a copy in another folder is not moved by an
// install from this one unless asked.
TEST(ScmInstallTest, RegistrationOfAnotherCopyIsKeptUnlessMoved) {
  ScmServiceSettings settings = SettingsFor("KirvScmTestMove");
  std::string error;
  ASSERT_TRUE(InstallScmService(settings, error)) << error;
  const fs::path other = TestFolder() / "other";
  fs::create_directories(other);
  std::error_code ignored;
  fs::copy_file(settings.executable, other / "scm_test_service.exe", fs::copy_options::update_existing, ignored);
  ScmServiceSettings moved = settings;
  moved.executable = (other / "scm_test_service.exe").string();
  EXPECT_FALSE(InstallScmService(moved, error));
  EXPECT_NE(error.find("install refused: the service is registered for another copy"), std::string::npos) << error;
  {
    ScHandle service = OpenService(settings.name);
    ASSERT_TRUE(service);
    EXPECT_EQ(Narrow(ReadConfig(service.get()).command), ScmCommandLine(settings.executable));
  }
  // The same executable in another letter case is the same copy.
  ScmServiceSettings upper = settings;
  for (char& c : upper.executable) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(InstallScmService(upper, error)) << error;
  moved.replace_other_executable = true;
  ASSERT_TRUE(InstallScmService(moved, error)) << error;
  {
    ScHandle service = OpenService(settings.name);
    ASSERT_TRUE(service);
    EXPECT_EQ(Narrow(ReadConfig(service.get()).command), ScmCommandLine(moved.executable));
  }
  ASSERT_TRUE(UninstallScmService(settings, error)) << error;
}

TEST(ScmInstallTest, DependencyListFollowsTheSettingOnInstallAndReinstall) {
  struct Case {
    std::vector<std::string> setting;
    std::vector<std::string> registered;
  };
  const Case cases[] = {
      {{"MSSQLSERVER"}, {"MSSQLSERVER"}},
      {{"MSSQL$CARDS", "KirvDbProxy"}, {"MSSQL$CARDS", "KirvDbProxy"}},
      // Cleared on a reinstall, not kept from the one before.
      {{}, {}},
      {{"", "MSSQLSERVER"}, {"MSSQLSERVER"}},
  };
  ScmServiceSettings settings = SettingsFor("KirvScmTestDependencies");
  std::string error;
  for (const Case& c : cases) {
    settings.dependencies = c.setting;
    ASSERT_TRUE(InstallScmService(settings, error)) << error;
    ScHandle service = OpenService(settings.name);
    ASSERT_TRUE(service);
    ExpectDependencies(service.get(), settings.name, c.registered);
  }
  ASSERT_TRUE(UninstallScmService(settings, error)) << error;
}

TEST(ScmInstallTest, DependencySettingGivesTheNames) {
  struct Case {
    const char* setting;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"MSSQLSERVER", {"MSSQLSERVER"}},
      {"", {}},
      {"  ", {}},
      {"MSSQL$CARDS, KirvDbProxy", {"MSSQL$CARDS", "KirvDbProxy"}},
      {" MSSQLSERVER ;; KirvDbProxy ,", {"MSSQLSERVER", "KirvDbProxy"}},
      {",", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceDependencyList(c.setting), c.names) << '"' << c.setting << '"';
}

TEST(ScmInstallTest, CommandLineIsTheQuotedPathWithBackslashes) {
  struct Case {
    std::string executable;
    std::string command;
  };
  const Case cases[] = {
      {"C:/Program Files/Kirv/KirvOnlineService.exe", R"("C:\Program Files\Kirv\KirvOnlineService.exe")"},
      {R"(D:\kirv\KirvOnlineService.exe)", R"("D:\kirv\KirvOnlineService.exe")"},
      {"C:/一卡通/KirvOnlineService.exe", R"("C:\一卡通\KirvOnlineService.exe")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScmCommandLine(c.executable), c.command);
}

// Gives a folder or file the access list written in the system's notation.
// Under Wine the list becomes the file's mode bits ("Everyone" the others'
// bits), from which Wine reads it back.
bool ChangeAccess(const fs::path& path, const wchar_t* access) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(access, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const bool set = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
  LocalFree(descriptor);
  return set;
}

// The executable, its folder and every folder above: no one but the
// system, the administrators and the installing user may change them.
TEST(ScmInstallTest, RefusesAnExecutableOthersCouldChange) {
  const wchar_t* const kOthersChange = L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)";
  const fs::path root = TestFolder() / "scm_refusal";
  fs::remove_all(root);
  // Made the usual way, the others may read and run what is inside.
  fs::create_directories(root / "closed");
  fs::create_directories(root / "open" / "closed");
  std::ofstream(root / "closed" / "service.exe").put('\n');
  std::ofstream(root / "open" / "service.exe").put('\n');
  std::ofstream(root / "open" / "closed" / "service.exe").put('\n');
  ASSERT_TRUE(ChangeAccess(root / "open", kOthersChange));
  std::ofstream(root / "closed" / "writable.exe").put('\n');
  ASSERT_TRUE(ChangeAccess(root / "closed" / "writable.exe", kOthersChange));

  struct Case {
    fs::path executable;
    // Empty: accepted; else the start of the refusal.
    std::string refusal;
  };
  const std::string everyone = " can be changed by S-1-1-0;";
  const Case cases[] = {
      {StandInExecutable(), ""},
      {root / "closed" / "service.exe", ""},
      {root / "closed" / "writable.exe", (root / "closed" / "writable.exe").string() + everyone},
      // Others may add a file beside it.
      {root / "open" / "service.exe", (root / "open").string() + everyone},
      // Others may rename the folder it is in.
      {root / "open" / "closed" / "service.exe", (root / "open").string() + everyone},
      {root / "closed" / "missing.exe", "cannot examine " + (root / "closed" / "missing.exe").string()},
      {"closed/service.exe", "the executable's path is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable.string());
    const std::string refusal = ScmInstallRefusal(c.executable.string());
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    }
  }

  // The switches refuse it before anything is registered.
  ScmServiceSettings settings = SettingsFor("KirvScmTestRefused");
  settings.executable = (root / "open" / "service.exe").string();
  std::string error;
  ASSERT_TRUE(UninstallScmService(settings, error)) << error;  // left by an aborted run
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunScmServiceInstaller(true, false, settings), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("KirvScmTestRefused: install refused: " + (root / "open").string() + everyone, 0), 0u) << err;
  EXPECT_FALSE(OpenService(settings.name));
  EXPECT_FALSE(InstallScmService(settings, error));
  EXPECT_EQ(error.rfind("install refused: ", 0), 0u) << error;
  EXPECT_FALSE(OpenService(settings.name));
}

// The switches' run: the confirmation unless silent, the reason on
// standard error and exit code 1 when the SCM refuses.
TEST(ScmInstallTest, InstallerConfirmsUnlessSilentAndReportsFailure) {
  struct Case {
    bool install;
    bool silent;
    std::string name;
    int exit_code;
    std::string out;
    std::string err_start;
  };
  const std::string name = "KirvScmTestInstaller";
  const Case cases[] = {
      {true, false, name, 0, "Service installed successfully: " + name + "\n", ""},
      {true, true, name, 0, "", ""},
      {false, true, name, 0, "", ""},
      {true, true, name, 0, "", ""},
      {false, false, name, 0, "Service uninstalled successfully: " + name + "\n", ""},
      {true, false, "", 1, "", ": cannot create the service (error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.install ? "install" : "uninstall") + (c.silent ? " silent " : " ") + c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int exit_code = RunScmServiceInstaller(c.install, c.silent, SettingsFor(c.name));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_EQ(out, c.out);
    if (c.err_start.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
    }
  }
  EXPECT_FALSE(OpenService(name));
}

// The switches' lines in the system log, oldest first, without their times.
class InstallerLog {
 public:
  InstallerLog() : log_("SYS.log", true, false, Options()) { GSysLog = &log_; }
  ~InstallerLog() { GSysLog = nullptr; }
  InstallerLog(const InstallerLog&) = delete;
  InstallerLog& operator=(const InstallerLog&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.LogList()) lines.insert(lines.begin(), line.substr(line.find(" | ") + 3));
    return lines;
  }

 private:
  static THSLog::Options Options() {
    THSLog::Options options;
    options.folder = (TestFolder() / "scm_installer_log").string() + "/";
    return options;
  }

  THSLog log_;
};

TEST(ScmInstallTest, InstallerWritesItsStepsToTheSystemLog) {
  ScmServiceSettings settings = SettingsFor("KirvScmTestInstallerLog");
  const InstallerLog log;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunScmServiceInstaller(true, true, settings), 0);
  EXPECT_EQ(RunScmServiceInstaller(false, true, settings), 0);
  settings.executable = (TestFolder() / "scm_installer_log" / "missing.exe").string();
  EXPECT_EQ(RunScmServiceInstaller(true, true, settings), 1);
  settings.name.clear();
  settings.executable = StandInExecutable();
  EXPECT_EQ(RunScmServiceInstaller(true, true, settings), 1);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();

  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "ServiceBeforeInstall");
  EXPECT_EQ(lines[1], "ServiceAfterInstall");
  EXPECT_EQ(lines[2], "ServiceBeforeUninstall");
  EXPECT_EQ(lines[3], "ServiceAfterUninstall");
  // Refused: nothing begun.
  EXPECT_EQ(lines[4].rfind("ServiceInstallRefused - cannot examine ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "ServiceBeforeInstall");
  EXPECT_EQ(lines[6].rfind("ServiceInstallFailed - cannot create the service (error ", 0), 0u) << lines[6];
}

// A stand-in service installed without a dependency (Wine's SCM refuses to
// start a service whose dependency does not exist), its file in a folder of
// its own, removed again at the end whatever happened.
class ScmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    settings_ = SettingsFor("KirvScmTest" + test);
    settings_.dependencies.clear();
    folder_ = TestFolder() / ("scm_" + test);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The stand-in of the case before may still be ending.
    ASSERT_TRUE(WaitForProcessEnd());
    std::string error;
    ASSERT_TRUE(InstallScmService(settings_, error)) << error;
    service_ = OpenService(settings_.name);
    ASSERT_TRUE(service_);
  }

  void TearDown() override {
    service_.reset();
    std::string error;
    EXPECT_TRUE(UninstallScmService(settings_, error)) << error;
  }

  bool Start(const std::vector<std::wstring>& extra = {}) {
    std::vector<std::wstring> args{folder_.wstring()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<const wchar_t*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return StartServiceW(service_.get(), static_cast<DWORD>(argv.size()), argv.data()) != FALSE;
  }

  std::vector<std::string> Lines() const { return ReadLines(folder_ / "service.log"); }

  bool WaitForLines(const std::function<bool(const std::vector<std::string>&)>& done) {
    return WaitUntil([&] { return done(Lines()); });
  }

  // The SCM reads stopped before the stand-in's process has ended; the
  // process holds the named mutex until then.
  static bool WaitForProcessEnd() {
    return WaitUntil([] {
      SingleInstanceLock lock;
      return lock.Acquire(kInstanceLockName);
    });
  }

  bool Control(DWORD control) {
    SERVICE_STATUS status{};
    return ControlService(service_.get(), control, &status) != FALSE;
  }

  ScmServiceSettings settings_;
  fs::path folder_;
  ScHandle service_;
};

TEST_F(ScmServiceTest, StartPauseContinueStop) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_RUNNING));
  EXPECT_EQ(QueryStatus(service_.get()).dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_TRUE(WaitForLines([](const auto& lines) { return StatusLines(lines) >= 2; }));

  // Paused is reported only once the loop has halted and written its line,
  // so the file read after that is the whole of what the paused run wrote.
  ASSERT_TRUE(Control(SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_PAUSED));
  const std::vector<std::string> at_pause = Lines();
  ASSERT_FALSE(at_pause.empty());
  EXPECT_EQ(at_pause.back(), "ServicePause");
  // A second pause is answered with the state, not a second halt.
  ASSERT_TRUE(Control(SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(QueryStatus(service_.get()).dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
  // Ten status intervals while paused: nothing is written.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Lines(), at_pause);

  ASSERT_TRUE(Control(SERVICE_CONTROL_CONTINUE));
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_RUNNING));
  const size_t before = StatusLines(at_pause);
  ASSERT_TRUE(WaitForLines([&](const auto& lines) { return StatusLines(lines) >= before + 2; }));
  const std::vector<std::string> resumed = Lines();
  EXPECT_EQ(resumed[at_pause.size()], "ServiceContinue");
  EXPECT_EQ(resumed[at_pause.size() + 1], "status " + std::to_string(before + 1));

  // A continue of a running service is answered with the state alone.
  ASSERT_TRUE(Control(SERVICE_CONTROL_CONTINUE));
  EXPECT_EQ(QueryStatus(service_.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(Control(SERVICE_CONTROL_INTERROGATE));
  EXPECT_EQ(QueryStatus(service_.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED));
  const std::vector<std::string> at_stop = Lines();
  EXPECT_EQ(CountOf(at_stop, "ServiceStop"), 1u);
  EXPECT_EQ(at_stop.back(), "ServiceStop");
  EXPECT_EQ(QueryStatus(service_.get()).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

// The stand-in takes the named mutex as the service does: a copy started
// while the service runs ends at once (3), and once the service has stopped
// a copy from the console finds no SCM and says so (2).
TEST_F(ScmServiceTest, SecondCopyRefusedWhileServiceRuns) {
  auto run_copy = [] {
    std::wstring command = Widen(ScmCommandLine(StandInExecutable()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      return DWORD{9999};
    }
    DWORD code = 9998;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(kWait.count())) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process.hProcess, &code);
    } else {
      TerminateProcess(process.hProcess, 9997);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
  };

  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitForLines([](const auto& lines) { return StatusLines(lines) >= 1; }));
  EXPECT_EQ(run_copy(), 3u);
  SingleInstanceLock lock;
  EXPECT_FALSE(lock.Acquire(kInstanceLockName));

  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED));
  ASSERT_TRUE(WaitForProcessEnd());
  EXPECT_EQ(run_copy(), 2u);
}

TEST_F(ScmServiceTest, UninstallStopsTheRunningService) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitForLines([](const auto& lines) { return StatusLines(lines) >= 1; }));
  service_.reset();
  std::string error;
  ASSERT_TRUE(UninstallScmService(settings_, error)) << error;
  EXPECT_EQ(Lines().back(), "ServiceStop");
  EXPECT_TRUE(WaitUntil([&] { return !OpenService(settings_.name); }));
}

// A start that takes time shows the SCM a moving checkpoint and may be
// stopped: the stop is kept for the service until it takes requests.
TEST_F(ScmServiceTest, StopWhileTheStartIsPending) {
  ASSERT_TRUE(Start({L"hold"}));
  ASSERT_TRUE(WaitUntil([&] { return QueryStatus(service_.get()).dwCheckPoint >= 2; }));
  const SERVICE_STATUS starting = QueryStatus(service_.get());
  EXPECT_EQ(starting.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(starting.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_FALSE(Control(SERVICE_CONTROL_PAUSE));

  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP));
  EXPECT_EQ(QueryStatus(service_.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  std::ofstream(folder_ / "release").put('\n');
  ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Ready", "ServiceStop"}));
  EXPECT_EQ(QueryStatus(service_.get()).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

// A run that ends with an error code, or with an exception, is reported as
// the service's own error, which is what the recovery action answers; the
// exception's text comes back to the process's entry.
TEST_F(ScmServiceTest, FailedRunReportsTheServiceError) {
  struct Case {
    const wchar_t* how;
    DWORD code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {L"fail", 7, {}},
      {L"throw", 1, {"the service ended with an exception: stand-in failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.how));
    fs::remove(folder_ / "service.log");
    ASSERT_TRUE(WaitForProcessEnd());
    ASSERT_TRUE(Start({c.how}));
    ASSERT_TRUE(WaitForState(service_.get(), SERVICE_STOPPED));
    const SERVICE_STATUS status = QueryStatus(service_.get());
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.code);
    // The process writes the report after the service has stopped.
    if (!c.lines.empty()) {
      EXPECT_TRUE(WaitForLines([&](const auto& lines) { return lines == c.lines; }));
    } else {
      EXPECT_EQ(Lines(), c.lines);
    }
  }
}

}  // namespace
}  // namespace kirv::platform
