// The ZAP request loop (ZeroMQ RFC 27) that admits peers by address and
// number, and the monitor events it counts connections from.
#include "messaging/zap_handler.h"

#include <zmq.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/figures.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/text.h"

namespace kirv {
namespace {

// Every frame of one message on `socket`; empty when the receive failed.
std::vector<std::string> ReceiveFrames(void* socket) {
  std::vector<std::string> frames;
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&msg);
      return frames;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    if (!more) return frames;
  }
}

}  // namespace

TZapHandler::TZapHandler(void* context, TPeerAllowList allow, int port, int max_connections)
    : allow_(std::move(allow)),
      listed_only_(!allow_.Empty()),
      max_connections_(static_cast<size_t>(max_connections > 0 ? max_connections : 1)),
      port_(port) {
  void* s = zmq_socket(context, ZMQ_REP);
  void* m = zmq_socket(context, ZMQ_PAIR);
  int linger = 0;
  if (s != nullptr) zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
  if (m != nullptr) zmq_setsockopt(m, ZMQ_LINGER, &linger, sizeof linger);
  if (s == nullptr || m == nullptr || zmq_bind(s, "inproc://zeromq.zap.01") != 0 ||
      zmq_connect(m, kMonitorAddress) != 0) {
    if (s != nullptr) zmq_close(s);
    if (m != nullptr) zmq_close(m);
    return;
  }
  socket_ = s;
  monitor_ = m;
  thread_ = std::thread([this] { Run(); });
}

TZapHandler::~TZapHandler() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ != nullptr) zmq_close(socket_);
  if (monitor_ != nullptr) zmq_close(monitor_);
}

void TZapHandler::Run() {
  while (!stop_) {
    zmq_pollitem_t items[] = {{monitor_, 0, ZMQ_POLLIN, 0}, {socket_, 0, ZMQ_POLLIN, 0}};
    ReleaseWhenDue();
    if (zmq_poll(items, 2, 100) <= 0) continue;
    // The connection events first: a request is then judged with the
    // connection it comes from already counted.
    if ((items[0].revents & ZMQ_POLLIN) != 0)
      for (int i = 0; i < 256 && !stop_ && HandleMonitorEvent(); ++i) {
      }
    if ((items[1].revents & ZMQ_POLLIN) != 0) HandleRequest();
  }
}

void TZapHandler::ReleaseWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (release_due_ == std::chrono::steady_clock::time_point{} || now < release_due_) return;
  release_due_ = {};
  platform::ReleaseFreeMemory();
}

bool TZapHandler::HandleMonitorEvent() {
  // Two frames: the event number (16 bits) with its value (32 bits, the
  // descriptor here), then the endpoint's address.
  const std::vector<std::string> frames = ReceiveFrames(monitor_);
  if (frames.empty()) return false;
  if (frames[0].size() < 6) return true;
  uint16_t event = 0;
  uint32_t value = 0;
  std::memcpy(&event, frames[0].data(), sizeof event);
  std::memcpy(&value, frames[0].data() + 2, sizeof value);
  if (event == ZMQ_EVENT_ACCEPTED) {
    open_.insert(value);
  } else if (event == ZMQ_EVENT_DISCONNECTED) {
    open_.erase(value);
    // A subscriber that stopped reading leaves its queue behind as free
    // memory of the I/O thread's allocator arena, once libzmq has ended its
    // pipes a moment after this event: it goes back to the system then.
    if (release_due_ == std::chrono::steady_clock::time_point{})
      release_due_ = std::chrono::steady_clock::now() + kReleaseDelay;
  }
  open_count_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
  return true;
}

void TZapHandler::LogRefusal(TLineThrottle& throttle, const char* what, const std::string& address) {
  uint64_t left_out = 0;
  if (!throttle.Pass(std::chrono::steady_clock::now(), left_out)) return;
  LogTo(GZmqLog, StrFmt("%s : %s -> %d", what, address.c_str(), port_.load(std::memory_order_relaxed)) +
                     LeftOutSuffix(left_out));
}

void TZapHandler::HandleRequest() {
  // Request frames: version, request id, domain, address, identity,
  // mechanism, credentials...
  const std::vector<std::string> frames = ReceiveFrames(socket_);
  if (frames.empty()) return;
  std::string request_id = frames.size() > 1 ? frames[1] : std::string();
  std::string address = frames.size() > 3 ? frames[3] : std::string();
  const bool listed = frames.size() >= 6 && frames[0] == "1.0" && allow_.Allows(address);
  // A listed station is admitted however many others hold connections: the
  // cap keeps descriptors for it, not from it. The connection asking is
  // among those counted.
  const bool room = (listed_only_ && listed) || open_.size() <= max_connections_;
  const bool admit = listed && room;
  if (!listed) {
    FigureAdd(TFigure::DroppedRefusedPeer);
    LogRefusal(refused_log_, "ZMQ Peer Refused", address);
  } else if (!room) {
    FigureAdd(TFigure::StationConnectionsRefused);
    LogRefusal(full_log_, StrFmt("ZMQ Connections Full (%zu)", max_connections_).c_str(), address);
  }
  const std::string reply[] = {"1.0",
                               request_id,
                               admit ? "200" : "400",
                               admit ? "OK" : (listed ? "Too many connections" : "Address not allowed"),
                               "",
                               ""};
  for (size_t i = 0; i < std::size(reply); ++i) {
    int flags = i + 1 < std::size(reply) ? ZMQ_SNDMORE : 0;
    zmq_send(socket_, reply[i].data(), reply[i].size(), flags);
  }
}

}  // namespace kirv
