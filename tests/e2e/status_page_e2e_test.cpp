// The status page in a real browser: the service runs in this process (its
// real start-up, database, ZeroMQ endpoints and monitoring endpoint), two
// stations talk to it, the service clock moves on so that the first one has
// been silent for more than two minutes, and headless Chromium loads the
// page. The test reads what the browser shows and keeps its screenshot
// under the build tree (KIRV_ARTIFACT_DIR/status_page.png).
#include <unistd.h>
#include <zmq.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/app_paths.h"
#include "common/clock.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "host/process_units.h"
#include "host/service.h"
#include "tests/support/child_process.h"
#include "tests/support/devdb.h"
#include "tests/support/log_lines.h"
#include "tests/support/station_traffic.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How far the service clock is moved on: past the two minutes after which a
// station counts as silent.
constexpr int64_t kClockStepMs = 150000;
// The stations stamp their frames on the service's own protocol clock, as
// it reads in this process (its zone, its offset).
int64_t ServiceProtocolClockMs() { return GetTimestampMs(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Debian's package; the tests' dependencies install it.
std::string Chromium() {
  for (const char* name : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(name)) return name;
  return {};
}

class StatusPageBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::DevDb::CloneDatabase("status_page_e2e");
    metrics_port_ = testing::FreePort();
    pull_port_ = testing::FreePort();
    pub_port_ = testing::FreePort();
    dir_.Write("SYSTEM.INI", testing::DevDb::Db1Section(config_) +
                                 StrFmt("[OTHER]\niLogLevel=6\n[TEST]\nDelayScale=0.05\n[METRICS]\nPort=%d\n"
                                        "[ZEROMQ]\nPortPull=%d\nPortPub=%d\nAllowFrom=127.0.0.1\n",
                                        metrics_port_, pull_port_, pub_port_));
    TAppPara::SetAppPathForTests(dir_.Path());
    std::string error;
    ASSERT_TRUE(units_.Init(error)) << error;
    service_ = std::make_unique<TKirvOnlineService>();
    thread_ = std::thread([this] { service_->Run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      service_->PostRequest(ServiceRequest::Stop);
      thread_.join();
    }
    service_.reset();
    ServiceClock::Reset();
    TAppPara::SetAppPathForTests("");
    testing::DevDb::DropDatabase(testing::DevDb::DatabaseName("status_page_e2e"));
  }
  // The service's log lines, for a failure's message.
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_ / "log"))
      for (const std::string& t : testing::ReadLogTexts(e.path().string())) all += "  " + t + "\n";
    return all;
  }
  // Runs the browser on the page; its exit code.
  int Browse(const std::vector<std::string>& what, const std::string& out) {
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir_ / ("chromium-" + std::to_string(++runs_)))};
    // Chromium's sandbox refuses to run as root; any other user keeps it.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), what.begin(), what.end());
    args.push_back(StrFmt("http://127.0.0.1:%d/", metrics_port_));
    testing::ChildProcess browser(Chromium(), args, {}, dir_ / "chromium.err", out);
    return browser.Wait(60000ms);
  }

  testing::TempFolder dir_;
  TDBConfig config_;
  int metrics_port_ = 0;
  uint16_t pull_port_ = 0;
  uint16_t pub_port_ = 0;
  ProcessUnits units_;
  std::unique_ptr<TKirvOnlineService> service_;
  std::thread thread_;
  int runs_ = 0;
};

TEST_F(StatusPageBrowser, ShowsTheStationsSentFromWithTheSilentOneMarked) {
  ASSERT_FALSE(Chromium().empty()) << "chromium is not installed (scripts/install-deps installs it)";
  httplib::Client http("127.0.0.1", metrics_port_);
  http.set_read_timeout(5, 0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const auto res = http.Get("/health");
        return res && res->status == 200;
      },
      60000ms))
      << "the service never became healthy";

  testing::StationSocket push(ZMQ_PUSH, pull_port_);
  testing::StationSocket sub(ZMQ_SUB, pub_port_);
  ASSERT_FALSE(testing::HeartbeatRoundTrip(push, sub, "A1", ServiceProtocolClockMs).empty()) << Logs();
  // Two and a half minutes later on the service's clock, only the second
  // station speaks.
  ServiceClock::SetOffset(std::chrono::milliseconds(kClockStepMs));
  ASSERT_FALSE(testing::HeartbeatRoundTrip(push, sub, "B2", ServiceProtocolClockMs).empty());

  // What the browser shows: its document once the page has loaded.
  ASSERT_EQ(Browse({"--dump-dom"}, dir_ / "dom.html"), 0) << ReadFile(dir_ / "chromium.err");
  const std::string dom = ReadFile(dir_ / "dom.html");
  EXPECT_NE(dom.find("<p id=\"health\" class=\"ok\">200 ok</p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Stations heard (2)"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<tr class=\"silent\"><td>A1</td><td>127.0.0.1</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<tr><td>B2</td><td>127.0.0.1</td>"), std::string::npos) << dom;
  // Two and a half minutes and however long the browser took to start (the
  // service's clock runs on): minutes, not hours.
  EXPECT_NE(dom.find("silent for 00:0"), std::string::npos) << dom;
  // The database password the service logs in with is nowhere on it.
  ASSERT_FALSE(config_.Password.empty());
  EXPECT_EQ(dom.find(config_.Password), std::string::npos);
  EXPECT_NE(dom.find("FZeroMQThread"), std::string::npos) << dom;

  // The screenshot, kept as the test's artifact.
  fs::create_directories(KIRV_ARTIFACT_DIR);
  const std::string shot = std::string(KIRV_ARTIFACT_DIR) + "/status_page.png";
  fs::remove(shot);
  ASSERT_EQ(Browse({"--hide-scrollbars", "--window-size=1280,1600", "--screenshot=" + shot}, dir_ / "shot.out"), 0)
      << ReadFile(dir_ / "chromium.err");
  const std::string png = ReadFile(shot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace kirv
