// kirv-station run as a child process against a PULL and a PUB socket that
// the test binds on 127.0.0.1 and serves itself, as the service's relay
// would: pushed messages completed with the clock and the station, a topic's
// messages printed, the heartbeat echo and the reload notice awaited, and the
// errors for bad input and for endpoints that are absent or silent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/station_messages.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

using testing::ChildProcess;
using testing::TempFolder;
using namespace std::chrono_literals;

// A socket the test binds on 127.0.0.1 at a port the kernel picks.
class BoundSocket {
 public:
  explicit BoundSocket(int type) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, type)) {
    int linger = 0;
    int timeout = 100;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_bind(socket_, "tcp://127.0.0.1:*");
    char endpoint[256] = {};
    size_t size = sizeof endpoint;
    zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
    const std::string text(endpoint);
    port_ = static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }
  ~BoundSocket() {
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  void Send(const std::string& frame) { zmq_send(socket_, frame.data(), frame.size(), 0); }
  // One frame, or empty after 100 ms.
  std::string Receive() {
    char buffer[65536];
    const int n = zmq_recv(socket_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer)));
  }
  std::string ReceiveWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string frame = Receive();
      if (!frame.empty()) return frame;
    }
    return {};
  }

 private:
  void* context_;
  void* socket_;
  uint16_t port_ = 0;
};

// A TCP listener that accepts connections into its backlog and never says a
// word: an endpoint that is there but does not speak ZeroMQ.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string PortText() const { return std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A port nothing listens on: the kernel's choice, released at once.
std::string ClosedPortText() {
  SilentListener taken;
  return taken.PortText();
}

class StationToolTest : public ::testing::Test {
 protected:
  ChildProcess& Run(const std::vector<std::string>& args) {
    const std::string name = folder_ / StrFmt("tool-%zu.err", children_.size());
    children_.push_back(std::make_unique<ChildProcess>(KIRV_STATION_TOOL, args, std::vector<std::string>{}, name));
    EXPECT_TRUE(children_.back()->Started());
    return *children_.back();
  }

  TempFolder folder_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message's "timestamp", checked to lie within the clock readings taken
// around the tool's run, then replaced by "T" so the rest compares exactly.
std::string WithTimestampChecked(const std::string& json, int64_t before, int64_t after) {
  const std::string key = "\"timestamp\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return json;
  const size_t digits = at + key.size();
  const size_t end = json.find_first_not_of("-0123456789", digits);
  const int64_t stamp = std::stoll(json.substr(digits, end - digits));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  return json.substr(0, digits) + "T" + json.substr(end);
}

TEST_F(StationToolTest, PushCompletesTheMessageAndSendsItAsOneFrame) {
  BoundSocket pull(ZMQ_PULL);
  const int64_t fresh = GetTimestampMs();
  folder_.Write("update.json",
                "\n  {\"cmd\":\"ACC_UPDATE\",\"Acc\":{\"Name\":\"张三  食堂\"},\"AccountID\":\"20315\"}\n");
  folder_.Write("SYSTEM.INI", StrFmt("[ZEROMQ]\nPortPull=%u\nPortPub=1\n", pull.Port()));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // "T" stands for a timestamp the tool filled
    bool note;             // a note about the message's age on standard error
  };
  const std::vector<Case> cases = {
      {"timestamp and stationid filled, appended after the members given",
       {"--pull", pull.PortText(), "push", R"({"cmd":"HEARTBEAT"})"},
       R"({"cmd":"HEARTBEAT","timestamp":T,"stationid":"01"})",
       false},
      {"a fresh timestamp and the message's stationid kept where they stand",
       {"--pull", pull.PortText(), "push",
        StrFmt(R"({"stationid":"07","timestamp":%lld,"cmd":"HEARTBEAT"})", static_cast<long long>(fresh))},
       StrFmt(R"({"stationid":"07","timestamp":%lld,"cmd":"HEARTBEAT"})", static_cast<long long>(fresh)),
       false},
      {"--station replaces the message's stationid in place",
       {"--station", "03", "--pull", pull.PortText(), "push",
        R"({"cmd":"ACC_UPDATE","stationid":"07","AccountID":"1"})"},
       R"({"cmd":"ACC_UPDATE","stationid":"03","AccountID":"1","timestamp":T})",
       false},
      {"an old timestamp kept, with a note that the service will drop it",
       {"--pull", pull.PortText(), "push", R"({"cmd":"HEARTBEAT","stationid":"05","timestamp":1733973605001})"},
       R"({"cmd":"HEARTBEAT","stationid":"05","timestamp":1733973605001})",
       true},
      {"from a file, ports from a SYSTEM.INI, written compact with the text as it stands",
       {"--ini", folder_ / "SYSTEM.INI", "push", "-f", folder_ / "update.json"},
       R"({"cmd":"ACC_UPDATE","Acc":{"Name":"张三  食堂"},"AccountID":"20315","timestamp":T,"stationid":"01"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = GetTimestampMs();
    ChildProcess& tool = Run(c.args);
    const std::string frame = pull.ReceiveWithin(10s);
    ASSERT_EQ(tool.Wait(10s), 0) << tool.Stderr();
    const int64_t after = GetTimestampMs();
    const bool filled = c.expected.find("\"timestamp\":T") != std::string::npos;
    EXPECT_EQ(filled ? WithTimestampChecked(frame, before, after) : frame, c.expected);
    EXPECT_EQ(tool.Stdout(), frame + "\n");
    EXPECT_EQ(tool.Stderr().find("drops messages") != std::string::npos, c.note) << tool.Stderr();
    EXPECT_EQ(pull.Receive(), "") << "one push, one frame";
  }
}

TEST_F(StationToolTest, SubPrintsTheMessagesOfItsTopicOnly) {
  BoundSocket pub(ZMQ_PUB);
  ChildProcess& tool = Run({"--pub", pub.PortText(), "sub", "07", "-n", "3"});
  // A subscription reaches a publisher a moment after the connection, so the
  // test keeps publishing until the tool has its three messages.
  for (int i = 0; i < 500 && Lines(tool.Stdout()).size() < 3; ++i) {
    pub.Send(StrFmt(R"(00 {"cmd":"CACHE_RELOAD","n":%d})", i));
    pub.Send(StrFmt(R"(070 {"cmd":"HEARTBEAT","n":%d})", i));
    pub.Send(StrFmt(R"(07 {"cmd":"HEARTBEAT","stationid":"07","n":%d})", i));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(tool.Wait(5s), 0) << tool.Stderr();
  const auto lines = Lines(tool.Stdout());
  ASSERT_EQ(lines.size(), 3u) << tool.Stdout();
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with(R"(07 {"cmd":"HEARTBEAT","stationid":"07","n":)")) << line;
  EXPECT_NE(tool.Stderr().find("subscribed to tcp://127.0.0.1:" + pub.PortText()), std::string::npos);
}

// What the service's relay does with a station's heartbeat and manual reload
// request, served on the test's own sockets until `stop`.
void ServeLikeTheRelay(BoundSocket& pull, BoundSocket& pub, std::atomic<bool>& stop, std::vector<std::string>& got) {
  while (!stop) {
    const std::string frame = pull.Receive();
    if (frame.empty()) continue;
    got.push_back(frame);
    JsonDocument doc;
    std::string cmd;
    std::string station;
    if (!ParseJson(frame, doc) || !ReadString(doc, "cmd", cmd) || !ReadText(doc, "stationid", station)) continue;
    if (cmd == "HEARTBEAT") pub.Send(BuildHeartbeatEchoFrame(doc, station, GetTimestampMs()));
    if (cmd == "CACHE_RELOAD_BYHAND") pub.Send(MakePubFrame(kServiceStationID, BuildCacheReloadJson(GetTimestampMs())));
  }
}

TEST_F(StationToolTest, HeartbeatAndReloadWaitForTheServicesAnswer) {
  BoundSocket pull(ZMQ_PULL);
  BoundSocket pub(ZMQ_PUB);
  std::atomic<bool> stop{false};
  std::vector<std::string> got;
  std::thread relay(ServeLikeTheRelay, std::ref(pull), std::ref(pub), std::ref(stop), std::ref(got));

  const int64_t before = GetTimestampMs();
  ChildProcess& heartbeat =
      Run({"--timeout", "8000", "--pull", pull.PortText(), "--pub", pub.PortText(), "--station", "07", "heartbeat"});
  const int heartbeat_exit = heartbeat.Wait(10s);
  ChildProcess& reload = Run({"--timeout", "8000", "--pull", pull.PortText(), "--pub", pub.PortText(), "reload"});
  const int reload_exit = reload.Wait(10s);
  const int64_t after = GetTimestampMs();
  stop = true;
  relay.join();

  ASSERT_EQ(heartbeat_exit, 0) << heartbeat.Stderr();
  // "echo after 0.42 ms: 07 {...}" with the heartbeat as echoed.
  const std::string heartbeat_out = heartbeat.Stdout();
  const size_t json_at = heartbeat_out.find(" ms: 07 {");
  ASSERT_TRUE(heartbeat_out.starts_with("echo after ") && json_at != std::string::npos) << heartbeat_out;
  const std::string echo = heartbeat_out.substr(json_at + 8);
  EXPECT_TRUE(echo.starts_with(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":)") && echo.ends_with("}\n")) << echo;
  JsonDocument echo_json;
  int64_t echoed_probe = 0;
  ASSERT_TRUE(ParseJson(echo, echo_json) && ReadInt64(echo_json, "probe", echoed_probe)) << echo;
  ASSERT_EQ(reload_exit, 0) << reload.Stderr();
  EXPECT_TRUE(reload.Stdout().starts_with("reload notice after ")) << reload.Stdout();
  EXPECT_NE(reload.Stdout().find(R"(ms: 00 {"cmd":"CACHE_RELOAD","stationid":"00","timestamp":)"), std::string::npos);

  // Station 07's heartbeats (more than one only if an echo was missed), then
  // the reload's own heartbeats as station 01 until one was echoed, and then
  // the single reload request, each stamped with the clock.
  ASSERT_GE(got.size(), 3u);
  size_t at = 0;
  for (; at < got.size() && got[at].find(R"("stationid":"07")") != std::string::npos; ++at)
    EXPECT_EQ(WithTimestampChecked(got[at], before, after),
              StrFmt(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":T,"probe":%zu})", at + 1));
  EXPECT_EQ(echoed_probe, static_cast<int64_t>(at)) << "the round trip is timed from the echoed heartbeat";
  const size_t reload_from = at;
  for (; at + 1 < got.size(); ++at)
    EXPECT_EQ(WithTimestampChecked(got[at], before, after),
              StrFmt(R"({"cmd":"HEARTBEAT","stationid":"01","timestamp":T,"probe":%zu})", at - reload_from + 1));
  EXPECT_GT(at, reload_from) << "the reload request waited for an echo";
  EXPECT_EQ(WithTimestampChecked(got.back(), before, after),
            R"({"cmd":"CACHE_RELOAD_BYHAND","stationid":"01","timestamp":T})");
}

TEST_F(StationToolTest, NoAnswerAndBadInputEndWithAnErrorAndNothingSent) {
  BoundSocket pull(ZMQ_PULL);  // served by nobody beyond the socket itself
  BoundSocket pub(ZMQ_PUB);
  SilentListener silent;
  const std::string closed = ClosedPortText();
  const std::string p = pull.PortText();
  const std::string s = pub.PortText();

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{"--pull", p, "push", R"({"cmd":"HEARTBEAT",)"}, 2, "not valid JSON"},
      {{"--pull", p, "push", "\"HEARTBEAT\""}, 2, "must be one JSON object"},
      {{"--pull", p, "push", "{\"cmd\":\"\xC3\x28\"}"}, 2, "not valid JSON"},
      {{"--pull", p, "push", "-f", folder_ / "missing.json"}, 2, "cannot read"},
      {{"--pull", p, "push"}, 2, "push takes one message"},
      {{"--pull", "70000", "push", "{}"}, 2, "not a port number"},
      {{"--ini", folder_ / "NONE.INI", "heartbeat"}, 2, "no such file"},
      {{"--timeout", "1000", "--pull", closed, "push", "{}"}, 1, "nothing listens at tcp://127.0.0.1:"},
      {{"--timeout", "1000", "--pull", silent.PortText(), "push", "{}"}, 1, "no answer from tcp://127.0.0.1:"},
      {{"--timeout", "1000", "--pub", silent.PortText(), "sub"}, 1, "no answer from tcp://127.0.0.1:"},
      {{"--timeout", "1000", "--pub", closed, "--pull", p, "heartbeat"}, 1, "nothing listens at"},
      {{"--timeout", "1000", "--pub", s, "--pull", closed, "reload"}, 1, "nothing listens at"},
      // Both endpoints answer but nobody relays: the heartbeat has no echo.
      {{"--timeout", "1500", "--pub", s, "--pull", p, "heartbeat"}, 1, "no echo under topic \"01\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.error);
    ChildProcess& tool = Run(c.args);
    EXPECT_EQ(tool.Wait(10s), c.exit_code);
    EXPECT_NE(tool.Stderr().find(c.error), std::string::npos) << tool.Stderr();
    EXPECT_EQ(tool.Stdout(), "");
    // Only the unanswered heartbeats reached the PULL socket.
    for (std::string frame = pull.Receive(); !frame.empty(); frame = pull.Receive())
      EXPECT_NE(frame.find(R"("cmd":"HEARTBEAT","stationid":"01")"), std::string::npos) << frame;
  }
}

}  // namespace
}  // namespace kirv
