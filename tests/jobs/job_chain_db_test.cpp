// The start-up job chain against the development database, driven through
// the real composition root (process objects, factory, InitThread) with the
// job pool's delays scaled down a hundredfold: 3 s become 30 ms, 30 s 300 ms
// and the minute refresh 600 ms.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/job_pool.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "host/app_factory.h"
#include "host/process_units.h"
#include "messaging/messaging_globals.h"
#include "tests/support/zmq_station.h"
#include "tests/support/devdb.h"
#include "tests/support/log_lines.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::DevDb;
using testing::FreePort;
using testing::StationSocket;
using Clock = std::chrono::steady_clock;

constexpr double kDelayScale = 0.01;

class JobChainTest : public ::testing::Test {
 protected:
  void Start(const TDBConfig& db, uint16_t pull_port, uint16_t pub_port) {
    pull_port_ = pull_port;
    pub_port_ = pub_port;
    app_path_ = std::make_unique<testing::ScopedDevDbAppPath>(
        DevDb::Db1Section(db) +
        StrFmt("[ZEROMQ]\nPortPull=%d\nPortPub=%d\n[OTHER]\niLogLevel=6\n", pull_port, pub_port));
    units_ = std::make_unique<ProcessUnits>();
    std::string error;
    ASSERT_TRUE(units_->Init(error)) << error;
    GWorkers->SetDelayScale(kDelayScale);
    started_ = Clock::now();
    factory_ = std::make_unique<TAppFactory>();
    ASSERT_TRUE(factory_->Factory(error)) << error;
  }

  void TearDown() override {
    factory_.reset();
    units_.reset();
    app_path_.reset();
  }

  std::vector<std::string> Texts() {
    GSysLog->Flush();
    return testing::ReadRunLogTexts(GSysLog->CurrentFileName());
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& t : Texts()) n += t == text ? 1 : 0;
    return n;
  }
  bool WaitFor(const std::string& text, int times = 1, std::chrono::seconds timeout = 60s) {
    const auto end = Clock::now() + timeout;
    while (Count(text) < times) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The first frame the subscriber receives within `tries` × 200 ms.
  static std::string ReceiveWithin(StationSocket& sub, int tries = 25) {
    std::string frame;
    for (int i = 0; i < tries && frame.empty(); ++i) frame = sub.Receive();
    return frame;
  }

  uint16_t pull_port_ = 0;
  uint16_t pub_port_ = 0;
  Clock::time_point started_;
  std::unique_ptr<testing::ScopedDevDbAppPath> app_path_;
  std::unique_ptr<ProcessUnits> units_;
  std::unique_ptr<TAppFactory> factory_;
};

TEST_F(JobChainTest, DatabaseDownAtStartThenBack) {
  const std::string name = "relay_chain_back";
  DevDb::DropDatabase(name);
  Start(DevDb::Config(name), FreePort(), FreePort());
  // A station already connected: it reconnects by itself once the endpoint
  // is bound, so it hears the reload notice.
  StationSocket sub(ZMQ_SUB, pub_port_);

  ASSERT_TRUE(WaitFor("DoLoadCacheFromDB - Fail", 3));
  // First attempt after 30 ms, then one every 300 ms.
  EXPECT_GE(Clock::now() - started_, 600ms);
  EXPECT_EQ(Count("投递 加载缓存线程 DoLoadCacheFromDB - OK"), 1);
  EXPECT_FALSE(GPubServer->Active());
  EXPECT_FALSE(GPullServer->Active());
  EXPECT_LE(GWorkers->PendingCount(), 1u);  // only the next attempt waits
  EXPECT_EQ(Count("DoUpdateCache 更新缓存...Finish"), 0);
  for (const auto& t : Texts()) EXPECT_EQ(t.find("通知工作站更新缓存"), std::string::npos) << t;

  DevDb::CloneDatabase(name);
  ASSERT_TRUE(WaitFor("DoLoadCacheFromDB - OK"));
  EXPECT_TRUE(GPubServer->Active());
  EXPECT_TRUE(GPullServer->Active());
  EXPECT_EQ(Count(StrFmt("ZeroMQ-GPubServer Port:%d 启动 - OK", pub_port_)), 1);
  EXPECT_EQ(Count(StrFmt("ZeroMQ-GPullServer Port:%d 启动 - OK", pull_port_)), 1);
  EXPECT_EQ(Count("[通讯线程(ActiveZeroMQThread)] 激活 - OK"), 1);
  EXPECT_EQ(Count("DoLoadCacheFromDB - OK"), 1);

  const std::string notice = ReceiveWithin(sub);
  EXPECT_EQ(notice.rfind(R"(00 {"cmd":"CACHE_RELOAD","stationid":"00","timestamp":)", 0), 0u) << notice;
  EXPECT_TRUE(WaitFor("通知工作站更新缓存(DoNoticeStationReLoadCache) - OK"));

  // The relay is on: a heartbeat comes back to its sender.
  StationSocket push(ZMQ_PUSH, pull_port_);
  const std::string heartbeat =
      StrFmt(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":%lld})", static_cast<long long>(GetTimestampMs()));
  push.Send(heartbeat);
  EXPECT_EQ(ReceiveWithin(sub).substr(0, 3), "07 ");

  // The refresh repeats, one run after the other.
  EXPECT_TRUE(WaitFor("DoUpdateCache 更新缓存...Finish", 2));
  EXPECT_EQ(Count("DoLoadCacheFromDB - OK"), 1);

  factory_.reset();
  DevDb::DropDatabase(name);
}

TEST_F(JobChainTest, PublishPortTakenLeavesRelayOffButRefreshRuns) {
  const uint16_t pub_port = FreePort();
  // Something else listens on the publish port.
  const int squatter = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(pub_port);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(squatter, 1), 0);

  Start(DevDb::Config(), FreePort(), pub_port);
  ASSERT_TRUE(WaitFor("DoLoadCacheFromDB - OK"));
  ASSERT_TRUE(WaitFor("[通讯线程(ActiveZeroMQThread)] 激活 - Fail"));
  EXPECT_EQ(Count(StrFmt("ZeroMQ-GPubServer Port:%d 启动 - Err", pub_port)), 1);
  EXPECT_EQ(Count(StrFmt("ZeroMQ-GPullServer Port:%d 启动 - OK", pull_port_)), 1);
  EXPECT_FALSE(GPubServer->Active());
  EXPECT_EQ(Count("[通讯线程(ActiveZeroMQThread)] 激活 - OK"), 0);
  // The cache work goes on without station messaging.
  EXPECT_TRUE(WaitFor("DoUpdateCache 更新缓存...Finish", 2));
  close(squatter);
}

}  // namespace
}  // namespace kirv
