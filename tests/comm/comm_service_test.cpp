// The communication service host over real sockets on 127.0.0.1: port
// opening and its log lines, the dispatcher's routing, and the TCP side
// wired to the terminal link.
#include "comm/comm_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "comm/memory_rings.h"
#include "comm/socket_event.h"
#include "common/text.h"
#include "tests/support/app_run_stub.h"
#include "tests/comm/frames.h"
#include "tests/comm/log_capture.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using testing_logs::LogCapture;

using kirv::testing::WaitUntil;

// A handler that answers with its own name.
THttpRequest Answer(const std::string& text, std::atomic<int>* calls = nullptr) {
  // The counter is captured as a raw pointer, so the atomic a test passes in must outlive the
  // running service. It is atomic because the handler runs on the server's threads while the test
  // thread reads it.
  return [text, calls](const httplib::Request&, httplib::Response& res) {
    if (calls != nullptr) ++*calls;
    res.set_content(text, "text/plain");
    return true;
  };
}

// Each test gets its own service with both ports given as 0, so the system picks free ports and
// runs do not collide. SetUp does not call Start: a test registers its handlers first and then
// starts the service itself.
class CommServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.SetBindAddress("127.0.0.1");
    service.SetGatewayPath("/gateway.do");
  }
  // Runs even when an ASSERT leaves a test body early. Tests that stop the service themselves
  // reach Stop a second time here.
  void TearDown() override { service.Stop(); }
  // The port is read anew on each call, since a restart may bind another one. The result is false
  // when no response came at all, so callers assert it before looking inside.
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", service.HttpBoundPort());
    return cli.Get(path.c_str());
  }

  // Members are destroyed in reverse order, so the service goes first, while both log captures
  // still exist.
  LogCapture sys{GSysLog, "SYS.log"};
  LogCapture dbg{GDbgLog};
  // The gateway serves while the service runs; it outlives the server's threads.
  testing::ScopedAppRun app_run;
  TCommService service{0, 0};
};

TEST_F(CommServiceTest, StartOpensBothPortsAndLogsThem) {
  EXPECT_FALSE(service.Active());
  service.Start();
  EXPECT_TRUE(service.Active());
  ASSERT_TRUE(service.HttpActive());
  ASSERT_TRUE(service.TcpActive());
  // The service was given port 0, so the log line has to carry the port really bound, not the
  // configured one.
  EXPECT_EQ(sys.Count(StrFmt("Http端口[%d]开启成功", service.HttpBoundPort())), 1u);
  EXPECT_EQ(sys.Count(StrFmt("TCP端口[%d]开启成功", service.TcpBoundPort())), 1u);

  service.Stop();
  EXPECT_FALSE(service.Active());
  EXPECT_FALSE(service.HttpActive());
  EXPECT_FALSE(service.TcpActive());

  // Registered between Stop and the second Start: the reply shows that a restarted service serves
  // it.
  service.RegHttpProc("ping", Answer("pong"));
  service.Start();  // and again
  auto res = Get("/gateway.do?method=ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

TEST_F(CommServiceTest, APortInUseFailsAloneAndTheServiceIsStillActive) {
  asio::io_context io;
  // Listening on port 0 takes a free port and keeps it busy until the end of the test, so the HTTP
  // side has a port that is sure to be in use.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  TCommService busy(port, 0);
  busy.SetBindAddress("127.0.0.1");
  busy.Start();
  EXPECT_TRUE(busy.Active());
  EXPECT_FALSE(busy.HttpActive());
  EXPECT_TRUE(busy.TcpActive());
  EXPECT_EQ(sys.Count(StrFmt("Http端口[%d]开启失败", port)), 1u);
  // The single success line belongs to the TCP side. The fixture's own service is not started
  // here, so it adds none.
  EXPECT_EQ(sys.Count("开启成功"), 1u);
  busy.Stop();
}

TEST_F(CommServiceTest, DispatcherRoutes) {
  std::atomic<int> token_calls{0};
  service.RegHttpProc("AuthToken", Answer("token", &token_calls));
  // A request without a method must not fall through to this handler: the bare "/gateway.do" row
  // expects 404.
  service.RegHttpProc("", Answer("empty name"));
  service.RegHttpProc("nothing", nullptr);
  service.Start();

  // The rows fix the routing rules: the method's case is ignored, the first of repeated methods
  // counts, and the path must match exactly. The "X" row would pass if the dot were taken as a
  // pattern.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/gateway.do?method=AuthToken", 200, "token"},
      {"/gateway.do?method=authtoken", 200, "token"},
      {"/gateway.do?method=AUTHTOKEN&method=other", 200, "token"},
      {"/gateway.do?method=unknown", 404, ""},
      {"/gateway.do?method=nothing", 404, ""},
      {"/gateway.do", 404, ""},
      {"/gateway.do/?method=AuthToken", 404, ""},
      {"/other?method=AuthToken", 404, ""},
      {"/?method=AuthToken", 404, ""},
      {"/gateway.dox?method=AuthToken", 404, ""},
      {"/gatewayXdo?method=AuthToken", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  // One call for each of the three rows with status 200. It is read before the two posts below,
  // which reach the same handler.
  EXPECT_EQ(token_calls.load(), 3);

  // Form fields carry the method as well as the query does.
  httplib::Client cli("127.0.0.1", service.HttpBoundPort());
  auto form = cli.Post("/gateway.do", httplib::Params{{"method", "AuthToken"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, "token");
  // The empty file name and content type make this a plain form field rather than an upload.
  auto multipart = cli.Post("/gateway.do", httplib::MultipartFormDataItems{{"method", "authToken", "", ""}});
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->body, "token");
}

TEST_F(CommServiceTest, ValidationRunsFirstAndCanStopTheRequest) {
  std::atomic<int> method_calls{0};
  // The handler named "validation" runs before the one the request asks for. Returning true lets
  // the request go on; returning false ends it with the response as set so far.
  service.RegHttpProc("validation", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("ok") == "1") return true;
    res.set_content("refused", "text/plain");
    return false;
  });
  service.RegHttpProc("m", Answer("done", &method_calls));
  service.Start();
  auto refused = Get("/gateway.do?method=m");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "refused");
  auto passed = Get("/gateway.do?method=m&ok=1");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->body, "done");
  // Two requests named "m", but the refused one never reached its handler.
  EXPECT_EQ(method_calls.load(), 1);
}

TEST_F(CommServiceTest, WithoutTheRunOwnerEveryRequestIs404) {
  service.RegHttpProc("m", Answer("done"));
  app_run.Remove();  // before the server's threads start: they only read it
  service.Start();
  auto res = Get("/gateway.do?method=m");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(CommServiceTest, UploadLimitIsOneMiB) {
  service.RegHttpProc("m", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.get_param_value("biz_content").size()), "text/plain");
    return true;
  });
  service.Start();
  httplib::Client cli("127.0.0.1", service.HttpBoundPort());
  // "biz_content=" adds 12 bytes, so this body is 88 bytes under the limit, while the second one,
  // with kUploadLimit characters, is 12 bytes over it.
  const std::string fits(TCommService::kUploadLimit - 100, 'x');
  auto ok = cli.Post("/gateway.do?method=m", "biz_content=" + fits, "application/x-www-form-urlencoded");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, std::to_string(fits.size()));
  auto big = cli.Post("/gateway.do?method=m", "biz_content=" + std::string(TCommService::kUploadLimit, 'x'),
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(CommServiceTest, TcpSideFeedsTheTerminalLink) {
  // The buffer must exist before a connection can deliver data, and it is released only after
  // Stop.
  InitGRBuf();
  service.RegSocketProc(TSocketEvent::RecvBuffer, TSocketEvent::OnAccept, TSocketEvent::OnDisAccept);
  service.Start();
  // Taken before connecting, so that it is the number the connection below gets and the log line
  // can be matched by handle.
  const uint64_t h = TTcpServer::NextConnectionNumber();
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.TcpBoundPort()));
    // The outer frame is correct, but the packet inside is not: its body 10 20 sums to 30, and it
    // ends in 31. That is what triggers the checksum line awaited below.
    asio::write(s, asio::buffer(testing_frames::TcpFrame({0xAA, 0x03, 0x10, 0x20, 0x31})));
    ASSERT_TRUE(WaitUntil([&] {
      return dbg.Count(StrFmt("校验未通过 handle:%llu - AA03102031", static_cast<unsigned long long>(h))) == 1;
    }));
  }
  service.Stop();  // disconnects what is left and waits for the close events
  EXPECT_EQ(GRBuf->Count(), 1);
  EXPECT_EQ(dbg.Count("已断开"), 1u);
  FinalGRBuf();
}

}  // namespace
}  // namespace kirv
