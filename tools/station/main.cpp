// kirv-station: talks to the service as a station does. Pushes a JSON message
// to its PULL endpoint, prints what its PUB endpoint publishes, sends a
// heartbeat and times its echo, and asks for a general cache reload.
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/station_messages.h"
#include "tools/station/command_line.h"
#include "tools/station/outgoing_message.h"
#include "tools/station/station_socket.h"

namespace {

using namespace kirv;
using namespace kirv::station;
using Clock = std::chrono::steady_clock;

// Between two heartbeats of one run: long enough for any relay pass (one
// receive waits at most 1000 ms), short enough to retry within the default
// time-out when the first one met a subscription still on its way.
constexpr int kHeartbeatRepeatMs = 1000;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The JSON of a published frame "<topic> <json>", parsed; False when the
// frame has no topic word or its JSON is not an object.
bool ParsePublished(const std::string& frame, JsonDocument& doc) {
  const size_t space = frame.find(' ');
  if (space == std::string::npos) return false;
  return ParseJson(std::string_view(frame).substr(space + 1), doc) && doc.IsObject();
}

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ReadSource(const Options& o, std::string& text, std::string& error) {
  const bool from_file = !o.file.empty();
  if (from_file == !o.args.empty() || o.args.size() > 1) {
    error = "push takes one message: a JSON argument, -f FILE, or - for standard input";
    return false;
  }
  const std::string path = from_file ? o.file : o.args[0];
  if (!from_file && path != "-") {
    text = path;
    return true;
  }
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = StrFmt("cannot read %s", path.c_str());
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

int Push(const Options& o) {
  std::string text;
  std::string error;
  if (!ReadSource(o, text, error)) return Fail(kExitUsage, error);
  TOutgoingMessage message;
  if (!PrepareStationMessage(text, o.station, GetTimestampMs(), message, error)) return Fail(kExitUsage, error);
  for (const std::string& note : message.notes) std::fprintf(stderr, "kirv-station: note: %s\n", note.c_str());

  StationContext context;
  StationSocket push(context, ZMQ_PUSH, o.host, o.pull);
  if (!push.WaitConnected(o.timeout_ms, error) || !push.Send(message.json, o.timeout_ms, error))
    return Fail(kExitNoAnswer, error);
  PrintLine(message.json);
  return kExitOk;
}

int Subscribe(const Options& o) {
  if (o.args.size() > 1) return Fail(kExitUsage, "sub takes at most one topic");
  const std::string topic = o.args.empty() ? std::string() : o.args[0];
  StationContext context;
  StationSocket sub(context, ZMQ_SUB, o.host, o.pub);
  // A topic is a whole word before the space: "07" must not also catch "070".
  sub.Subscribe(topic.empty() ? topic : topic + " ");
  std::string error;
  if (!sub.WaitConnected(o.timeout_ms, error)) return Fail(kExitNoAnswer, error);
  std::fprintf(stderr, "kirv-station: subscribed to %s, %s; Ctrl-C ends\n", sub.Address().c_str(),
               topic.empty() ? "all topics" : StrFmt("topic \"%s\"", topic.c_str()).c_str());

  long received = 0;
  std::string frame;
  std::string notice;
  while (o.count < 0 || received < o.count) {
    const auto result = sub.Receive(frame, -1, notice);
    if (!notice.empty()) std::fprintf(stderr, "kirv-station: %s\n", notice.c_str());
    if (result == StationSocket::ReceiveResult::Failed) return Fail(kExitNoAnswer, "receive failed");
    if (result != StationSocket::ReceiveResult::Frame) continue;
    PrintLine(frame);
    ++received;
  }
  return kExitOk;
}

// Connects a subscriber under `topic` and a pusher, both confirmed, so that
// the answer to what is pushed cannot pass before the subscription.
struct RequestLinks {
  RequestLinks(const Options& o, const std::string& topic)
      : sub(context, ZMQ_SUB, o.host, o.pub), push(context, ZMQ_PUSH, o.host, o.pull) {
    sub.Subscribe(topic + " ");
  }
  bool Connect(int timeout_ms, std::string& error) {
    return sub.WaitConnected(timeout_ms, error) && push.WaitConnected(timeout_ms, error);
  }

  StationContext context;
  StationSocket sub;
  StationSocket push;
};

// Pushes a heartbeat from `station` every kHeartbeatRepeatMs until one is
// echoed or `deadline` passes. The echo carries the "probe" of the heartbeat
// it answers, so `sent` is always the time of the right one. An echo also
// proves that the service has taken every subscription made on the links
// before it. False with `error` set when a push failed, with `error` empty
// when no echo came.
bool AwaitEcho(RequestLinks& links, const std::string& station, Clock::time_point deadline, std::string& frame,
               Clock::time_point& sent, std::string& error) {
  int64_t probe = 0;
  while (RemainingMs(deadline) > 0) {
    ++probe;
    sent = Clock::now();
    if (!links.push.Send(BuildHeartbeatJson(station, GetTimestampMs(), probe), RemainingMs(deadline) + 1, error))
      return false;
    const auto repeat_at = std::min(deadline, sent + std::chrono::milliseconds(kHeartbeatRepeatMs));
    while (RemainingMs(repeat_at) > 0) {
      std::string notice;
      if (links.sub.Receive(frame, RemainingMs(repeat_at), notice) != StationSocket::ReceiveResult::Frame) continue;
      JsonDocument echo;
      std::string cmd;
      int64_t echoed_probe = 0;
      if (!ParsePublished(frame, echo) || !ReadString(echo, "cmd", cmd) || cmd != "HEARTBEAT") continue;
      if (!ReadInt64(echo, "probe", echoed_probe) || echoed_probe != probe) continue;
      return true;
    }
  }
  error.clear();
  return false;
}

std::string NoEchoText(const std::string& station, const RequestLinks& links, int timeout_ms) {
  return StrFmt(
      "no echo under topic \"%s\" from %s within %d ms. The endpoints answer, so the service is up: "
      "either its relay is not running yet, or it dropped the heartbeat because this machine's "
      "clock is more than %lld ms from the service's (run both under the same TZ)",
      station.c_str(), links.sub.Address().c_str(), timeout_ms, static_cast<long long>(kMessageMaxAgeMs));
}

// Connects the links and waits for a heartbeat's echo: kExitOk, or the exit
// status of the failure, which has been reported.
int ConnectAndAwaitEcho(RequestLinks& links, const std::string& station, const Options& o, std::string& frame,
                        Clock::time_point& sent) {
  std::string error;
  if (!links.Connect(o.timeout_ms, error)) return Fail(kExitNoAnswer, error);
  if (!AwaitEcho(links, station, Clock::now() + std::chrono::milliseconds(o.timeout_ms), frame, sent, error))
    return Fail(kExitNoAnswer, error.empty() ? NoEchoText(station, links, o.timeout_ms) : error);
  return kExitOk;
}

int Heartbeat(const Options& o) {
  if (!o.args.empty()) return Fail(kExitUsage, "heartbeat takes no argument");
  const std::string station = StationID(o);
  RequestLinks links(o, station);
  std::string frame;
  Clock::time_point sent;
  if (const int status = ConnectAndAwaitEcho(links, station, o, frame, sent); status != kExitOk) return status;
  std::printf("echo after %.2f ms: ", MillisecondsSince(sent));
  PrintLine(frame);
  return kExitOk;
}

int Reload(const Options& o) {
  if (!o.args.empty()) return Fail(kExitUsage, "reload takes no argument");
  const std::string station = StationID(o);
  RequestLinks links(o, std::string(kServiceStationID));
  // The notice goes to every station at once and is not repeated: the
  // request leaves only once a heartbeat's echo has shown that the service
  // has taken the subscription to it (made before the one to the echo).
  links.sub.Subscribe(station + " ");
  {
    std::string echo;
    Clock::time_point echo_sent;
    if (const int status = ConnectAndAwaitEcho(links, station, o, echo, echo_sent); status != kExitOk) return status;
  }
  std::string error;
  // Sent once only: every CACHE_RELOAD makes every station reload its cache.
  const auto sent = Clock::now();
  if (!links.push.Send(BuildReloadRequestJson(station, GetTimestampMs()), o.timeout_ms, error))
    return Fail(kExitNoAnswer, error);
  const auto deadline = sent + std::chrono::milliseconds(o.timeout_ms);
  while (RemainingMs(deadline) > 0) {
    std::string frame;
    std::string notice;
    if (links.sub.Receive(frame, RemainingMs(deadline), notice) != StationSocket::ReceiveResult::Frame) continue;
    JsonDocument notice_json;
    std::string cmd;
    if (!ParsePublished(frame, notice_json) || !ReadString(notice_json, "cmd", cmd) || cmd != "CACHE_RELOAD") continue;
    std::printf("reload notice after %.2f ms: ", MillisecondsSince(sent));
    PrintLine(frame);
    return kExitOk;
  }
  return Fail(kExitNoAnswer, StrFmt("the request was pushed, but no CACHE_RELOAD came from %s within %d ms "
                                    "(is the service's relay running?)",
                                    links.sub.Address().c_str(), o.timeout_ms));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseCommandLine(argc, argv, options);
  if (parsed >= 0) return parsed;
  if (options.command != "push" && !options.file.empty()) return Fail(kExitUsage, "-f belongs to push");
  if (options.command != "sub" && options.count >= 0) return Fail(kExitUsage, "-n belongs to sub");
  if (options.command == "push") return Push(options);
  if (options.command == "sub") return Subscribe(options);
  if (options.command == "heartbeat") return Heartbeat(options);
  if (options.command == "reload") return Reload(options);
  Usage(stderr);
  return Fail(kExitUsage, StrFmt("unknown command \"%s\"", options.command.c_str()));
}
