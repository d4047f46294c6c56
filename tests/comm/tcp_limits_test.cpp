// The terminal link's limits over real sockets on 127.0.0.1: the connection
// cap, its refusal lines at most once a minute of the service clock, and the
// idle time-out.
#include "comm/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/date_time.h"
#include "common/text.h"
#include "tests/comm/log_capture.h"
#include "tests/comm/raw_client.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing_logs::LogCapture;
using testing_sockets::RawClient;

using kirv::testing::WaitUntil;

class TerminalLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetBindAddress("127.0.0.1");
    server.SetEvents([this](const TTcpClientContext*, const uint8_t*, size_t len, int) { received += len; },
                     [this](uint64_t, const std::string&, uint16_t, bool&) { ++accepted; },
                     [this](const TTcpClientContext*) { ++closed; });
  }
  void TearDown() override {
    server.Close();
    ServiceClock::Reset();
  }
  std::unique_ptr<RawClient> Connect() {
    auto client = std::make_unique<RawClient>(server.BoundPort(), 5s);
    EXPECT_TRUE(client->Connected());
    return client;
  }
  // True when the server closed the client's connection.
  static bool ClosedByServer(RawClient& client) {
    bool closed = false;
    client.ReadAll(&closed);
    return closed;
  }

  LogCapture sys{GSysLog, "SYS.log"};
  LogCapture dbg{GDbgLog};
  TTcpServer server{2};
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::atomic<size_t> received{0};
};

TEST_F(TerminalLimits, ConnectionsBeyondTheCapAreClosedAndLoggedOnceAMinute) {
  const SysTime t0 = FromLocalTime({2026, 3, 15, 8, 0, 0, 0});
  ServiceClock::SetFixed(t0);
  server.SetLimits(3, 0ms);
  ASSERT_TRUE(server.Open());
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect());
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 3; }));

  // Five more within the same minute: each closed at once, one line.
  for (int i = 0; i < 5; ++i) {
    auto extra = Connect();
    EXPECT_TRUE(ClosedByServer(*extra)) << i;
  }
  const std::string line = "TCP连接数已达上限[3],拒绝连接 127.0.0.1:";
  EXPECT_EQ(sys.Count(line), 1u);
  EXPECT_EQ(sys.Count("(一分钟内共拒绝1个)"), 1u);
  EXPECT_EQ(accepted.load(), 3);  // the refused ones never reached the events
  EXPECT_EQ(server.ClientCount(), 3u);

  // A minute later the next refusal is logged with the ones held back.
  ServiceClock::SetFixed(t0 + 61s);
  auto late = Connect();
  EXPECT_TRUE(ClosedByServer(*late));
  EXPECT_EQ(sys.Count(line), 2u);
  EXPECT_EQ(sys.Count("(一分钟内共拒绝5个)"), 1u);

  // A place freed is taken again, and the held connections still carry data.
  held.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 2; }));
  auto again = Connect();
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 3; }));
  ASSERT_TRUE(again->Send("abc"));
  ASSERT_TRUE(held[0]->Send("de"));
  EXPECT_TRUE(WaitUntil([&] { return received.load() == 5; }));
}

TEST_F(TerminalLimits, SilentConnectionIsClosedAfterTheIdleTimeout) {
  server.SetLimits(10, 300ms);
  ASSERT_TRUE(server.Open());
  auto silent = Connect();
  auto talker = Connect();
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 2; }));
  // The talker sends every 100 ms: each delivery starts its idle time anew.
  std::atomic<bool> talking{true};
  std::thread talk([&] {
    while (talking.load() && talker->Send("x")) std::this_thread::sleep_for(100ms);
  });
  EXPECT_TRUE(ClosedByServer(*silent));
  EXPECT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  EXPECT_EQ(server.ClientCount(), 1u);  // the talker is still connected
  EXPECT_EQ(dbg.Count("空闲超时,断开"), 1u);
  talking = false;
  talk.join();
  // Once it falls silent, it goes the same way.
  EXPECT_TRUE(ClosedByServer(*talker));
  EXPECT_TRUE(WaitUntil([&] { return closed.load() == 2 && server.ClientCount() == 0; }));
}

}  // namespace
}  // namespace kirv
