// The relay thread over real sockets on 127.0.0.1: a station pushes to the
// PULL endpoint, a subscriber receives what the PUB endpoint publishes. The
// service clock is frozen so that relayed frames can be compared byte for
// byte; the job pool's delay scale keeps the posted cache jobs waiting so
// the test can count them.
#include "threads/relay_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cache/business.h"
#include "common/clock.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "cache/test_points.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/messaging_globals.h"
#include "messaging/station_messages.h"
#include "tests/support/wait_until.h"
#include "tests/cache/cache_test_util.h"
#include "tests/support/zmq_station.h"
#include "tests/support/devdb.h"
#include "tests/support/process_objects.h"
#include "threads/background_jobs.h"

// libzmq is built without ThreadSanitizer: the hand-over of a frame between
// its I/O thread and ours is invisible to it.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::StationSocket;
using testing::TestLog;

using testing::WaitUntil;

std::string Heartbeat(const std::string& station, int64_t timestamp) {
  return StrFmt(R"({"cmd":"HEARTBEAT","stationid":"%s","timestamp":%lld})", station.c_str(),
                static_cast<long long>(timestamp));
}

// A balance change as a station pushes it.
std::string AccountUpdate(const std::string& station, int64_t timestamp, const std::string& extra = "") {
  // `extra` lands between the purse section and "cmd", so it must be empty or whole members, each
  // with its trailing comma. `timestamp` fills both "timestamp" and "LastUpdateTimestamp"; a
  // relayed frame has both replaced by the service's time.
  return StrFmt(
      R"({"Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"2031501"},%s"cmd":"ACC_UPDATE","stationid":"%s","timestamp":%lld,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":%lld,"Rver":"00000000000A3F21"})",
      extra.c_str(), station.c_str(), static_cast<long long>(timestamp), static_cast<long long>(timestamp));
}

// The globals of station messaging on fresh ports, a job pool, the logs in a
// temporary folder, and a running relay.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_.Install(GSysLog, &sys_log_.Log()).Install(GZmqLog, &zmq_log_.Log());
    stations_ = std::make_unique<TStations>();
    pull_ = std::make_unique<TPullServer>();
    // Queues sized for the short frames these tests relay (4,096 of them
    // per subscriber), so that a burst the test reads slower than it is
    // published, on a busy machine, is not cut at the service's queue bound.
    pub_ = std::make_unique<TPubServer>(TPubServer::kDefaultMaxSubscribeSize, 4096);
    pull_->SetPort(FreePort());
    pub_->SetPort(FreePort());
    ASSERT_TRUE(pub_->Start());
    ASSERT_TRUE(pull_->Start());
    messaging_.Install(GStations, stations_.get()).Install(GPullServer, pull_.get()).Install(GPubServer, pub_.get());
    TYXDWorkers::Options options;
    options.delay_scale = 1e5;  // the 10 ms of a cache job become 1000 s
    CreateWorkers(options);
    ServiceClock::SetFixed(std::chrono::system_clock::now());
    now_ = GetTimestampMs();
    relay_ = StartThread<TZeroMQThread>(false);
    // Every drop gets its line: the cases below count them one by one.
    relay_->SetDropLogSpan(0ms);
    push_ = std::make_unique<StationSocket>(ZMQ_PUSH, pull_->Port());
    sub_ = std::make_unique<StationSocket>(ZMQ_SUB, pub_->Port());
    // A subscriber joins some time after it connects: until then what is
    // published is lost. Wait for the echo of a heartbeat.
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
      push_->Send(Heartbeat("99", now_));
      joined = !sub_->Receive().empty();
    }
    ASSERT_TRUE(joined);
    while (!sub_->Receive().empty()) {
    }
  }

  // Runs against the order of SetUp: the relay thread ends before the sockets, workers and
  // endpoints it works with go away. The globals are restored before the objects they point to are
  // destroyed, and the logs stay installed to the end so that the earlier steps can still write to
  // them.
  void TearDown() override {
    relay_.reset();
    push_.reset();
    sub_.reset();
    FreeWorkers();
    messaging_.Restore();
    pull_.reset();
    pub_.reset();
    stations_.reset();
    ServiceClock::Reset();
    logs_.Restore();
  }

  // Everything the subscriber receives after `message`, up to the echo of a
  // marker heartbeat sent behind it: the relay handles messages in order, so
  // the marker's echo closes what `message` produced.
  std::vector<std::string> Exchange(const std::string& message) {
    const std::string marker_station = "M" + std::to_string(++marker_);
    EXPECT_TRUE(push_->Send(message));
    EXPECT_TRUE(push_->Send(Heartbeat(marker_station, now_)));
    std::vector<std::string> frames;
    // However slowly the relay works through what came before (a flood,
    // under a sanitizer): the marker's echo comes once it has.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string frame = sub_->Receive();
      if (frame.empty()) continue;
      if (frame.rfind(marker_station + " ", 0) == 0) return frames;
      frames.push_back(frame);
    }
    ADD_FAILURE() << "no echo of the marker";
    return frames;
  }

  // The count can stand for the jobs posted so far because the scaled delay keeps them from
  // running during a test. Callers compare two readings, since the jobs pile up from case to case.
  size_t PendingCacheJobs() const { return GWorkers->PendingCount(kUpdateCacheFromZMQKind); }

  TestLog sys_log_{"SYS", false};
  TestLog zmq_log_{"ZMQ", false};
  std::unique_ptr<TStations> stations_;
  std::unique_ptr<TPullServer> pull_;
  std::unique_ptr<TPubServer> pub_;
  std::unique_ptr<TZeroMQThread> relay_;
  std::unique_ptr<StationSocket> push_;
  std::unique_ptr<StationSocket> sub_;
  // The frozen service time in milliseconds. Ages are given relative to it, so limits can be hit
  // to the millisecond.
  int64_t now_ = 0;
  int marker_ = 0;
  // The logs outlive the endpoints: each has its own set.
  testing::TestProcessObjects logs_;
  testing::TestProcessObjects messaging_;
};

TEST_F(RelayTest, CommandsAreRelayedEchoedAnsweredOrDropped) {
  const std::string t = std::to_string(now_);
  // Five seconds back is well within the age limit, yet differs from `t`, so a frame that kept the
  // station's own timestamp would not match.
  const std::string old = std::to_string(now_ - 5000);
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> published;
    size_t jobs;
  };
  const std::string relayed_tail =
      R"("AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":)" + t + R"(,"Rver":"00000000000A3F21"})";
  // The frame expected for AccountUpdate(station, ...): topic "00" whoever sent it, the sender
  // kept in "stationid", and both stamps set to the service's time.
  auto relayed = [&](const std::string& station) {
    return R"(00 {"Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"2031501"},"cmd":"ACC_UPDATE","stationid":")" +
           station + R"(","timestamp":)" + t + "," + relayed_tail;
  };
  // Account messages go out under topic "00", heartbeats under the sender's own identifier. The
  // age limit holds in both directions and includes its bound: 30000 ms off is echoed, 30001 ms
  // off is dropped. An empty `published` means the marker's echo must be the next frame.
  const Case cases[] = {
      {"account message of station 03", AccountUpdate("03", now_ - 5000), {relayed("03")}, 1},
      {"the service's own identifier", AccountUpdate("00", now_ - 5000), {relayed("00")}, 0},
      {"one character", AccountUpdate("3", now_ - 5000), {relayed("3")}, 0},
      {"three characters", AccountUpdate("003", now_ - 5000), {relayed("003")}, 0},
      {"ACC_ADD of station 04",
       R"({"cmd":"ACC_ADD","stationid":"04","timestamp":)" + old +
           R"(,"AccountID":"1","SerialNo":"S","LastUpdateTimestamp":1})",
       {R"(00 {"cmd":"ACC_ADD","stationid":"04","timestamp":)" + t +
        R"(,"AccountID":"1","SerialNo":"S","LastUpdateTimestamp":)" + t + "}"},
       1},
      {"heartbeat, extra members kept",
       R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":)" + old + R"(,"x":[1,"a"]})",
       {R"(07 {"cmd":"HEARTBEAT","stationid":"07","timestamp":)" + t + R"(,"x":[1,"a"]})"},
       0},
      {"manual reload request",
       R"({"cmd":"CACHE_RELOAD_BYHAND","stationid":"05","timestamp":)" + old + "}",
       {R"(00 {"cmd":"CACHE_RELOAD","stationid":"00","timestamp":)" + t + "}"},
       0},
      {"exactly 30000 ms old", Heartbeat("07", now_ - 30000), {"07 " + Heartbeat("07", now_)}, 0},
      {"exactly 30000 ms ahead", Heartbeat("07", now_ + 30000), {"07 " + Heartbeat("07", now_)}, 0},
      {"30001 ms old", Heartbeat("07", now_ - 30001), {}, 0},
      {"30001 ms ahead", Heartbeat("07", now_ + 30001), {}, 0},
      {"no timestamp", R"({"cmd":"HEARTBEAT","stationid":"07"})", {}, 0},
      {"a station's ACC_DEL", R"({"cmd":"ACC_DEL","stationid":"07","timestamp":)" + old + "}", {}, 0},
      {"a station's CACHE_RELOAD", R"({"cmd":"CACHE_RELOAD","stationid":"07","timestamp":)" + old + "}", {}, 0},
      {"unknown command", R"({"cmd":"acc_update","stationid":"07","timestamp":)" + old + "}", {}, 0},
      {"no stationid", R"({"cmd":"HEARTBEAT","timestamp":)" + old + "}", {}, 0},
      {"empty stationid", R"({"cmd":"HEARTBEAT","stationid":"","timestamp":)" + old + "}", {}, 0},
      {"stationid an object", R"({"cmd":"HEARTBEAT","stationid":{},"timestamp":)" + old + "}", {}, 0},
      {"numeric stationid",
       R"({"cmd":"HEARTBEAT","stationid":8,"timestamp":)" + old + "}",
       {R"(8 {"cmd":"HEARTBEAT","stationid":8,"timestamp":)" + t + "}"},
       0},
      {"blank inside stationid: no echo", Heartbeat("07 x", now_), {}, 0},
      {"control character inside stationid: no echo", Heartbeat("07\\u0001", now_), {}, 0},
      {"timestamp as text",
       R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":")" + old + R"("})",
       {R"(07 {"cmd":"HEARTBEAT","stationid":"07","timestamp":)" + t + "}"},
       0},
      {"not JSON", "HEARTBEAT 07", {}, 0},
      {"JSON array", "[1,2,3]", {}, 0},
      {"blanks around", "  \r\n" + Heartbeat("07", now_) + "\t ", {"07 " + Heartbeat("07", now_)}, 0},
      {"account message without LastUpdateTimestamp",
       R"({"cmd":"ACC_UPDATE","stationid":"03","timestamp":)" + old + R"(,"AccountID":"1","SerialNo":"S"})",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t jobs_before = PendingCacheJobs();
    const int64_t forwarded_before = relay_->ForwardCount();
    // Must come before the two counters are read again: once the marker's echo is here, the relay
    // has finished with the message before it.
    EXPECT_EQ(Exchange(c.message), c.published);
    EXPECT_EQ(PendingCacheJobs() - jobs_before, c.jobs);
    // The marker's echo counts too.
    EXPECT_EQ(relay_->ForwardCount() - forwarded_before, static_cast<int64_t>(c.published.size()) + 1);
  }

  // Every accepted message recorded its sender, whatever its command.
  for (const char* id : {"03", "00", "3", "003", "04", "05", "07", "07 x", "8"})
    EXPECT_TRUE(GStations->Local(id)) << id;
  // The nine identifiers checked above and "99" from SetUp make 10, and each case added one
  // marker. Dropped messages add nothing, and neither does the identifier with the control
  // character add an entry to this sum.
  EXPECT_EQ(GStations->Count(), 10 + marker_);  // the above, "99" and the markers

  const std::vector<std::string> zmq_lines = zmq_log_.Lines();
  auto count_lines = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : zmq_lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  // The line holds the message as it was sent, with its original timestamp, so the two expired
  // heartbeats can be told apart.
  EXPECT_EQ(count_lines("[ZeroMQ消息过期] 丢弃 - " + Heartbeat("07", now_ - 30001)), 1);
  EXPECT_EQ(count_lines("[ZeroMQ消息过期] 丢弃 - " + Heartbeat("07", now_ + 30001)), 1);
  // An array has no timestamp member, so it is logged in the same way as an expired message.
  EXPECT_EQ(count_lines("[ZeroMQ消息过期] 丢弃 - [1,2,3]"), 1);
  EXPECT_EQ(count_lines("ZMQ Relay : " + relayed("03")), 1);
  // These are the messages of "03", "00", "3" and "003" and the ACC_ADD of "04". Heartbeat echoes,
  // the markers among them, write no such line, or the count would be far higher.
  EXPECT_EQ(count_lines("ZMQ Relay : "), 5);  // the five account messages relayed
  EXPECT_TRUE(sys_log_.HasLineContaining("TZeroMQThread.Execute Err - "));
}

TEST_F(RelayTest, PasswordMaskedInLogsButRelayedExactly) {
  // A section in the form AccountUpdate takes as `extra`, trailing comma included.
  const std::string acc = R"("Acc":{"ActPwd":"s3cr3t","AccountID":"20315"},)";
  // 10 ms old, so it is relayed; the same section 40000 ms old is past the limit and takes the
  // other path that logs the text.
  const std::vector<std::string> frames = Exchange(AccountUpdate("03", now_ - 10, acc));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("ActPwd":"s3cr3t")"), std::string::npos);
  Exchange(AccountUpdate("03", now_ - 40000, acc));  // expired: logged, masked

  // The section as a string that holds its JSON, as the cache accepts it:
  // relayed as sent, never logged in clear.
  const std::string string_sections[] = {
      R"("Acc":"{\"ActPwd\":\"s3cr3t\",\"AccountID\":\"20315\"}",)",
      R"("Acc":"{\"Act\\u0050wd\":\"s3cr3t\",\"AccountID\":\"20315\"}",)",
      R"("Acc":"{\"X\":\"{\\\"ActPwd\\\":\\\"s3cr3t\\\"}\",\"AccountID\":\"20315\"}",)",
  };
  for (const std::string& section : string_sections) {
    const std::vector<std::string> relayed = Exchange(AccountUpdate("03", now_ - 10, section));
    ASSERT_EQ(relayed.size(), 1u) << section;
    // The whole section is looked for, backslashes included, so a relay that unescaped and rewrote
    // it would fail here.
    EXPECT_NE(relayed[0].find(section), std::string::npos) << section;
    Exchange(AccountUpdate("03", now_ - 40000, section));
  }

  const std::vector<std::string> lines = zmq_log_.Lines();
  int relay_lines = 0;
  int expired_lines = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    relay_lines += line.find(R"(ZMQ Relay : 00 {"Purse01")") != std::string::npos ? 1 : 0;
    expired_lines += line.find("[ZeroMQ消息过期]") != std::string::npos ? 1 : 0;
    // Conditional, because a masked line need not show the name at all; if it does, the mask must
    // stand in place of the value.
    if (line.find("ActPwd") != std::string::npos) {
      EXPECT_NE(line.find(R"("ActPwd":"***")"), std::string::npos);
    }
  }
  // One section sent as an object and three sent as strings make four relayed messages, and each
  // was also sent once expired.
  EXPECT_EQ(relay_lines, 4);
  EXPECT_EQ(expired_lines, 4);
}

TEST_F(RelayTest, RepeatedSingleMembersDropTheMessageRepeatedSectionsDoNot) {
  const std::string t = std::to_string(now_ - 10);
  struct Case {
    std::string name;
    std::string message;
    bool relayed;
  };
  // The first case starts as an ordinary message and gets its second "cmd" in the loop. `extra`
  // stands before "cmd", so it could not place a repeat after the first one.
  const Case cases[] = {
      // A station whose reader keeps the last member would see a removal
      // "from the service".
      {"cmd", AccountUpdate("03", now_ - 10) + "", false},
      {"stationid", AccountUpdate("03", now_ - 10, R"("stationid":"04",)"), false},
      {"timestamp", AccountUpdate("03", now_ - 10, R"("timestamp":)" + t + ","), false},
      {"AccountID", AccountUpdate("03", now_ - 10, R"("AccountID":"99999",)"), false},
      {"SerialNo", AccountUpdate("03", now_ - 10, R"("SerialNo":"00000000",)"), false},
      {"LastUpdateTimestamp", AccountUpdate("03", now_ - 10, R"("LastUpdateTimestamp":1,)"), false},
      {"Rver", AccountUpdate("03", now_ - 10, R"("Rver":"FFFFFFFFFFFFFFFF",)"), false},
      {"cmd written with an escape", AccountUpdate("03", now_ - 10, R"("\u0063md":"ACC_DEL",)"), false},
      {"stationid of a heartbeat", R"({"cmd":"HEARTBEAT","stationid":"07","stationid":"08","timestamp":)" + t + "}",
       false},
      {"two Card sections", AccountUpdate("03", now_ - 10, R"("Card":{"CardState":0},"Card":{"CardState":1},)"), true},
      {"repeated inside a section",
       AccountUpdate("03", now_ - 10, R"("Acc":{"AccountID":"20315","AccountID":"1","ActPwd":"s3cr3t"},)"), true},
  };
  int dropped = 0;
  // Copied, since the "cmd" case changes its message before sending it.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "cmd") {
      // The probe's form: the second "cmd" and "stationid" after the first.
      c.message.insert(c.message.size() - 1, R"(,"cmd":"ACC_DEL","stationid":"00")");
    }
    const size_t jobs_before = PendingCacheJobs();
    const std::vector<std::string> frames = Exchange(c.message);
    EXPECT_EQ(frames.size(), c.relayed ? 1u : 0u);
    // A dropped message must not reach the cache either, so no job may be posted for it.
    EXPECT_EQ(PendingCacheJobs() - jobs_before, c.relayed ? 1u : 0u);
    if (!c.relayed) ++dropped;
  }
  const std::vector<std::string> lines = zmq_log_.Lines();
  int logged = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    logged += line.find("[ZeroMQ消息成员重复] 丢弃 - ") != std::string::npos ? 1 : 0;
  }
  // Nine of the eleven cases are dropped, and each must leave exactly one line, including the one
  // whose "cmd" is written with an escape.
  EXPECT_EQ(logged, dropped);
  // Matching the end of the line shows that the message is logged through its last character, with
  // the repeated members in it.
  EXPECT_EQ(zmq_log_.CountEndingWith(R"(,"cmd":"ACC_DEL","stationid":"00"})"), 1);
  EXPECT_TRUE(zmq_log_.HasLineContaining(R"([ZeroMQ消息成员重复] 丢弃 - "Rver" - {)"));
}

TEST_F(RelayTest, HostileFramesLeaveTheRelayWorking) {
  std::string huge = R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":)" + std::to_string(now_) + R"(,"pad":")";
  // Just within the frame limit of the PULL endpoint.
  huge.append(static_cast<size_t>(TPullServer::kDefaultMaxMsgSize) - huge.size() - 2, 'x');
  huge += "\"}";
  const std::string deep = std::string(32000, '[') + std::string(32000, ']');  // deep, yet within the limit
  const std::string frames[] = {
      huge,
      deep,
      std::string(R"({"cmd":"HEARTBEAT","stationid":"07)") + std::string(1, '\0') + R"(","timestamp":1})",
      "\xff\xfe{}",
      R"({"cmd":["ACC_UPDATE"],"stationid":"07","timestamp":)" + std::to_string(now_) + "}",
      R"({"cmd":"ACC_UPDATE","stationid":"07","timestamp":99999999999999999999999})",
      R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":-9223372036854775808})",
  };
  for (const std::string& f : frames) push_->Send(f);
  // The huge heartbeat is echoed; the rest is dropped; the relay still runs.
  const std::vector<std::string> got = Exchange(Heartbeat("08", now_));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), huge.size() + 3);
  EXPECT_EQ(got[1], "08 " + Heartbeat("08", now_));
  EXPECT_TRUE(relay_->IsLive());
}

// A flood of dropped frames: the drop lines of a kind come at most once per
// span, each showing a cut copy of the frame with its length, and every
// drop is either a line or counted in the next one.
TEST_F(RelayTest, FloodOfDroppedFramesWritesFewShortLines) {
  relay_->SetDropLogSpan(TZeroMQThread::kDropLogSpan);
  // Longer than the cut, no longer than that needs: the flood is parsed
  // frame by frame, slowly under ThreadSanitizer.
  const std::string pad(TZeroMQThread::kDroppedTextLimit + 1024, 'p');
  auto expired = [&](int64_t timestamp) {
    return StrFmt(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":%lld,"pad":"%s"})",
                  static_cast<long long>(timestamp), pad.c_str());
  };
  constexpr int kFlood = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(push_->Send(expired(now_ - 40000 - i)));
  Exchange(Heartbeat("07", now_));  // every frame of the flood has been handled
  const auto flood = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // One more, once the span has passed: its line counts those left out.
  relay_->SetDropLogSpan(1ms);
  std::this_thread::sleep_for(5ms);
  Exchange(expired(now_ - 40000));

  const std::string length = StrFmt("... (%zu bytes)", expired(now_ - 40000).size());
  int lines = 0;
  uint64_t left_out = 0;
  for (const auto& line : zmq_log_.Lines()) {
    if (line.find("[ZeroMQ消息过期] 丢弃 - ") == std::string::npos) continue;
    ++lines;
    EXPECT_LT(line.size(), TZeroMQThread::kDroppedTextLimit + 256);
    EXPECT_NE(line.find(length), std::string::npos) << line.substr(0, 120);
    const size_t more = line.find(" more not logged)");
    if (more != std::string::npos) left_out += std::strtoull(line.c_str() + line.rfind('(', more) + 1, nullptr, 10);
  }
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, flood.count() + 3) << "one line per second of the flood at most";
  EXPECT_EQ(static_cast<uint64_t>(lines) + left_out, static_cast<uint64_t>(kFlood + 1));
}

TEST_F(RelayTest, BurstArrivesWholeAndInOrder) {
  // Pushed faster than the relay handles them: the relay publishes what it
  // has handled in batches while more wait, never out of order.
  constexpr int kMessages = 600;
  // Each message carries its number: every third in "Seq", the others in the station, as in "H7".
  // Account stations run from 10 to 59, two characters each, so cache jobs are posted during the
  // burst as well.
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(push_->Send(i % 3 == 0 ? AccountUpdate(StrFmt("%02d", 10 + i % 50), now_, StrFmt(R"("Seq":%d,)", i))
                                       : Heartbeat(StrFmt("H%d", i), now_)));
  }
  std::vector<int> seen;
  // Ten empty receives in total end the loop, so lost frames show up as a wrong count below and
  // not as a hang.
  for (int misses = 0; static_cast<int>(seen.size()) < kMessages && misses < 10;) {
    const std::string frame = sub_->Receive();
    if (frame.empty()) {
      ++misses;
      continue;
    }
    const size_t seq = frame.find("\"Seq\":");
    // Account frames start with "00 ", so a leading "H" marks a heartbeat. `atoi` stops at the
    // first character that is not a digit, the blank after the topic here and the comma after
    // "Seq" below.
    if (frame.rfind("H", 0) == 0) {
      seen.push_back(std::atoi(frame.c_str() + 1));
    } else if (seq != std::string::npos) {
      // 6 is the length of `"Seq":` with its quotes and colon.
      seen.push_back(std::atoi(frame.c_str() + seq + 6));
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST_F(RelayTest, StatusFieldsAndPause) {
  EXPECT_TRUE(WaitUntil([&] { return relay_->LoopCount() > 0; }));
  EXPECT_TRUE(relay_->IsLive());
  relay_->Pause();
  std::this_thread::sleep_for(1200ms);  // let the current pass (a receive of up to 1 s) end
  // Read after the wait, so the pass that was running when Pause was called is already counted and
  // any further change would mean the loop still turns.
  const uint64_t loops = relay_->LoopCount();
  // Sent during the pause and not sent again: the message must wait in the socket and be echoed
  // once the relay goes on.
  push_->Send(Heartbeat("07", now_));
  EXPECT_TRUE(sub_->Receive().empty());
  EXPECT_EQ(relay_->LoopCount(), loops);
  relay_->Goon();
  std::string echo;
  for (int i = 0; i < 20 && echo.empty(); ++i) echo = sub_->Receive();
  EXPECT_EQ(echo, "07 " + Heartbeat("07", now_));
}

// Without a running body: the routine alone, for the bounds.
class RelayBoundsTest : public ::testing::Test {
 protected:
  // No endpoints here: RelayMessage hands its frame back in `out`, so the tests need just the
  // station list, the system log and a job pool that holds its jobs back.
  void SetUp() override {
    stations_ = std::make_unique<TStations>();
    objects_.Install(GSysLog, &sys_log_.Log()).Install(GStations, stations_.get());
    TYXDWorkers::Options options;
    options.delay_scale = 1e5;
    CreateWorkers(options);
  }
  // The workers go first, while the log and the station list are still installed for them.
  void TearDown() override {
    FreeWorkers();
    objects_.Restore();
  }
  TestLog sys_log_{"SYS", false};
  std::unique_ptr<TStations> stations_;
  // Constructed with true and never started, so the test's own thread is the one that calls
  // RelayMessage.
  TZeroMQThread relay_{true};
  testing::TestProcessObjects objects_;
};

TEST_F(RelayBoundsTest, JunkStationIdentifiersDoNotGrowTheListWithoutBound) {
  std::string out;
  const int64_t now = GetTimestampMs();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(relay_.RelayMessage(Heartbeat(StrFmt("junk%05d", i), now), out));
    // 4 letters, 5 digits and the blank make 10 characters. The echo is checked on every round,
    // because a full list must not stop a heartbeat from being answered.
    EXPECT_EQ(out.substr(0, 10), StrFmt("junk%05d ", i));
  }
  EXPECT_EQ(GStations->Count(), TZeroMQThread::kMaxStations);
  // A station recorded before stays known; a long identifier is still
  // handled but not recorded.
  EXPECT_TRUE(GStations->Local("junk00000"));
  // An empty list replaces the full one until the test ends. Otherwise the long identifier could
  // be left out merely because there is no room.
  TStations fresh;
  testing::ScopedGlobal fresh_list(GStations, &fresh);
  const std::string long_id(5000, 'L');
  ASSERT_TRUE(relay_.RelayMessage(Heartbeat(long_id, now), out));
  EXPECT_EQ(out.substr(0, long_id.size() + 1), long_id + " ");
  EXPECT_EQ(GStations->Count(), 0);
}

TEST_F(RelayBoundsTest, CacheJobOnlyForTwoCharacterStationsOtherThanTheService) {
  // Length counts in UTF-16 units, not bytes or code points: "张三" has 6 bytes but 2 units and gets
  // a job, "张" has 1 and gets none. The four-byte character is a surrogate pair, 2 units, so it
  // gets a job alone but not behind a "0", which makes 3.
  const struct {
    std::string station;
    size_t jobs;
  } cases[] = {{"03", 1},
               {"ab", 1},
               {"张三", 1},
               {"00", 0},
               {"3", 0},
               {"003", 0},
               {"张", 0},
               {"\xF0\x9F\x98\x80", 1},
               {"0\xF0\x9F\x98\x80", 0}};  // one character outside the basic plane
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.station);
    const size_t before = GWorkers->PendingCount(kUpdateCacheFromZMQKind);
    ASSERT_TRUE(relay_.RelayMessage(AccountUpdate(c.station, GetTimestampMs()), out));
    EXPECT_EQ(GWorkers->PendingCount(kUpdateCacheFromZMQKind) - before, c.jobs);
  }
}

TEST_F(RelayBoundsTest, AccountMessagesRelayedAsTheirDocumentIsWritten) {
  // Account messages are rewritten in one pass, other texts through a
  // document; either way a frame must be the message with the service's
  // stamps, written compactly, however large the message and in any order.
  ServiceClock::SetFixed(std::chrono::system_clock::now());
  const int64_t now = GetTimestampMs();
  // Sent twice with a smaller message between, so a frame that depended on the size of the one
  // before it would differ from the expected text.
  const std::string big_name = R"("Acc":{"Name":")" + std::string(100 * 1024, 'n') + R"(","ActPwd":"p"},)";
  const std::string escaped_command = R"({"cmd":"ACC\u005fUPDATE","stationid":"03","timestamp":)" +
                                      std::to_string(now) + R"(,"LastUpdateTimestamp":1})";
  const std::string messages[] = {
      AccountUpdate("03", now),
      AccountUpdate("03", now, big_name),
      AccountUpdate("03", now, R"("Card":{"CardState":0,"LimitDate":46752.5,"x":[1,2.50,"\u00e9"]},)"),
      AccountUpdate("03", now, big_name),
      escaped_command,
      StrFmt(R"({"cmd":"ACC_ADD","stationid":3,"timestamp":"%lld","LastUpdateTimestamp":[1]})",
             static_cast<long long>(now)),
      AccountUpdate("03", now - 30001),                                                                  // expired
      StrFmt(R"({"cmd":"ACC_UPDATE","stationid":"03","timestamp":%lld})", static_cast<long long>(now)),  // no stamp
      StrFmt(R"({"cmd":"ACC_UPDATE","stationid":"","timestamp":%lld,"LastUpdateTimestamp":1})",
             static_cast<long long>(now)),
      R"(["ACC_UPDATE"])",
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.substr(0, 80));
    JsonDocument doc;
    ASSERT_TRUE(ParseJson(message, doc));
    std::string station;
    // Repeats the conditions for acceptance on the parsed document, so the expected result is
    // worked out apart from RelayMessage.
    const bool accepted = WithinAgeLimit(doc, now) && ReadText(doc, "stationid", station) && !station.empty();
    std::string cmd;
    ReadText(doc, "cmd", cmd);
    // Presence is enough, whatever the type: the ACC_ADD above has `[1]` there and is still
    // relayed, with the service's stamp in its place.
    const bool relayed = accepted && FindMember(doc, "LastUpdateTimestamp") != nullptr;
    // Filled beforehand to show that RelayMessage empties `out` when it drops a message, so a
    // caller can't publish the previous frame again.
    std::string out = "stale";
    EXPECT_EQ(relay_.RelayMessage(message, out), relayed);
    EXPECT_EQ(out, relayed ? BuildRelayedAccountFrame(doc, now, now) : "");
  }
  // This fixture's TearDown leaves the clock alone, so the test that froze it also releases it.
  ServiceClock::Reset();
}

TEST_F(RelayBoundsTest, PendingCacheJobsAreBounded) {
  std::string out;
  const int64_t now = GetTimestampMs();
  const size_t extra = 25;
  // No job runs during the loop, so the first kUpdateCacheFromZMQMaxPending messages fill the
  // queue and the next 25 are refused.
  for (size_t i = 0; i < kUpdateCacheFromZMQMaxPending + extra; ++i) {
    ASSERT_TRUE(relay_.RelayMessage(AccountUpdate("03", now), out));
    EXPECT_EQ(out.substr(0, 3), "00 ");  // relayed whether applied or not
  }
  EXPECT_EQ(GWorkers->PendingCount(kUpdateCacheFromZMQKind), kUpdateCacheFromZMQMaxPending);
  EXPECT_EQ(relay_.RefusedJobs(), static_cast<int64_t>(extra));
  // One line for the burst, not one per message.
  EXPECT_EQ(sys_log_.CountEndingWith("," + std::string(R"("Rver":"00000000000A3F21"})")), 1);
  // The line is written at the first refusal, hence a count of 1; the later ones show in
  // RefusedJobs.
  EXPECT_TRUE(sys_log_.HasLineContaining("DoUpdateCacheFromZMQ - 待处理已满(10000) 丢弃 1 条"));
}

// The cache follows a station's change through the job the relay posts.
TEST(RelayCacheTest, StationChangeReachesTheCache) {
  TestLog sys_log("SYS", false);
  testing::ScopedGlobal sys_log_installed(GSysLog, &sys_log.Log());
  TStations stations;
  TPullServer pull;
  TPubServer pub;
  pull.SetPort(FreePort());
  pub.SetPort(FreePort());
  ASSERT_TRUE(pull.Start());
  ASSERT_TRUE(pub.Start());
  testing::TestProcessObjects messaging;
  messaging.Install(GStations, &stations).Install(GPullServer, &pull).Install(GPubServer, &pub);
  // Default options, unlike in the fixtures above: here the posted job has to run for the cache to
  // change.
  CreateWorkers();
  testing::TestBusiness business;
  business.AddAccount([] {
    TTransCacheData a = testing::Account("20315");
    a.Rver = "00000000000A3F20";
    a.LastUpdateTimestamp = 1;
    return a;
  }());
  // The purse key "2031501" is account "20315" followed by the purse number 1 as "01", matching
  // "PurseID" in AccountUpdate.
  TPurseSingleItem purse(testing::Purse("20315", 1));
  ASSERT_NE(business.SetPurseCache("2031501", &purse), nullptr);
  testing::ScopedGlobal business_installed(GBusiness, &business);
  {
    // The inner block ends the relay before the workers are freed, so no job can be posted to a
    // pool that is gone.
    auto relay = StartThread<TZeroMQThread>(false);
    StationSocket push(ZMQ_PUSH, pull.Port());
    // One second back, so the station's stamp can be told from the one the relay writes into the
    // published frame.
    const int64_t station_stamp = GetTimestampMs() - 1000;
    push.Send(AccountUpdate("03", station_stamp));
    TPursePtr cached = business.GetPurseCache("2031501");
    // The cache holds the balance in ten-thousandths: 85.5 becomes 855000. The job runs on another
    // thread, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return cached->Get(&TPurseData::Balance) == 855000; }));
    EXPECT_EQ(cached->Get(&TPurseData::TransNo), 42);
    // The job applies the text as the station sent it, not the relayed one
    // with the service's stamps.
    EXPECT_TRUE(WaitUntil(
        [&] { return business.GetEmpCache("20315")->Get(&TTransCacheData::LastUpdateTimestamp) == station_stamp; }));
  }
  // Called while the business object, the log and the endpoints still exist, since a running job
  // may be using them.
  FreeWorkers();
}

// A publication the cache makes while it applies a relayed message (here a
// marker sent from the job's pause point, as a load's "ACC_UPDATE" would
// be) never reaches the stations before the relayed message itself, also
// while the relay holds frames back because more messages wait (issue 26).
TEST(RelayCacheTest, CachePublicationNeverOvertakesTheMessageThatCausedIt) {
  TestLog sys_log("SYS", false);
  testing::ScopedGlobal sys_log_installed(GSysLog, &sys_log.Log());
  TStations stations;
  TPullServer pull;
  TPubServer pub;
  pull.SetPort(FreePort());
  pub.SetPort(FreePort());
  ASSERT_TRUE(pull.Start());
  ASSERT_TRUE(pub.Start());
  testing::TestProcessObjects messaging;
  messaging.Install(GStations, &stations).Install(GPullServer, &pull).Install(GPubServer, &pub);
  TYXDWorkers::Options options;
  options.delay_scale = 1e-4;  // the job's 10 ms become 1 µs
  CreateWorkers(options);
  testing::TestBusiness business;
  business.AddAccount([] {
    TTransCacheData a = testing::Account("20315");
    a.Rver = "00000000000A3F20";
    a.LastUpdateTimestamp = 1;
    return a;
  }());
  TPurseSingleItem purse(testing::Purse("20315", 1));
  ASSERT_NE(business.SetPurseCache("2031501", &purse), nullptr);
  testing::ScopedGlobal business_installed(GBusiness, &business);
  SetCachePauseHandler([&](std::string_view point, std::string_view) {
    if (point == "station.decided") pub.SendString("00 MARK");
  });
  {
    auto relay = StartThread<TZeroMQThread>(false);
    StationSocket push(ZMQ_PUSH, pull.Port());
    StationSocket sub(ZMQ_SUB, pub.Port());
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
      push.Send(Heartbeat("99", GetTimestampMs()));
      joined = !sub.Receive().empty();
    }
    ASSERT_TRUE(joined);
    while (!sub.Receive().empty()) {
    }
    // Rounds of one account message followed by more than a batch of
    // heartbeats, all waiting when the relay goes on.
    relay->Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
      push.Send(AccountUpdate("03", GetTimestampMs() + round + 1));
      for (int i = 0; i < 100; ++i) push.Send(Heartbeat("H" + std::to_string(i), GetTimestampMs()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    relay->Goon();
    int accounts = 0, marks = 0;
    for (int misses = 0; marks < kRounds && misses < 20;) {
      const std::string frame = sub.Receive();
      if (frame.empty()) {
        ++misses;
        continue;
      }
      if (frame == "00 MARK") {
        ++marks;
        EXPECT_LE(marks, accounts) << "the cache's publication came before the message that caused it";
      } else if (frame.find("\"cmd\":\"ACC_UPDATE\"") != std::string::npos) {
        ++accounts;
      }
    }
    EXPECT_EQ(accounts, kRounds);
    EXPECT_EQ(marks, kRounds);
  }
  // Once no job runs any more.
  FreeWorkers();
  SetCachePauseHandler({});
}

}  // namespace
}  // namespace kirv
