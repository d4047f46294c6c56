// What one peer on the station ports can hold, on real sockets over
// 127.0.0.1: the queue of each peer, the endpoint's most connections (and
// the listed stations that pass it), connections that never greet, the
// refusal lines, and the port a configured 0 binds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/figures.h"
#include "common/log.h"
#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "messaging/zmq_endpoints.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::RawTcpPeers;
using testing::StationSocket;
using testing::WaitUntil;

// Receives on the PULL endpoint until a frame arrives or `tries` seconds pass.
std::string ReceiveWithin(TPullServer& pull, int tries = 3) {
  std::string msg;
  for (int i = 0; i < tries && msg.empty(); ++i) pull.ReceiveString(msg);
  return msg;
}

// Lines of `log` holding `text`.
int CountLines(THSLog& log, const std::string& text) {
  log.Flush();
  int n = 0;
  for (const auto& line : testing::ReadLogLines(log.CurrentFileName()))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

TEST(PeerQueue, HoldsAboutSixteenMebibytesOfTheLargestFrames) {
  struct Case {
    int64_t largest_frame;
    int frames;
  };
  const Case cases[] = {{64 * 1024, 256}, {64 * 1024 + 256, 255}, {16, 1000}, {1024 * 1024, 16}, {64 << 20, 16}};
  for (const Case& c : cases) EXPECT_EQ(PeerQueueFrames(c.largest_frame), c.frames) << c.largest_frame;
  EXPECT_EQ(TPullServer::kDefaultMaxMsgSize, 64 * 1024);
}

// A subscriber that never reads: the publisher's queue for it stops at its
// high-water mark, so frames past it are dropped rather than held.
TEST(PeerQueue, StuckSubscriberStopsTakingFramesAtItsMark) {
  constexpr int64_t kFrame = 64 * 1024;
  TPubServer pub(TPubServer::kDefaultMaxSubscribeSize, kFrame);
  pub.SetPort(FreePort());
  ASSERT_TRUE(pub.Start());
  // The subscriber's own side holds almost nothing: what it is kept from
  // is what the service queues for it.
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  int small = 1;
  int rcvbuf = 64 * 1024;
  int linger = 0;
  int timeout = 500;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &small, sizeof small);
  zmq_setsockopt(sub, ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
  zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  zmq_connect(sub, ("tcp://127.0.0.1:" + std::to_string(pub.Port())).c_str());
  ASSERT_TRUE(WaitUntil([&] { return pub.OpenConnections() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);  // the subscription reaches the publisher
  // Six times what the queue holds, sent while the subscriber reads
  // nothing; then it reads what was kept.
  const std::string frame(kFrame, 'x');
  const int mark = PeerQueueFrames(kFrame);
  const int sent = 6 * mark;
  for (int i = 0; i < sent; ++i) pub.SendString(frame);
  std::this_thread::sleep_for(500ms);
  int kept = 0;
  for (char byte = 0; zmq_recv(sub, &byte, 1, 0) >= 0;) ++kept;
  zmq_close(sub);
  zmq_ctx_term(ctx);
  EXPECT_GT(kept, 0);
  // The mark, plus what the sockets' buffers on either side held; libzmq's
  // default mark (1000) would keep more than three times the mark.
  EXPECT_LT(kept, 3 * mark) << "kept " << kept << " of " << sent;
}

TEST(EndpointConnections, BeyondTheMostNewPeersAreRefusedCountedAndLoggedOnce) {
  testing::TempFolder folder;
  THSLog::Options options;
  options.folder = folder.Path() + "log/";
  auto zmq_log = std::make_unique<THSLog>("ZMQ", false, true, options);
  testing::ScopedGlobal zmq_log_installed(GZmqLog, zmq_log.get());

  TPullServer pull;
  pull.SetPort(FreePort());
  pull.SetMaxConnections(3);
  ASSERT_TRUE(pull.Start());
  std::vector<std::unique_ptr<StationSocket>> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(std::make_unique<StationSocket>(ZMQ_PUSH, pull.Port()));
    admitted.back()->Send("in " + std::to_string(i));
    EXPECT_EQ(ReceiveWithin(pull), "in " + std::to_string(i));
  }
  const int64_t refused_before = FigureValue(TFigure::StationConnectionsRefused);
  {
    StationSocket late1(ZMQ_PUSH, pull.Port());
    StationSocket late2(ZMQ_PUSH, pull.Port());
    late1.Send("late");
    late2.Send("late");
    EXPECT_EQ(ReceiveWithin(pull, 2), "");
  }
  EXPECT_GE(FigureValue(TFigure::StationConnectionsRefused) - refused_before, 2);
  // Refused peers retry every few hundred milliseconds: one line a minute.
  EXPECT_EQ(CountLines(*zmq_log, StrFmt("ZMQ Connections Full (3) : 127.0.0.1 -> %d", pull.Port())), 1);

  // Those that leave give their place back.
  admitted.clear();
  ASSERT_TRUE(WaitUntil([&] { return pull.OpenConnections() == 0; }, 10s)) << pull.OpenConnections();
  StationSocket again(ZMQ_PUSH, pull.Port());
  again.Send("again");
  EXPECT_EQ(ReceiveWithin(pull), "again");
}

// With AllowFrom set, connections that never greet fill the count, yet a
// listed station still gets in: the most is kept for listed peers.
TEST(EndpointConnections, ListedStationPassesConnectionsThatNeverGreet) {
  TPullServer pull;
  pull.SetPort(FreePort());
  pull.SetMaxConnections(2);
  pull.SetAllowFrom(TPeerAllowList::Parse("127.0.0.1"));
  ASSERT_TRUE(pull.Start());
  RawTcpPeers raw;
  for (int i = 0; i < 6; ++i) raw.Connect(pull.Port(), "r" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return pull.OpenConnections() == 6; }, 10s)) << pull.OpenConnections();
  StationSocket station(ZMQ_PUSH, pull.Port());
  station.Send("listed");
  EXPECT_EQ(ReceiveWithin(pull), "listed");
}

// A connection that never sends the greeting is closed after the short
// handshake interval instead of libzmq's 30 s.
TEST(EndpointConnections, SilentConnectionIsClosedAfterTheHandshakeInterval) {
  TPubServer pub;
  pub.SetPort(FreePort());
  ASSERT_TRUE(pub.Start());
  RawTcpPeers raw;
  raw.Connect(pub.Port(), "silent");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        raw.Pump(50ms);
        return raw.IsClosed("silent");
      },
      20s));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_LT(held, 15s);
  EXPECT_GE(held, std::chrono::milliseconds(TZmqEndpoint::kHandshakeIntervalMs / 2));
}

// Refused addresses: one line a minute per endpoint, however many
// addresses, and the line that follows counts those left out.
TEST(EndpointConnections, RefusedAddressesShareOneLinePerEndpoint) {
  testing::TempFolder folder;
  THSLog::Options options;
  options.folder = folder.Path() + "log/";
  auto zmq_log = std::make_unique<THSLog>("ZMQ", false, true, options);
  testing::ScopedGlobal zmq_log_installed(GZmqLog, zmq_log.get());
  TPullServer pull;
  pull.SetPort(FreePort());
  pull.SetAllowFrom(TPeerAllowList::Parse("10.20.30.40"));
  ASSERT_TRUE(pull.Start());
  const int64_t refused_before = FigureValue(TFigure::DroppedRefusedPeer);
  for (int i = 2; i < 12; ++i) {
    // Each from a loopback address of its own.
    StationSocket push(ZMQ_PUSH, StrFmt("tcp://127.0.0.%d:0;127.0.0.1:%d", i, pull.Port()));
    push.Send("x");
    EXPECT_TRUE(WaitUntil([&] { return FigureValue(TFigure::DroppedRefusedPeer) - refused_before >= i - 1; }, 10s));
  }
  EXPECT_EQ(CountLines(*zmq_log, "ZMQ Peer Refused"), 1);
}

TEST(Endpoints, PortZeroBindsAPortThatPortReports) {
  TPullServer pull;
  pull.SetPort(0);
  ASSERT_TRUE(pull.Start());
  ASSERT_NE(pull.Port(), 0);
  StationSocket push(ZMQ_PUSH, pull.Port());
  push.Send("here");
  EXPECT_EQ(ReceiveWithin(pull), "here");
  EXPECT_TRUE(pull.Stop());
}

}  // namespace
}  // namespace kirv
