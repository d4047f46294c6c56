// The whole service from outside: the real executable started from a folder
// of its own with its own SYSTEM.INI, against a private copy of the
// development card database, talked to over real sockets as the stations
// talk to it, and read back through its log files. The waits between the
// background jobs are shortened by the documented test setting
// [TEST] DelayScale; everything else is as shipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "messaging/message_json.h"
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
using testing::Heartbeat;
using testing::HeartbeatRoundTrip;
using testing::PortAccepts;
using testing::ReceiveStartingWith;
using testing::StationClockMs;

// Whether `expected` appears in `texts` in this order (other lines between).
// Each entry matches a line that starts with it.
::testing::AssertionResult InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < texts.size() && texts[at].rfind(want, 0) != 0) ++at;
    if (at == texts.size()) {
      std::string all;
      for (const auto& t : texts) all += "  " + t + "\n";
      return ::testing::AssertionFailure() << "\"" << want << "\" missing or out of order in:\n" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = std::make_unique<testing::ClonedDatabase>(std::string("e2e_") + info->name());
    db_->SummariesDoneUpToYesterday();
    fs::create_directories(dir_ / "bin");
    fs::copy_file(KIRV_SERVICE_EXE, Exe());
    pull_port_ = testing::FreePort();
    pub_port_ = testing::FreePort();
    while (pub_port_ == pull_port_) pub_port_ = testing::FreePort();
    WriteIni("0.1");
  }

  void WriteIni(const std::string& delay_scale) {
    dir_.Write("bin/SYSTEM.INI",
               "[OTHER]\niLogLevel=7\n" + testing::DevDb::Db1Section(db_->Config()) +
                   StrFmt("[ZEROMQ]\nPortPull=%u\nPortPub=%u\nAllowFrom=127.0.0.1\n", pull_port_, pub_port_) +
                   "[TEST]\nDelayScale=" + delay_scale + "\n");
  }

  std::string Exe() const { return dir_ / "bin/KirvOnlineService"; }

  std::unique_ptr<testing::ChildProcess> Start(const std::string& tz = "Asia/Shanghai",
                                               const std::string& err = "err") {
    return std::make_unique<testing::ChildProcess>(Exe(), std::vector<std::string>{},
                                                   std::vector<std::string>{"KIRV_LOCK_DIR=" + dir_.Path(), "TZ=" + tz},
                                                   dir_ / err);
  }

  std::vector<std::string> Texts(const std::string& kind = "SYS") const {
    return testing::ReadDayLogTexts(dir_ / "bin/log", kind);
  }
  std::vector<std::string> Lines(const std::string& kind = "SYS") const {
    return testing::ReadDayLogLines(dir_ / "bin/log", kind);
  }
  int Count(const std::string& prefix, const std::string& kind = "SYS") const {
    int n = 0;
    for (const auto& t : Texts(kind)) n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool WaitForLine(const std::string& prefix, int at_least = 1, std::chrono::milliseconds limit = 20000ms) const {
    return testing::WaitUntil([&] { return Count(prefix) >= at_least; }, limit);
  }
  bool Live() const { return WaitForLine(StrFmt("ZeroMQ-GPullServer Port:%u 启动 - OK", pull_port_)); }

  std::unique_ptr<testing::ChildProcess> LockAccounts(int seconds) {
    return testing::LockAccountTable(*db_, seconds, dir_ / "psql.err");
  }
  // Statements of the service waiting for a lock in the database.
  int64_t WaitingStatements() {
    return db_->Count(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock'");
  }

  std::unique_ptr<testing::ClonedDatabase> db_;
  testing::TempFolder dir_;
  uint16_t pull_port_ = 0;
  uint16_t pub_port_ = 0;
};

// The JSON document of a published frame ("<topic> <json>").
JsonDocument FrameJson(const std::string& frame) {
  JsonDocument doc;
  const size_t space = frame.find(' ');
  EXPECT_NE(space, std::string::npos) << frame;
  if (space != std::string::npos) {
    EXPECT_TRUE(ParseJson(std::string_view(frame).substr(space + 1), doc)) << frame;
  }
  return doc;
}

int64_t Int64Of(const JsonValue& obj, const char* key) {
  int64_t v = -1;
  ReadInt64(obj, key, v);
  return v;
}

// A publication's stamps come from separate reads of the clock, which may
// fall on either side of a millisecond: each is checked to lie within a
// second of `timestamp`, and the text is compared with them in place.
std::string StampText(const JsonValue& obj, const char* key, int64_t timestamp) {
  const int64_t v = Int64Of(obj, key);
  EXPECT_LE(std::llabs(v - timestamp), 1000) << key;
  return std::to_string(v);
}

TEST_F(ServiceEndToEnd, StartsServesStationsFollowsTheDatabaseAndStopsDuringARefresh) {
  // A consumption record waits in the first staging table.
  db_->Exec("DELETE FROM T_C_middle_Step1");
  db_->Exec("DELETE FROM T_C_middle_Step2");
  db_->Exec(
      "INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fCreateTime, fRecvTime, fAmount, ffRecKey, fMealID, "
      "fAccountID, fStationID, fPurseCode) VALUES (1, '10000001', timestamp '2026-12-14 11:00:00', "
      "timestamp '2026-12-14 11:00:01', 1.5, 'E2E-1', '2', '00000001', '01', 1)");

  // The first load waits for the account table: the endpoints must stay
  // unbound until it has finished.
  auto lock = LockAccounts(3);
  auto service = Start();
  ASSERT_TRUE(service->Started());
  ASSERT_TRUE(WaitForLine("投递 加载缓存线程 DoLoadCacheFromDB - OK"));
  ASSERT_TRUE(testing::WaitUntil([&] { return WaitingStatements() > 0; })) << "the first load never started";
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(PortAccepts(pull_port_)) << "the pull endpoint is bound before the first load";
    EXPECT_FALSE(PortAccepts(pub_port_)) << "the publish endpoint is bound before the first load";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(lock->Wait(10000ms), 0) << lock->Stderr();
  ASSERT_TRUE(Live()) << service->Stderr();
  EXPECT_TRUE(PortAccepts(pull_port_));

  EXPECT_TRUE(InOrder(Texts(), {
                                   "ServiceCreate",
                                   "一卡通服务(联机写卡) 版本 - ",
                                   "读取配置参数-" + (dir_ / "bin/SYSTEM.INI"),
                                   "读取配置参数-OK",
                                   "测试设置 [TEST] DelayScale=0.1",
                                   "ServiceStart - True",
                                   "ServiceExecute",
                                   "投递 加载缓存线程 DoLoadCacheFromDB - OK",
                                   "GAppFactory.Factory Succ",
                                   "LoadCacheListFromDB 载入人员资料...",
                                   "LoadCacheListFromDB 载入卡号...",
                                   "LoadCacheListFromDB 载入钱包...",
                                   "LoadCacheListFromDB 建立索引...",
                                   "LoadCacheListFromDB 载入钱包汇总...",
                                   "LoadCacheListFromDB 加载缓存...OK",
                                   "DoLoadCacheFromDB - OK",
                                   "[任务线程(ActiveTaskThread)] 激活 - OK",
                                   StrFmt("ZeroMQ-GPubServer Port:%u 启动 - OK", pub_port_),
                                   StrFmt("ZeroMQ-GPullServer Port:%u 启动 - OK", pull_port_),
                                   "[通讯线程(ActiveZeroMQThread)] 激活 - OK",
                               }));
  EXPECT_TRUE(InOrder(Texts(), {"ServiceExecute", "内存占用: "}));

  // A second copy ends at once and leaves the running one alone.
  {
    auto second = Start("Asia/Shanghai", "err2");
    EXPECT_EQ(second->Wait(5000ms), 0);
    EXPECT_EQ(Count("ServiceCreate"), 1);
  }

  testing::StationSocket sub(ZMQ_SUB, pub_port_);
  testing::StationSocket push(ZMQ_PUSH, pull_port_);
  const std::string echo = HeartbeatRoundTrip(push, sub, "07");
  ASSERT_FALSE(echo.empty()) << "no heartbeat echo";
  EXPECT_NE(echo.find(R"("cmd":"HEARTBEAT","stationid":"07")"), std::string::npos) << echo;

  // Station 07 paid a meal from account 00000001's first purse; the row in
  // the database already holds the new balance, the account's row version
  // is the one the cache holds. The station changed it more than two
  // minutes ago (it was offline), so the database may follow at once.
  db_->Exec("UPDATE T_B_Purses SET fBalance = 85.5, fTransNo = 42 WHERE fPurseID = '0000000101'");
  const std::string rver =
      db_->Text("SELECT upper(encode(rver, 'hex')) FROM T_B_Employee WHERE fAccountID = '00000001'");
  const int64_t changed_at = StationClockMs() - 150000;
  const int64_t sent_at = StationClockMs();
  ASSERT_TRUE(
      push.Send(StrFmt(R"({"cmd":"ACC_UPDATE","stationid":"07","timestamp":%lld,)"
                       R"("Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"0000000101"},)"
                       R"("AccountID":"00000001","SerialNo":"10000001","LastUpdateTimestamp":%lld,"Rver":"%s"})",
                       static_cast<long long>(sent_at), static_cast<long long>(changed_at), rver.c_str())));
  const std::string relayed = ReceiveStartingWith(sub, R"(00 {"cmd":"ACC_UPDATE","stationid":"07")");
  ASSERT_FALSE(relayed.empty()) << "the station's account message was not relayed";
  {
    const JsonDocument doc = FrameJson(relayed);
    // The relay stamps both with its own clock.
    EXPECT_GE(Int64Of(doc, "timestamp"), sent_at - 1000);
    EXPECT_GT(Int64Of(doc, "LastUpdateTimestamp"), changed_at + 100000);
    EXPECT_NE(relayed.find(R"("Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"0000000101"})"),
              std::string::npos)
        << relayed;
  }
  // The job that applies it to the service's cache runs 1 ms after the relay
  // posted it; there is no line for a change applied without trouble.
  std::this_thread::sleep_for(500ms);

  // Changes made in the database: a new name for the same account, a meal
  // of account 00000002 booked by the database alone, and account 00000003
  // cancelled.
  db_->Exec("UPDATE T_B_Employee SET fName = '新名' WHERE fAccountID = '00000001'");
  db_->Exec("UPDATE T_B_Purses SET fBalance = 12.5, fTransNo = 9 WHERE fPurseID = '0000000201'");
  db_->Exec("UPDATE T_B_Employee SET fName = fName WHERE fAccountID = '00000002'");
  db_->Exec("UPDATE T_B_Employee SET fCard_State = 3 WHERE fAccountID = '00000003'");
  const std::string rver1 =
      db_->Text("SELECT upper(encode(rver, 'hex')) FROM T_B_Employee WHERE fAccountID = '00000001'");
  const std::string rver2 =
      db_->Text("SELECT upper(encode(rver, 'hex')) FROM T_B_Employee WHERE fAccountID = '00000002'");

  std::vector<std::string> published;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (published.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    const std::string frame = sub.Receive();
    if (frame.rfind(R"(00 {"Acc")", 0) == 0 || frame.rfind(R"(00 {"Purse01")", 0) == 0 ||
        frame.rfind(R"(00 {"cmd":"ACC_DEL")", 0) == 0)
      published.push_back(frame);
  }
  ASSERT_EQ(published.size(), 3u) << "the refresh did not publish the three changes";
  std::sort(published.begin(), published.end());
  // Only the name changed against the cache: the station's balance was applied.
  const JsonDocument acc = FrameJson(published[0]);
  const int64_t acc_stamp = Int64Of(acc, "timestamp");
  const JsonValue* acc_section = FindMember(acc, "Acc");
  ASSERT_NE(acc_section, nullptr) << published[0];
  EXPECT_EQ(published[0], R"(00 {"Acc":{"Name":"新名","Rver":")" + rver1 + R"(","LastUpdateTimestamp":)" +
                              StampText(*acc_section, "LastUpdateTimestamp", acc_stamp) +
                              R"(,"AccountID":"00000001"},"cmd":"ACC_UPDATE","stationid":"00","timestamp":)" +
                              std::to_string(acc_stamp) +
                              R"(,"AccountID":"00000001","SerialNo":"10000001","LastUpdateTimestamp":)" +
                              StampText(acc, "LastUpdateTimestamp", acc_stamp) + R"(,"Rver":")" + rver1 + R"("})");
  const JsonDocument del = FrameJson(published[2]);
  EXPECT_EQ(published[2], R"(00 {"cmd":"ACC_DEL","stationid":"00","timestamp":)" +
                              std::to_string(Int64Of(del, "timestamp")) +
                              R"(,"AccountID":"00000003","SerialNo":"10000003"})");
  // The new row version travels in the "Acc" section with the balance
  // (issue 26: stations record it from there, not from the trailer).
  const JsonDocument purse = FrameJson(published[1]);
  const int64_t purse_stamp = Int64Of(purse, "timestamp");
  EXPECT_EQ(published[1], R"(00 {"Acc":{"Rver":")" + rver2 + R"(","LastUpdateTimestamp":)" +
                              StampText(purse, "LastUpdateTimestamp", purse_stamp) +
                              R"(,"AccountID":"00000002"},)"
                              R"("Purse01":{"Balance":12.5,"TransNo":9,"PurseCode":"1","PurseID":"0000000201"})"
                              R"(,"cmd":"ACC_UPDATE","stationid":"00","timestamp":)" +
                              std::to_string(purse_stamp) +
                              R"(,"AccountID":"00000002","SerialNo":"10000002","LastUpdateTimestamp":)" +
                              StampText(purse, "LastUpdateTimestamp", purse_stamp) + R"(,"Rver":")" + rver2 + R"("})");

  // The staged record went through both stages and is booked.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return db_->Count("SELECT count(*) FROM T_C_ConsRecord WHERE ffRecKey = 'E2E-1'") == 1; }, 30000ms));
  EXPECT_EQ(db_->Count("SELECT count(*) FROM T_C_middle_Step1"), 0);
  EXPECT_EQ(db_->Count("SELECT count(*) FROM T_C_middle_Step2"), 0);

  // A refresh waits for the account table; the stop request arrives then.
  lock = LockAccounts(60);
  ASSERT_TRUE(testing::WaitUntil([&] { return WaitingStatements() > 0; }, 20000ms)) << "no refresh started";
  const size_t lines_before_stop = Texts().size();
  const auto asked = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(5000ms), 0) << "the service did not end within 5 s of SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5000ms);

  const auto lines = Lines();
  const auto texts = Texts();
  ASSERT_GT(texts.size(), lines_before_stop);
  const auto stop =
      std::find(texts.begin() + static_cast<std::ptrdiff_t>(lines_before_stop) - 1, texts.end(), "ServiceStop");
  ASSERT_NE(stop, texts.end());
  std::vector<std::string> after(stop, texts.end());
  // The refresh that waited never finished (the one that published above
  // ended before a statement could wait on the lock).
  EXPECT_EQ(std::count(texts.begin() + static_cast<std::ptrdiff_t>(lines_before_stop), texts.end(),
                       "DoUpdateCache 更新缓存...Finish"),
            0);
  // The refresh's statement is cancelled after the grace period of the stop;
  // the refresh ends without a word and the cache goes with it.
  EXPECT_EQ(after, (std::vector<std::string>{"ServiceStop", "停止服务 - 数据库操作未及时结束, 取消正在执行的语句",
                                             "ServiceDestroy"}));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[EMG]"), std::string::npos) << line;
  }
  EXPECT_EQ(service->Stderr(), "");
}

// The purse code table is locked while the service starts, so the start-up
// sequence itself waits on the database when the stop request comes: the
// stop ends as promptly as a stop of the running service, with the same
// lines, its statement cancelled after the grace period.
TEST_F(ServiceEndToEnd, StopDuringTheStartUpThatWaitsOnTheDatabase) {
  std::unique_ptr<testing::ChildProcess> service;
  {
    testing::HeldLock lock(db_->Name(), "T_B_PurseCode");
    ASSERT_TRUE(lock.Held()) << lock.Stderr();
    service = Start();
    ASSERT_TRUE(service->Started());
    ASSERT_TRUE(testing::WaitUntil([&] { return lock.Waiting() > 0; }, 20000ms)) << "the start-up never queried";
    ASSERT_TRUE(WaitForLine("ServiceExecute"));
    const auto asked = std::chrono::steady_clock::now();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(5000ms), 0) << "the service did not end within 5 s of SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5000ms);
  }
  const auto texts = Texts();
  const auto stop = std::find(texts.begin(), texts.end(), "ServiceStop");
  ASSERT_NE(stop, texts.end());
  EXPECT_EQ(std::vector<std::string>(stop, texts.end()),
            (std::vector<std::string>{"ServiceStop", "停止服务 - 数据库操作未及时结束, 取消正在执行的语句",
                                      "ServiceDestroy"}));
  EXPECT_EQ(Count("GAppFactory.Factory"), 0);
  for (const auto& line : Lines()) {
    EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[EMG]"), std::string::npos) << line;
  }
  EXPECT_EQ(service->Stderr(), "");
}

// The stations stamp their messages from their own wall clock, which here
// reads China Standard Time. The service reads the same clock only in the
// stations' zone: one left in UTC finds every such message eight hours old
// and drops it. The installed unit therefore sets no zone of its own.
// Resident memory of a process in KiB (VmRSS), -1 when unreadable.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST_F(ServiceEndToEnd, OversizedSubscriptionIsDroppedWithoutGrowingTheService) {
  auto service = Start();
  ASSERT_TRUE(Live()) << service->Stderr();
  testing::StationSocket sub(ZMQ_SUB, pub_port_);
  testing::StationSocket push(ZMQ_PUSH, pull_port_);
  ASSERT_FALSE(HeartbeatRoundTrip(push, sub, "05").empty());
  const long before = ResidentKiB(service->Pid());
  {
    // Held by the service, 32 topics of 64 KiB would cost it some 64 MiB
    // for as long as their subscriber stayed connected.
    std::vector<std::string> topics;
    for (int i = 0; i < 32; ++i) topics.push_back(StrFmt("%02d", i) + std::string(64 * 1024, 'x'));
    testing::MonitoredSubscriber hostile(pub_port_, topics);
    EXPECT_EQ(hostile.NextEvent(), ZMQ_EVENT_CONNECTED);
    EXPECT_EQ(hostile.NextEvent(), ZMQ_EVENT_DISCONNECTED);
    // Publishing makes the endpoint take in what its subscribers sent.
    EXPECT_FALSE(HeartbeatRoundTrip(push, sub, "06").empty());
    const long after = ResidentKiB(service->Pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(5000ms), 0);
}

TEST_F(ServiceEndToEnd, StationOnChinaStandardTimeIsHeardOnlyInThatZone) {
  struct Case {
    const char* tz;
    bool echoed;
  } cases[] = {{"Asia/Shanghai", true}, {"UTC", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    fs::remove_all(dir_ / "bin/log");
    auto service = Start(c.tz);
    ASSERT_TRUE(Live()) << service->Stderr();
    testing::StationSocket sub(ZMQ_SUB, pub_port_);
    testing::StationSocket push(ZMQ_PUSH, pull_port_);
    const std::string echo = HeartbeatRoundTrip(push, sub, "05", StationClockMs, c.echoed ? 25 : 5);
    EXPECT_EQ(!echo.empty(), c.echoed) << echo;
    if (!c.echoed) {
      EXPECT_TRUE(testing::WaitUntil([&] { return Count("[ZeroMQ消息过期] 丢弃 - ", "ZMQ") > 0; }));
    } else {
      EXPECT_EQ(Count("[ZeroMQ消息过期] 丢弃 - ", "ZMQ"), 0);
    }
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(5000ms), 0);
  }
}

}  // namespace
}  // namespace kirv
