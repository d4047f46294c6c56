// The monitoring endpoint, the health check and the systemd watchdog of the
// real executable, seen from outside: a real HTTP client scrapes the
// figures while real stations talk to the service over ZeroMQ and the
// database changes under it; a test NOTIFY_SOCKET receives the watchdog's
// datagrams while the documented test setting holds one worker thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tests/support/account_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/clone_db.h"
#include "tests/support/devdb.h"
#include "tests/support/log_lines.h"
#include "tests/support/station_traffic.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zmq_station.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HeartbeatRoundTrip;
using testing::PortAccepts;
using testing::ReceiveStartingWith;
using testing::StationClockMs;

// The value of one sample ("name" or "name{labels}") in a scrape; -1 when
// the scrape has no such line.
double Sample(const std::string& scrape, const std::string& sample) {
  // The trailing blank ends the name, so asking for "a" does not match a line for "a_total" or
  // "a{...}".
  const std::string head = sample + " ";
  // A sample counts only at the start of a line, which keeps "# HELP" and "# TYPE" lines out. The
  // first line has no newline before it and needs its own test.
  size_t at = scrape.rfind(head, 0) == 0 ? 0 : scrape.find("\n" + head);
  if (at == std::string::npos) return -1;
  // find() gave the newline before the line, so step over it. In "a 1\nb 2", sample "b" is found
  // at 3, moved to 4, and the number is read from 4 + 2 = 6. stod stops at the end of that number.
  if (at != 0) ++at;
  return std::stod(scrape.substr(at + head.size()));
}

// A datagram socket standing in for systemd's NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Binds the path at once, because a sender can reach a Unix datagram socket only while it is
  // bound: construct this before starting the service. A constructor cannot use a fatal gtest
  // assertion, so the result is kept for the test to check through Bound().
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Without this 100 ms limit recv would block for as long as the service stays silent, which is
    // the very state the watchdog case measures, and Receive could not look at its clock.
    timeval tv{0, 100 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  bool Bound() const { return bound_; }
  // The datagrams that arrive within `span`.
  std::vector<std::string> Receive(std::chrono::milliseconds span) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      char buf[4096];
      // Each recv takes one whole datagram. A timeout gives -1 and just leads back to the time
      // check, so a call can outlast its span by about one timeout.
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Waits up to `limit` for a datagram that starts with `prefix`.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Reads in short slices so that a match ends the wait early. What was read along with or
      // before the match is gone, so a later Receive sees datagrams that came after it.
      for (const std::string& d : Receive(100ms))
        if (d.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Compares the whole datagram, unlike WaitFor, which accepts any datagram with the given prefix.
int CountOf(const std::vector<std::string>& datagrams, const std::string& text) {
  int n = 0;
  for (const auto& d : datagrams) n += d == text ? 1 : 0;
  return n;
}

// Runs the real service in a folder, database and set of ports of its own for each case. A case
// first writes the settings with WriteIni, then calls Start, and follows the service from outside
// through its day log, its HTTP endpoint and its ZeroMQ ports.
class MonitoringEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = std::make_unique<testing::ClonedDatabase>(std::string("mon_") + info->name());
    db_->SummariesDoneUpToYesterday();
    fs::create_directories(dir_ / "bin");
    // The service is copied because its settings are written beside the executable and its log is
    // read from the folder next to it; a shared binary would mix the cases.
    fs::copy_file(KIRV_SERVICE_EXE, dir_ / "bin/KirvOnlineService");
    // Each port is drawn independently and may repeat an earlier one, so the loops below draw
    // again until all three differ.
    pull_port_ = testing::FreePort();
    pub_port_ = testing::FreePort();
    metrics_port_ = testing::FreePort();
    while (pub_port_ == pull_port_) pub_port_ = testing::FreePort();
    while (metrics_port_ == pull_port_ || metrics_port_ == pub_port_) metrics_port_ = testing::FreePort();
  }

  // Must run before Start. The hold file is named here but does not exist yet; a thread is held
  // once a case creates it. Without `metrics` the whole [METRICS] section is left out, not set to
  // zero.
  void WriteIni(bool metrics) {
    std::string ini = "[OTHER]\niLogLevel=7\n" + testing::DevDb::Db1Section(db_->Config()) +
                      StrFmt("[ZEROMQ]\nPortPull=%u\nPortPub=%u\nAllowFrom=127.0.0.1\n", pull_port_, pub_port_) +
                      "[TEST]\nDelayScale=0.1\nHoldThreadFile=" + (dir_ / "hold") + "\n";
    if (metrics) ini += StrFmt("[METRICS]\nPort=%u\n", metrics_port_);
    dir_.Write("bin/SYSTEM.INI", ini);
  }

  // The lock folder is the case's own, so services of cases running side by side do not meet
  // there. The time zone is fixed so that the host's setting does not matter.
  std::unique_ptr<testing::ChildProcess> Start(std::vector<std::string> env = {}) {
    env.push_back("KIRV_LOCK_DIR=" + dir_.Path());
    env.push_back("TZ=Asia/Shanghai");
    return std::make_unique<testing::ChildProcess>(dir_ / "bin/KirvOnlineService", std::vector<std::string>{}, env,
                                                   dir_ / "err");
  }

  std::vector<std::string> Texts() const { return testing::ReadDayLogTexts(dir_ / "bin/log", "SYS"); }
  // Reads the log again on each try and looks at all of it, so a line written before the call
  // satisfies the wait at once. Pass a prefix that belongs to the awaited event alone.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = 20000ms) const {
    return testing::WaitUntil(
        [&] {
          for (const auto& t : Texts())
            if (t.rfind(prefix, 0) == 0) return true;
          return false;
        },
        limit);
  }
  bool Live() const { return WaitForLine(StrFmt("[通讯线程(ActiveZeroMQThread)] 激活 - OK")); }

  // A new client for each call, so the threads of the load test share no connection.
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", metrics_port_);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(10, 0);
    return cli;
  }
  // Fatal assertions cannot be used in a function that returns a value. A failed request is
  // recorded and gives an empty text, in which Sample finds nothing and returns -1.
  std::string Scrape() {
    auto res = Client().Get("/metrics");
    EXPECT_TRUE(res) << "no answer from the metrics endpoint";
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
  // Scrapes anew on each call, which suits polling. Figures to be compared with each other should
  // come from one Scrape().
  double Figure(const std::string& sample) { return Sample(Scrape(), sample); }

  std::unique_ptr<testing::ChildProcess> LockAccounts(int seconds) {
    return testing::LockAccountTable(*db_, seconds, dir_ / "psql.err");
  }

  std::unique_ptr<testing::ClonedDatabase> db_;
  testing::TempFolder dir_;
  uint16_t pull_port_ = 0;
  uint16_t pub_port_ = 0;
  uint16_t metrics_port_ = 0;
};

TEST_F(MonitoringEndToEnd, FiguresMoveByWhatWasSentAndHealthFollowsTheFirstLoad) {
  // One consumption record waits to be booked through both stages.
  db_->Exec("DELETE FROM T_C_middle_Step1");
  // Both staging tables are emptied so that the record inserted below is the only one to book and
  // the counters can be expected to be exactly 1.
  db_->Exec("DELETE FROM T_C_middle_Step2");
  db_->Exec(
      "INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fCreateTime, fRecvTime, fAmount, ffRecKey, fMealID, "
      "fAccountID, fStationID, fPurseCode) VALUES (1, '10000001', timestamp '2026-12-14 11:00:00', "
      "timestamp '2026-12-14 11:00:01', 1.5, 'MON-1', '2', '00000001', '01', 1)");
  WriteIni(true);
  // Taken before the service starts: the first load has to wait for the locked table, which leaves
  // time to see the endpoint answer while the service is not yet healthy.
  auto lock = LockAccounts(4);
  auto service = Start();
  ASSERT_TRUE(service->Started());
  ASSERT_TRUE(WaitForLine(StrFmt("监控端口 127.0.0.1:%u 启动 - OK", metrics_port_))) << service->Stderr();

  // Before the first load: not healthy, and says why.
  {
    auto res = Client().Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "waiting for the database\n");
    auto missing = Client().Get("/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto metrics = Client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Zero, not the -1 of a missing line: the counter is listed before anything has been counted.
    EXPECT_EQ(Sample(metrics->body, "kirv_cache_loads_total{result=\"ok\"}"), 0);
    EXPECT_NE(metrics->body.find("# HELP kirv_relay_frames_dropped_total "), std::string::npos);
    EXPECT_NE(metrics->body.find("# TYPE kirv_relay_frames_dropped_total counter\n"), std::string::npos);
  }
  ASSERT_EQ(lock->Wait(15000ms), 0) << lock->Stderr();
  ASSERT_TRUE(Live()) << service->Stderr();
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto res = Client().Get("/health");
    return res && res->status == 200 && res->body == "ok\n";
  }));
  const std::string loaded = Scrape();
  EXPECT_EQ(Sample(loaded, "kirv_cache_loads_total{result=\"ok\"}"), 1);
  EXPECT_EQ(Sample(loaded, "kirv_cache_load_last_success"), 1);
  EXPECT_GT(Sample(loaded, "kirv_cache_accounts"), 0);
  EXPECT_GT(Sample(loaded, "kirv_cache_purses"), 0);
  // 1.7e9 seconds after 1970 falls in November 2023, so a current wall clock passes while zero or
  // a time since start does not.
  EXPECT_GT(Sample(loaded, "kirv_cache_load_last_end_time_seconds"), 1.7e9);

  testing::StationSocket sub(ZMQ_SUB, pub_port_);
  testing::StationSocket push(ZMQ_PUSH, pull_port_);
  // A subscriber misses what is published before its subscription arrives. The echo proves both
  // directions work before frames are counted.
  ASSERT_FALSE(HeartbeatRoundTrip(push, sub, "07").empty()) << "no heartbeat echo";

  // Exactly these frames: one of each way a frame is dropped, a heartbeat
  // and an account message, the last two relayed.
  const std::string before = Scrape();
  // One clock reading serves all the frames, so their ages are exact: 3600000 ms is one hour,
  // 300000 ms five minutes.
  const long long now = StationClockMs();
  push.Send(StrFmt(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":%lld})", now - 3600000));  // expired
  push.Send("{not json");                                                                        // unreadable
  push.Send(StrFmt(R"({"cmd":"ACC_UPDATE","stationid":"07","timestamp":%lld,"AccountID":"00000005",)"
                   R"("SerialNo":"10000005"})",
                   now));                                                                               // no stamp
  push.Send(StrFmt(R"({"cmd":"HEARTBEAT","stationid":"07","stationid":"08","timestamp":%lld})", now));  // repeated
  push.Send(StrFmt(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":%lld})", now));
  push.Send(StrFmt(R"({"cmd":"ACC_UPDATE","stationid":"07","timestamp":%lld,"AccountID":"00000006",)"
                   R"("SerialNo":"10000006","LastUpdateTimestamp":%lld})",
                   now, now - 300000));
  EXPECT_FALSE(ReceiveStartingWith(sub, R"(00 {"cmd":"ACC_UPDATE","stationid":"07")").empty());
  // The received counter is awaited first; the scrape after it then supplies all the differences
  // from one moment.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return Figure("kirv_relay_frames_received_total") == Sample(before, "kirv_relay_frames_received_total") + 6;
  }));
  // The six frames split into two relayed and four dropped, one for each of four reasons. The
  // echoed heartbeat is also one of the two relayed.
  const std::string after = Scrape();
  for (const auto& [sample, moved] : std::vector<std::pair<std::string, double>>{
           {"kirv_relay_frames_received_total", 6},
           {"kirv_relay_frames_relayed_total", 2},
           {"kirv_relay_heartbeats_echoed_total", 1},
           {"kirv_relay_frames_dropped_total{reason=\"expired\"}", 1},
           {"kirv_relay_frames_dropped_total{reason=\"unreadable\"}", 1},
           {"kirv_relay_frames_dropped_total{reason=\"missing_stamp\"}", 1},
           {"kirv_relay_frames_dropped_total{reason=\"duplicate_member\"}", 1},
           {"kirv_relay_frames_dropped_total{reason=\"refused_peer\"}", 0},
       }) {
    EXPECT_EQ(Sample(after, sample) - Sample(before, sample), moved) << sample;
  }
  EXPECT_GE(Sample(after, "kirv_stations_heard"), 1);

  // A refresh merges exactly the one account changed in the database.
  ASSERT_TRUE(testing::WaitUntil([&] { return Figure("kirv_cache_refresh_last_end_time_seconds") > 0; }, 30000ms));
  // Baselines are read after a first refresh has ended, so whatever that one merged is not counted
  // as the change made below.
  const double merged = Figure("kirv_cache_refresh_merged_accounts_total");
  const double published = Figure("kirv_cache_refresh_publications_total");
  db_->Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000002'");
  ASSERT_TRUE(testing::WaitUntil([&] { return Figure("kirv_cache_refresh_merged_accounts_total") > merged; }, 30000ms));
  const double refreshed_at = Figure("kirv_cache_refresh_last_end_time_seconds");
  // One more whole refresh finds nothing new.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Figure("kirv_cache_refresh_last_end_time_seconds") > refreshed_at; }, 30000ms));
  const std::string refreshed = Scrape();
  // Still one merge and one publication after the further refresh: a refresh without changes
  // publishes nothing.
  EXPECT_EQ(Sample(refreshed, "kirv_cache_refresh_merged_accounts_total") - merged, 1);
  EXPECT_EQ(Sample(refreshed, "kirv_cache_refresh_publications_total") - published, 1);
  EXPECT_EQ(Sample(refreshed, "kirv_cache_refresh_last_merged_accounts"), 0);

  // The staged record is booked through both stages.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Figure("kirv_postproc_records_booked_total{stage=\"step3\"}") == 1; }, 60000ms));
  const std::string booked = Scrape();
  EXPECT_EQ(Sample(booked, "kirv_postproc_records_booked_total{stage=\"step2\"}"), 1);
  EXPECT_EQ(Sample(booked, "kirv_postproc_records_refused_total{stage=\"step2\"}"), 0);
  EXPECT_GT(Sample(booked, "kirv_postproc_last_poll_time_seconds"), 1.7e9);
  EXPECT_GT(Sample(booked, "kirv_log_lines_written_total{log=\"SYS\"}"), 10);
  EXPECT_GT(Sample(booked, "kirv_db_connections_open"), 0);

  // 1,000 requests at once, from 50 clients: every one answered, and the
  // relay still echoes afterwards.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // 50 clients with 20 requests each make 1,000. The parity of c + i alternates the two paths, ten
  // of each per client, and neighbouring clients start on different ones.
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        auto res = Client().Get((c + i) % 2 == 0 ? "/metrics" : "/health");
        if (res && res->status == 200) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 1000);
  EXPECT_FALSE(HeartbeatRoundTrip(push, sub, "07").empty()) << "no echo after the scrapes";

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10000ms), 0);
}

TEST_F(MonitoringEndToEnd, NoEndpointWithoutMetricsPort) {
  WriteIni(false);
  auto service = Start();
  // Waits for the relay first, since a closed port would prove nothing while the service is still
  // starting.
  ASSERT_TRUE(Live()) << service->Stderr();
  EXPECT_FALSE(PortAccepts(metrics_port_));
  for (const auto& t : Texts()) EXPECT_EQ(t.find("监控端口"), std::string::npos) << t;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10000ms), 0);
}

TEST_F(MonitoringEndToEnd, WatchdogStopsWhileAThreadIsHeldAndResumesWhenReleased) {
  WriteIni(false);
  // Bound before the service starts, so the first notifications already find a receiver.
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.Bound());
  // A 6 s watchdog: checks every 1.5 s, a thread is stuck after 3 s (the
  // relay's idle receive alone lasts up to 1 s).
  auto service = Start({"NOTIFY_SOCKET=" + (dir_ / "notify.sock"), "WATCHDOG_USEC=6000000"});
  ASSERT_TRUE(Live()) << service->Stderr();
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 10000ms));

  dir_.Write("hold", "FZeroMQThread\n");
  // Waiting for the status also uses up the WATCHDOG=1 datagrams queued before it, so the count
  // below starts from the moment the thread was reported.
  ASSERT_TRUE(notify.WaitFor("STATUS=看门狗 - 线程 FZeroMQThread 停止运行", 15000ms));
  // Three checks' worth of time, and not one WATCHDOG=1 among them.
  EXPECT_EQ(CountOf(notify.Receive(4500ms), "WATCHDOG=1"), 0);
  EXPECT_TRUE(WaitForLine("看门狗 - 线程 FZeroMQThread 停止运行, 不再通知 WATCHDOG=1"));

  fs::remove(dir_ / "hold");
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 15000ms));
  EXPECT_TRUE(WaitForLine("看门狗 - 线程 FZeroMQThread 恢复运行"));
  // A resumed notification shows that the watchdog is content; the round trip shows that the
  // released thread really relays again.
  testing::StationSocket sub(ZMQ_SUB, pub_port_);
  testing::StationSocket push(ZMQ_PUSH, pull_port_);
  EXPECT_FALSE(HeartbeatRoundTrip(push, sub, "07").empty()) << "the relay did not come back";

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(10000ms), 0);
}

}  // namespace
}  // namespace kirv
