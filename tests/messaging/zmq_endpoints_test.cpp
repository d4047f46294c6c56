// The endpoints on real sockets over 127.0.0.1: binding, ports from
// SYSTEM.INI, a taken port, the receive time-out, UTF-8 frames both ways,
// the frame size limit and the AllowFrom check.
#include "messaging/zmq_endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/app_paths.h"
#include "common/log.h"
#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zmq_station.h"

namespace kirv {
namespace {

using testing::FreePort;
using testing::MonitoredSubscriber;
using testing::StationSocket;
using Clock = std::chrono::steady_clock;

// The name holds multi-byte UTF-8 characters, so an exact comparison on receipt shows that the
// bytes of a frame pass through unchanged.
const std::string kChinese = R"({"cmd":"HEARTBEAT","stationid":"07","Name":"张三 食堂"})";

// Receives on the PULL endpoint until a frame arrives or `tries` seconds pass.
std::string ReceiveWithin(TPullServer& pull, int tries = 5) {
  // An empty text is the only sign that nothing came, since ReceiveString returns true on a
  // time-out as well. One call waits about a second, which is why the number of tries stands for
  // seconds.
  std::string msg;
  for (int i = 0; i < tries && msg.empty(); ++i) pull.ReceiveString(msg);
  return msg;
}

// Publishes `text` until the subscriber has joined and received it.
std::string PublishUntilReceived(TPubServer& pub, StationSocket& sub, const std::string& text) {
  // A PUB socket discards messages for which it knows no subscriber yet, so a single send right
  // after the connection could be lost. The send is repeated until one copy gets through. Whatever
  // arrives first is returned, even if it isn't the text sent, so callers compare the result
  // themselves.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(pub.SendString(text));
    std::string got = sub.Receive();
    if (!got.empty()) return got;
  }
  return {};
}

// A temporary folder used as AppPath while the object lives.
class TempFolder {
 public:
  // The application path is shared by the whole process. The destructor's body resets it before
  // the member folder_ is destroyed, so the path never outlives the folder it points to.
  TempFolder() { TAppPara::SetAppPathForTests(folder_.Path()); }
  ~TempFolder() { TAppPara::SetAppPathForTests(""); }
  void WriteIni(const std::string& text) { folder_.Write("SYSTEM.INI", text); }
  // Without the trailing separator.
  std::string Path() const {
    std::string path = folder_.Path();
    // Relies on the path ending in one separator; callers add their own, as in "/SYSTEM.INI" or
    // "/log/".
    path.pop_back();
    return path;
  }

 private:
  testing::TempFolder folder_;
};

TEST(PullServer, ReceivesUtf8FramesAndTimesOutEmpty) {
  TPullServer pull;
  pull.SetPort(FreePort());
  EXPECT_FALSE(pull.Active());
  ASSERT_TRUE(pull.Start());
  EXPECT_TRUE(pull.Active());

  // Nothing connected: True with an empty text after about one second.
  std::string msg = "stale";
  auto t0 = Clock::now();
  EXPECT_TRUE(pull.ReceiveString(msg));
  auto waited = Clock::now() - t0;
  EXPECT_EQ(msg, "");
  // The lower bound proves that the call really blocks, with 100 ms of slack for timer precision;
  // the upper one leaves room for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));

  StationSocket push(ZMQ_PUSH, pull.Port());
  ASSERT_TRUE(push.Send(kChinese));
  EXPECT_EQ(ReceiveWithin(pull), kChinese);

  EXPECT_TRUE(pull.Stop());
  EXPECT_FALSE(pull.Active());
  // Stop is final for an endpoint: a later Start fails, so a new object is needed to bind again.
  EXPECT_FALSE(pull.Start());  // no socket any more
  msg = "x";
  // A stopped endpoint still reports true with a cleared text, so a receive loop can't use the
  // return value to notice the stop.
  EXPECT_TRUE(pull.ReceiveString(msg));
  EXPECT_EQ(msg, "");
  EXPECT_FALSE(pull.Stop());
}

TEST(PubServer, PublishesUtf8FramesToSubscribers) {
  TPubServer pub;
  pub.SetPort(FreePort());
  ASSERT_TRUE(pub.Start());
  StationSocket sub(ZMQ_SUB, pub.Port());
  std::string frame = "00 " + kChinese;
  EXPECT_EQ(PublishUntilReceived(pub, sub, frame), frame);

  // Topics: a station subscribed to "07" gets its echo, not the others'.
  sub.SetSubscribe("07");
  // The new subscription travels to the publisher asynchronously. Without the pause the two sends
  // below could still be filtered by the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pub.SendString("03 {\"cmd\":\"HEARTBEAT\"}"));
  EXPECT_TRUE(pub.SendString("07 {\"cmd\":\"HEARTBEAT\"}"));
  // One receive checks both sends: frames from one publisher arrive in order, so the "03" frame,
  // had it passed the filter, would have come out first.
  EXPECT_EQ(sub.Receive(), "07 {\"cmd\":\"HEARTBEAT\"}");

  EXPECT_TRUE(pub.Stop());
  EXPECT_FALSE(pub.SendString(frame));
}

TEST(Endpoints, TakenPortFailsStart) {
  uint16_t port = FreePort();
  TPullServer first;
  first.SetPort(port);
  ASSERT_TRUE(first.Start());
  TPullServer second;
  second.SetPort(port);
  // `first` is still alive and holds the port. PULL and PUB endpoints compete for the same TCP
  // ports, so the publisher below fails just as the second PULL does.
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.Active());
  TPubServer pub;
  pub.SetPort(port);
  EXPECT_FALSE(pub.Start());
  EXPECT_FALSE(pub.Active());
}

TEST(PullServer, FrameAboveTheLimitIsNotDelivered) {
  TPullServer pull(1024);
  pull.SetPort(FreePort());
  ASSERT_TRUE(pull.Start());
  {
    StationSocket push(ZMQ_PUSH, pull.Port());
    // 4096 bytes against a limit of 1024. The sender lives in its own block, so it is gone before
    // the next one connects and can't disturb the second half.
    push.Send(std::string(4096, 'x'));
    std::string msg;
    pull.ReceiveString(msg);
    EXPECT_EQ(msg, "");
  }
  StationSocket push(ZMQ_PUSH, pull.Port());
  // The limit is inclusive: a frame of exactly 1024 bytes is delivered. It also shows that the
  // endpoint keeps working after an oversized frame.
  push.Send(std::string(1024, 'y'));
  EXPECT_EQ(ReceiveWithin(pull), std::string(1024, 'y'));
}

TEST(PubServer, OversizedSubscriptionIsDroppedWhileTopicsStillReceive) {
  TPubServer pub;
  pub.SetPort(FreePort());
  ASSERT_TRUE(pub.Start());
  {
    // A 64 KiB topic would be held (many times over) for as long as its
    // subscriber stays: the endpoint drops the connection instead.
    MonitoredSubscriber hostile(pub.Port(), {std::string(64 * 1024, 'x')});
    EXPECT_EQ(hostile.NextEvent(), ZMQ_EVENT_CONNECTED);
    EXPECT_EQ(hostile.NextEvent(), ZMQ_EVENT_DISCONNECTED);
  }
  {
    // 200 bytes stay below the 256 that the configuration uses as its default. This subscriber
    // remains connected while the ordinary stations below are served.
    MonitoredSubscriber longest_allowed(pub.Port(), {std::string(200, 'x')});
    EXPECT_EQ(longest_allowed.NextEvent(), ZMQ_EVENT_CONNECTED);
    StationSocket station(ZMQ_SUB, pub.Port());
    station.SetSubscribe("07");
    EXPECT_EQ(PublishUntilReceived(pub, station, "07 {\"cmd\":\"HEARTBEAT\"}"), "07 {\"cmd\":\"HEARTBEAT\"}");
    StationSocket everyone(ZMQ_SUB, pub.Port());
    everyone.SetSubscribe("00");
    EXPECT_EQ(PublishUntilReceived(pub, everyone, "00 {}"), "00 {}");
  }
}

TEST(ZeroMQConfig, PortsFromTheIniFile) {
  TempFolder dir;
  // A file without a ZEROMQ section yields the default for each setting.
  dir.WriteIni("[DB]\nServer=x\n");
  TZeroMQConfig defaults = ReadZeroMQConfig(dir.Path() + "/SYSTEM.INI");
  EXPECT_EQ(defaults.PortPull, 5558);
  EXPECT_EQ(defaults.PortPub, 5556);
  EXPECT_EQ(defaults.AllowFrom, "");
  EXPECT_EQ(defaults.MaxMsgSize, 65536);
  EXPECT_EQ(defaults.MaxConnections, 1024);
  EXPECT_EQ(defaults.MaxSubscribeSize, 256);
  dir.WriteIni(
      "[zeromq]\nPortPull=70000\nPortPub=0x15B4\nAllowFrom= 10.0.0.0/8, 127.0.0.1 \nMaxMsgSize=2048\n"
      "MaxSubscribeSize=64\nMaxConnections=8\n");
  TZeroMQConfig c = ReadZeroMQConfig(dir.Path() + "/SYSTEM.INI");
  // A port keeps only its low 16 bits: 70000 - 65536 = 4464. It is neither rejected nor replaced
  // by the default.
  EXPECT_EQ(c.PortPull, 4464);
  EXPECT_EQ(c.PortPub, 5556);
  // Blanks around the whole value are trimmed, but the one after the comma stays; splitting the
  // list is left to TPeerAllowList.
  EXPECT_EQ(c.AllowFrom, "10.0.0.0/8, 127.0.0.1");
  EXPECT_EQ(c.MaxMsgSize, 2048);
  EXPECT_EQ(c.MaxSubscribeSize, 64);
  EXPECT_EQ(c.MaxConnections, 8);
  // Unlike an oversized port, a zero or negative limit falls back to its default, so -5 becomes
  // 65536.
  dir.WriteIni("[ZEROMQ]\nMaxMsgSize=-5\nMaxSubscribeSize=0\nMaxConnections=0\n");
  EXPECT_EQ(ReadZeroMQConfig(dir.Path() + "/SYSTEM.INI").MaxMsgSize, 65536);
  EXPECT_EQ(ReadZeroMQConfig(dir.Path() + "/SYSTEM.INI").MaxConnections, 1024);
  EXPECT_EQ(ReadZeroMQConfig(dir.Path() + "/SYSTEM.INI").MaxSubscribeSize, 256);
}

std::string ReadLog(THSLog& log) {
  // Flushed first, so that lines the log still holds are in the file before it is read.
  log.Flush();
  std::string text;
  for (const std::string& line : testing::ReadRunLogLines(log.CurrentFileName())) text += line + "\r\n";
  return text;
}

TEST(StationMessagingGlobals, PortPull70000Binds4464AndWarnsWithoutAllowFrom) {
  TempFolder dir;
  dir.WriteIni("[ZEROMQ]\nPortPull=70000\nPortPub=" + std::to_string(FreePort()) + "\n");
  THSLog::Options options;
  options.folder = dir.Path() + "/log/";
  auto sys = std::make_unique<THSLog>("SYS", false, true, options);
  // Installed before InitStationMessaging so that the warning about the unset AllowFrom lands in
  // this log. Being declared after `sys`, it is destroyed first, while the log still exists.
  testing::ScopedGlobal sys_log(GSysLog, sys.get());

  InitStationMessaging();
  ASSERT_NE(GStations, nullptr);
  ASSERT_NE(GPullServer, nullptr);
  ASSERT_NE(GPubServer, nullptr);
  EXPECT_EQ(GPullServer->Port(), 4464);
  ASSERT_TRUE(GPubServer->Start());
  ASSERT_TRUE(GPullServer->Start());
  // The port is fixed by the wrapped value, so this test needs 4464 to be free on the machine.
  StationSocket push(ZMQ_PUSH, 4464);
  push.Send(kChinese);
  EXPECT_EQ(ReceiveWithin(*GPullServer), kChinese);
  FinalStationMessaging();
  EXPECT_EQ(GStations, nullptr);
  EXPECT_EQ(GPullServer, nullptr);
  EXPECT_EQ(GPubServer, nullptr);

  EXPECT_NE(ReadLog(*sys).find("ZeroMQ AllowFrom 未设置"), std::string::npos);
}

TEST(StationMessagingGlobals, AllowFromAdmitsOnlyListedPeers) {
  TempFolder dir;
  uint16_t pull_port = FreePort();
  uint16_t pub_port = FreePort();
  dir.WriteIni("[ZEROMQ]\nPortPull=" + std::to_string(pull_port) + "\nPortPub=" + std::to_string(pub_port) +
               "\nAllowFrom=10.20.30.0/24\n");
  THSLog::Options options;
  options.folder = dir.Path() + "/log/";
  auto zmq_log = std::make_unique<THSLog>("ZMQ", false, true, options);
  {
    testing::ScopedGlobal zmq_log_installed(GZmqLog, zmq_log.get());
    InitStationMessaging();
    ASSERT_TRUE(GPubServer->Start());
    ASSERT_TRUE(GPullServer->Start());
    {
      StationSocket push(ZMQ_PUSH, pull_port);
      push.Send("refused");
      std::string msg;
      GPullServer->ReceiveString(msg);
      EXPECT_EQ(msg, "");
      StationSocket sub(ZMQ_SUB, pub_port);
      // Several rounds, because a subscriber that was wrongly admitted might join too late for the
      // first frame.
      for (int i = 0; i < 5; ++i) {
        GPubServer->SendString("00 x");
        EXPECT_EQ(sub.Receive(), "");
      }
    }
    FinalStationMessaging();
  }
  // The peer retried many times; its refusal is logged once per endpoint.
  std::string lines = ReadLog(*zmq_log);
  for (uint16_t port : {pull_port, pub_port}) {
    std::string line = "ZMQ Peer Refused : 127.0.0.1 -> " + std::to_string(port);
    size_t first = lines.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    // Searching on from just behind the first hit must find nothing, which makes it exactly one
    // line per port.
    EXPECT_EQ(lines.find(line, first + 1), std::string::npos) << line;
  }
  size_t count = 0;
  for (size_t at = lines.find("ZMQ Peer Refused"); at != std::string::npos; at = lines.find("ZMQ Peer Refused", at + 1))
    ++count;
  // The total rules out refusals logged with any other address or port than the two checked above.
  EXPECT_EQ(count, 2u);

  dir.WriteIni("[ZEROMQ]\nPortPull=" + std::to_string(pull_port) + "\nPortPub=" + std::to_string(pub_port) +
               "\nAllowFrom=10.20.30.0/24;127.0.0.1\n");
  // FinalStationMessaging has cleared the globals and released the ports, so the same ports can be
  // bound again with the new list, now separated by a semicolon.
  InitStationMessaging();
  ASSERT_TRUE(GPubServer->Start());
  ASSERT_TRUE(GPullServer->Start());
  {
    StationSocket push(ZMQ_PUSH, pull_port);
    push.Send("admitted");
    EXPECT_EQ(ReceiveWithin(*GPullServer), "admitted");
    StationSocket sub(ZMQ_SUB, pub_port);
    EXPECT_EQ(PublishUntilReceived(*GPubServer, sub, "00 y"), "00 y");
  }
  FinalStationMessaging();
}

TEST(PeerAllowList, AddressesAndRanges) {
  std::vector<std::string> rejected;
  TPeerAllowList list =
      TPeerAllowList::Parse("192.168.1.20, 10.0.0.0/8;172.16.0.0/12  ::1 fd00::/8 bad 1.2.3.4/33 /8", &rejected);
  // Commas, semicolons and runs of blanks all separate entries. The bad ones are reported in their
  // order: a word, a length above 32, and a length without an address.
  EXPECT_EQ(list.RangeCount(), 5u);
  EXPECT_EQ(rejected, (std::vector<std::string>{"bad", "1.2.3.4/33", "/8"}));
  struct Case {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"192.168.1.20", true},
      {"192.168.1.21", false},
      {"10.255.1.1", true},
      {"11.0.0.1", false},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"::1", true},
      {"::2", false},
      {"fd12::5", true},
      {"fe00::1", false},
      {"::ffff:10.1.2.3", true},
      {"", false},
      {"nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.Allows(c.peer), c.allowed) << c.peer;
  EXPECT_TRUE(TPeerAllowList::Parse("").Empty());
  // Separators alone count as no list at all, and an empty list admits everyone.
  EXPECT_TRUE(TPeerAllowList::Parse(" ,; ").Allows("1.2.3.4"));
  // Only bad entries: nothing is admitted rather than everything.
  TPeerAllowList bad = TPeerAllowList::Parse("bad");
  // Empty tells whether entries were given, not whether any was valid: here there are no ranges,
  // yet the list isn't empty and therefore refuses.
  EXPECT_FALSE(bad.Empty());
  EXPECT_FALSE(bad.Allows("127.0.0.1"));
}

TEST(PeerAllowList, RangeLengthIsDigitsUpToTheAddressLength) {
  struct Case {
    const char* entry;
    bool valid;
  } cases[] = {
      {"10.0.0.1/-0", false},  {"10.0.0.1/-8", false}, {"10.0.0.1/+8", false}, {"10.0.0.0/0x8", false},
      {"10.0.0.0/8.0", false}, {"10.0.0.0/", false},   {"10.0.0.0/33", false}, {"10.0.0.0/99999999999", false},
      {"::1/-0", false},       {"::/129", false},      {"10.0.0.0/0", true},   {"10.0.0.0/008", true},
      {"1.2.3.4/32", true},    {"::/128", true},       {"fd00::/0", true},
  };
  // The length must consist of digits alone, so signs, hex and fractions are rejected, while "008"
  // is plain decimal 8. 99999999999 must be refused as too large rather than wrap into the valid
  // range.
  for (const auto& c : cases) {
    std::vector<std::string> rejected;
    TPeerAllowList list = TPeerAllowList::Parse(c.entry, &rejected);
    EXPECT_EQ(list.RangeCount(), c.valid ? 1u : 0u) << c.entry;
    EXPECT_EQ(rejected.size(), c.valid ? 0u : 1u) << c.entry;
    EXPECT_FALSE(list.Empty()) << c.entry;
  }
  // A negative length is not a host entry either.
  EXPECT_FALSE(TPeerAllowList::Parse("10.0.0.1/-8").Allows("10.0.0.1"));
}

TEST(StationMessagingGlobals, NegativeRangeLengthAdmitsNoOneAndIsLogged) {
  TempFolder dir;
  uint16_t pull_port = FreePort();
  uint16_t pub_port = FreePort();
  // Read as a number, "-0" would be 0, and a length of 0 matches every address. The entry has to
  // be rejected as text for the peer below to stay out.
  dir.WriteIni("[ZEROMQ]\nPortPull=" + std::to_string(pull_port) + "\nPortPub=" + std::to_string(pub_port) +
               "\nAllowFrom=10.0.0.1/-0\n");
  THSLog::Options options;
  options.folder = dir.Path() + "/log/";
  auto sys = std::make_unique<THSLog>("SYS", false, true, options);
  testing::ScopedGlobal sys_log(GSysLog, sys.get());
  InitStationMessaging();
  ASSERT_TRUE(GPubServer->Start());
  ASSERT_TRUE(GPullServer->Start());
  {
    StationSocket push(ZMQ_PUSH, pull_port);
    push.Send("from 127.0.0.1");
    std::string msg;
    GPullServer->ReceiveString(msg);
    EXPECT_EQ(msg, "");
  }
  FinalStationMessaging();
  EXPECT_NE(ReadLog(*sys).find("ZeroMQ AllowFrom 无效地址 - 10.0.0.1/-0"), std::string::npos);
}

TEST(Stations, TrimmedCaseBlindIdentifiers) {
  TStations s;
  EXPECT_TRUE(s.Add(" 07 "));
  EXPECT_TRUE(s.Local("07"));
  EXPECT_FALSE(s.Add(""));
  EXPECT_FALSE(s.Add("   "));
  EXPECT_EQ(s.Count(), 1);
  EXPECT_TRUE(s.Add("ab"));
  // Adding a known station again, in whatever case, succeeds without a second entry, so the count
  // stays at 2.
  EXPECT_TRUE(s.Add("AB"));
  EXPECT_EQ(s.Count(), 2);
  EXPECT_TRUE(s.Local("aB"));
  EXPECT_FALSE(s.Local("08"));
  EXPECT_FALSE(s.Local(" "));
  // Deleting a station that isn't there still succeeds; only a blank identifier fails.
  EXPECT_TRUE(s.Del("08"));
  EXPECT_FALSE(s.Del(""));
  EXPECT_TRUE(s.Del("Ab"));
  EXPECT_FALSE(s.Local("ab"));
  s.Clear();
  // The count after Clear is 1, not 0, so callers can't expect zero here.
  EXPECT_EQ(s.Count(), 1);
}

}  // namespace
}  // namespace kirv
