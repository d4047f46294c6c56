// The gateway's limits over real sockets on 127.0.0.1, written byte by byte
// as a hostile client would: bodies counted as they arrive whatever their
// framing or coding, refused with 413 before they are read in full, and
// slow or silent clients dropped after the I/O time-out.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_service.h"
#include "comm/http_gzip.h"
#include "common/text.h"
#include "tests/support/app_run_stub.h"
#include "tests/comm/log_capture.h"
#include "tests/comm/raw_client.h"

namespace kirv {
namespace {

using testing_logs::LogCapture;
using testing_sockets::RawClient;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1048576;

class GatewayLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    service.SetBindAddress("127.0.0.1");
    service.SetGatewayPath("/gw");
    // Answers with the size of the form field "x" it was given.
    service.RegHttpProc("size", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled;
      res.set_content(StrFmt("x=%zu", RequestParam(req, "x").size()), "text/plain");
      return true;
    });
  }
  void TearDown() override { service.Stop(); }

  // Sends head, then body_total bytes of body in pieces made by piece(i),
  // while another thread reads the answer. Returns the answer; sent is how
  // many body bytes the server's side took before it stopped reading.
  std::string Exchange(const std::string& head, size_t body_total, const std::function<std::string(size_t)>& piece,
                       size_t& sent) {
    RawClient client(service.HttpBoundPort());
    EXPECT_TRUE(client.Connected());
    std::string answer;
    std::thread reader([&] { answer = client.ReadAll(); });
    sent = 0;
    if (client.Send(head)) {
      for (size_t i = 0; sent < body_total; ++i) {
        const std::string bytes = piece(i);
        if (!client.Send(bytes)) break;
        sent += bytes.size();
      }
    }
    reader.join();
    return answer;
  }

  static std::string Chunk(std::string_view data) {
    return StrFmt("%zx\r\n", data.size()) + std::string(data) + "\r\n";
  }

  LogCapture sys{GSysLog, "SYS.log"};
  LogCapture dbg{GDbgLog};
  // The gateway serves while the service runs; it outlives the server's threads.
  testing::ScopedAppRun app_run;
  TCommService service{0, 0};
  std::atomic<int> handled{0};
};

constexpr const char* kChunkedHead =
    "POST /gw?method=size HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(GatewayLimits, ChunkedBodyOverTheLimitIsRefusedWithoutBeingReadInFull) {
  service.Start();
  // 256 MiB offered in 64 KiB chunks; the server must stop taking them soon
  // after the first MiB, long before the socket buffers could hold the rest.
  const std::string block(64 * 1024, 'a');
  size_t sent = 0;
  const std::string answer = Exchange(
      kChunkedHead, 256 * kMiB, [&](size_t i) { return Chunk(i == 0 ? "x=" + block : block); }, sent);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_LT(sent, 32 * kMiB);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(GatewayLimits, ChunkedBodyWithinTheLimitIsServed) {
  service.Start();
  size_t sent = 0;
  const std::string body = "x=" + std::string(kMiB - 2, 'b');  // exactly the limit
  const std::string answer = Exchange(
      std::string(kChunkedHead), Chunk(body).size() + 5, [&](size_t i) { return i == 0 ? Chunk(body) : "0\r\n\r\n"; },
      sent);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(StrFmt("x=%zu", kMiB - 2)), std::string::npos);
}

TEST_F(GatewayLimits, BodiesOnOtherRoutesAreNeverRead) {
  service.Start();
  const std::string block(64 * 1024, 'c');
  struct Case {
    const char* head;
    const char* status;
  } cases[] = {
      {"POST /elsewhere HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 404"},
      {"GET /gw?method=size HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
      {"PUT /gw HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
      {"POST /gw?method=size HTTP/1.1\r\nHost: h\r\nContent-Length: 268435456\r\n\r\n", "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    const bool chunked = std::string_view(c.head).find("chunked") != std::string_view::npos;
    size_t sent = 0;
    const std::string answer = Exchange(
        c.head, 256 * kMiB, [&](size_t) { return chunked ? Chunk(block) : block; }, sent);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.head << answer.substr(0, 200);
    EXPECT_LT(sent, 32 * kMiB) << c.head;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(GatewayLimits, InflatedBodiesCountAgainstTheLimit) {
  service.Start();
  // 64 MiB of form text packs into about 64 KiB of gzip.
  std::string bomb;
  ASSERT_TRUE(GzipCompress("x=" + std::string(64 * kMiB, 'z'), bomb));
  ASSERT_LT(bomb.size(), kMiB / 4);
  std::string fits;
  ASSERT_TRUE(GzipCompress("x=" + std::string(kMiB / 2, 'z'), fits));

  struct Case {
    const std::string* body;
    bool chunked;
    const char* status;
    const char* reply;
  } cases[] = {
      {&bomb, false, "HTTP/1.1 413", ""},
      {&bomb, true, "HTTP/1.1 413", ""},
      {&fits, false, "HTTP/1.1 200", "x=524288"},
      {&fits, true, "HTTP/1.1 200", "x=524288"},
  };
  for (const Case& c : cases) {
    std::string head =
        "POST /gw?method=size HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Encoding: gzip\r\nConnection: close\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : StrFmt("Content-Length: %zu\r\n\r\n", c.body->size());
    const std::string payload = c.chunked ? Chunk(*c.body) + "0\r\n\r\n" : *c.body;
    size_t sent = 0;
    const std::string answer = Exchange(
        head, payload.size(), [&](size_t) { return payload; }, sent);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.chunked << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.reply), std::string::npos) << answer.substr(0, 200);
  }
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(GatewayLimits, SlowAndSilentClientsAreDroppedAfterTheTimeout) {
  service.SetHttpTimeouts(300ms, 30s);
  service.Start();
  // More silent clients than there are task workers: each is dropped after
  // the time-out (the clients give up waiting after 4 s, before the server's
  // own default of 5 s), and a real request still gets its answer.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < TCommService::kTaskWorkers + 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(service.HttpBoundPort(), 4s));
    ASSERT_TRUE(silent.back()->Connected());
    // Half a request: a body announced and never sent, or an unfinished head.
    ASSERT_TRUE(silent.back()->Send(i % 2 == 0 ? "POST /gw HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx="
                                               : "POST /gw HTTP/1.1\r\nHo"));
  }
  RawClient real(service.HttpBoundPort(), 3s);
  ASSERT_TRUE(real.Send("GET /gw?method=size&x=abc HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string answer = real.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("x=3"), std::string::npos);
  for (auto& client : silent) {
    bool closed = false;
    client->ReadAll(&closed);
    EXPECT_TRUE(closed);
  }
}

TEST_F(GatewayLimits, TricklingClientIsDroppedAtTheRequestDeadline) {
  // Each byte comes well within the I/O time-out; only the deadline for the
  // whole request ends it.
  service.SetHttpTimeouts(2s, 1s);
  service.Start();
  RawClient client(service.HttpBoundPort());
  std::string answer;
  bool closed = false;
  std::thread reader([&] { answer = client.ReadAll(&closed); });
  const std::string head = "POST /gw?method=size HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(200, 'p');
  size_t sent = 0;
  while (sent < head.size() && client.Send(head.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  reader.join();
  EXPECT_TRUE(closed);
  // 200 bytes at 20 a second would take 10 s; the server hung up after about 1 s.
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(GatewayLimits, StopDoesNotWaitForAClientStillSending) {
  service.SetHttpTimeouts(10s, 60s);
  service.Start();
  RawClient client(service.HttpBoundPort());
  ASSERT_TRUE(client.Send("POST /gw HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx="));
  const auto before = std::chrono::steady_clock::now();
  service.Stop();
  // Well below the 10 s the worker would otherwise wait for the next byte.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  bool closed = false;
  client.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(GatewayLimits, EndlessRequestLineIsCutAtTheConnectionBudget) {
  service.Start();
  const std::string block(64 * 1024, 'l');
  size_t sent = 0;
  const std::string answer = Exchange(
      "GET /", 256 * kMiB, [&](size_t) { return block; }, sent);
  EXPECT_LT(sent, 32 * kMiB);
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace kirv
