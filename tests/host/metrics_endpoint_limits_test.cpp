// The monitoring endpoint against clients that do not play fair, over real
// sockets: another method with a huge body, too many header lines, a head
// that trickles or never comes, and more connections than it serves. A real
// HTTP client checks that /health stays answered meanwhile.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/figures.h"
#include "common/log.h"
#include "host/metrics_endpoint.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::RawTcpPeers;
using testing::WaitUntil;

class MetricsEndpointLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(endpoint_.Start()); }

  httplib::Result GetHealth(time_t timeout_s = 2) {
    httplib::Client cli("127.0.0.1", endpoint_.BoundPort());
    cli.set_connection_timeout(timeout_s, 0);
    cli.set_read_timeout(timeout_s, 0);
    return cli.Get("/health");
  }
  // Pumps `peers` until connection `id` has an answer holding `text` or is
  // closed, at most `limit`.
  static bool AnswerOrClose(RawTcpPeers& peers, const std::string& id, const std::string& text,
                            std::chrono::milliseconds limit = 10s) {
    return WaitUntil(
        [&] {
          peers.Pump(20ms);
          return peers.Received(id).find(text) != std::string::npos || peers.IsClosed(id);
        },
        limit);
  }
  // Opens connection `id` and waits until it is connected.
  void Open(RawTcpPeers& peers, const std::string& id) {
    peers.Connect(static_cast<uint16_t>(endpoint_.BoundPort()), id);
    const size_t opened = peers.Opened() + 1;
    ASSERT_TRUE(WaitUntil([&] {
      peers.Pump(10ms);
      return peers.Opened() >= opened;
    }));
  }

  TMetricsEndpoint endpoint_{"127.0.0.1", 0};
};

// A POST announcing 400 MiB is answered 405 at once: its body is never
// waited for, let alone read.
TEST_F(MetricsEndpointLimits, OtherMethodsAreRefusedWithoutReadingTheirBody) {
  RawTcpPeers peers;
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const std::string id = method;
    Open(peers, id);
    peers.Send(id, std::string(method) + " /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\nabc");
    ASSERT_TRUE(AnswerOrClose(peers, id, "\r\n\r\n", 3s)) << method;
    EXPECT_EQ(peers.Received(id).rfind("HTTP/1.1 405", 0), 0u) << method << ": " << peers.Received(id);
    EXPECT_NE(peers.Received(id).find("Allow: GET"), std::string::npos) << method;
  }
}

TEST_F(MetricsEndpointLimits, HeadsBeyondTheirLimitsAreRefused) {
  RawTcpPeers peers;
  // More header lines than allowed, the whole head within its bytes.
  std::string many = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 0; i <= TMetricsEndpoint::kMaxHeaderLines; ++i) many += "X-" + std::to_string(i) + ": y\r\n";
  Open(peers, "many");
  peers.Send("many", many + "\r\n");
  ASSERT_TRUE(AnswerOrClose(peers, "many", "\r\n\r\n"));
  EXPECT_EQ(peers.Received("many").rfind("HTTP/1.1 431", 0), 0u) << peers.Received("many");

  // A head longer than its bytes: the connection ends, nothing is served.
  std::string long_head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  while (long_head.size() <= TMetricsEndpoint::kMaxRequestBytes)
    long_head += "X-Pad: " + std::string(4000, 'p') + "\r\n";
  Open(peers, "long");
  peers.Send("long", long_head);
  ASSERT_TRUE(AnswerOrClose(peers, "long", "\r\n\r\n"));
  EXPECT_EQ(peers.Received("long").find("200 OK"), std::string::npos);
}

// A client that sends a head line now and then, never finishing its
// request, is cut off at the request deadline; meanwhile /health is
// answered to another client at once.
TEST_F(MetricsEndpointLimits, TricklingClientDelaysNoOneAndEndsAtTheDeadline) {
  RawTcpPeers peers;
  Open(peers, "slow");
  peers.Send("slow", "GET /health HTTP/1.1\r\n");
  std::this_thread::sleep_for(300ms);  // the endpoint has taken the connection
  const auto start = std::chrono::steady_clock::now();
  auto health = GetHealth(1);
  ASSERT_TRUE(health) << "the slow client held up /health";
  EXPECT_EQ(health->status, 503);
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    peers.Send("slow", "X-Trickle: " + std::to_string(i) + "\r\n");  // well within the idle time-out
    peers.Pump(500ms);
    closed = peers.IsClosed("slow");
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, TMetricsEndpoint::kRequestDeadline + 5s);
}

// Past the most connections of one address, or of all, a new one is closed
// at once, counted, and one line says so; another address still gets its
// answer while one holds its most; when the silent ones are let go the
// endpoint serves again.
TEST_F(MetricsEndpointLimits, ConnectionsBeyondTheMostAreRefusedAndCounted) {
  testing::TempFolder folder;
  THSLog::Options options;
  options.folder = folder.Path() + "log/";
  auto sys = std::make_unique<THSLog>("SYS", false, true, options);
  testing::ScopedGlobal sys_installed(GSysLog, sys.get());
  const auto port = static_cast<uint16_t>(endpoint_.BoundPort());

  RawTcpPeers silent;
  size_t opened = 0;
  auto hold = [&](const std::string& source, size_t n) {
    for (size_t i = 0; i < n; ++i) silent.Connect(port, source + "/" + std::to_string(i), source);
    opened += n;
    ASSERT_TRUE(WaitUntil([&] {
      silent.Pump(10ms);
      return silent.Opened() == opened;
    }));
  };
  // One address holds its most: its next request is refused, another's is
  // answered. (Accepted in the order they came: each silent one holds a
  // worker before a later connection is taken.)
  hold("127.0.0.1", TMetricsEndpoint::kMaxConnectionsPerAddress);
  const int64_t refused_before = FigureValue(TFigure::MetricsConnectionsRefused);
  EXPECT_FALSE(GetHealth());
  RawTcpPeers other;
  auto ask_from = [&](const std::string& source) {
    other.Connect(port, source, source);
    other.Pump(50ms);
    other.Send(source, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(AnswerOrClose(other, source, "\r\n\r\n")) << source;
    return other.Received(source);
  };
  EXPECT_EQ(ask_from("127.0.0.2").rfind("HTTP/1.1 503", 0), 0u);
  // Once those have ended, every worker held from several addresses:
  // anyone is refused.
  ASSERT_TRUE(WaitUntil([&] {
    silent.Pump(20ms);
    return silent.Closed() == opened;
  }));
  const size_t before_all = opened;
  hold("127.0.0.3", TMetricsEndpoint::kMaxConnectionsPerAddress);
  hold("127.0.0.4", TMetricsEndpoint::kMaxConnections - TMetricsEndpoint::kMaxConnectionsPerAddress);
  ASSERT_EQ(opened - before_all, TMetricsEndpoint::kMaxConnections);
  EXPECT_EQ(ask_from("127.0.0.6"), "");
  EXPECT_TRUE(other.IsClosed("127.0.0.6"));
  EXPECT_EQ(FigureValue(TFigure::MetricsConnectionsRefused) - refused_before, 2);
  sys->Flush();
  int lines = 0;
  for (const auto& line : testing::ReadLogLines(sys->CurrentFileName()))
    if (line.find("连接已满") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
  // The silent ones end at the idle time-out; then the endpoint answers.
  ASSERT_TRUE(WaitUntil([&] {
    silent.Pump(20ms);
    return silent.Closed() == opened;
  }));
  auto health = GetHealth();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
}

}  // namespace
}  // namespace kirv
