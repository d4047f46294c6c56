// Station-side ZeroMQ sockets of kirv-station with their connection monitors.
#include "tools/station/station_socket.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/text.h"

namespace kirv::station {

namespace {

// Every event the tool reacts to: a TCP attempt that failed (nothing
// listens), the end of the handshake either way, and a lost connection.
constexpr int kMonitoredEvents = ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                 ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void SetInt(void* socket, int option, int value) { zmq_setsockopt(socket, option, &value, sizeof value); }

}  // namespace

std::string EndpointAddress(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return StrFmt("tcp://%s%s%s:%u", ipv6 ? "[" : "", host.c_str(), ipv6 ? "]" : "", static_cast<unsigned>(port));
}

StationContext::StationContext() : context_(zmq_ctx_new()) {}

StationContext::~StationContext() {
  if (context_ != nullptr) zmq_ctx_term(context_);
}

StationSocket::StationSocket(StationContext& context, int type, const std::string& host, uint16_t port)
    : address_(EndpointAddress(host, port)) {
  static std::atomic<int> monitor_count{0};
  socket_ = zmq_socket(context.Handle(), type);
  if (socket_ == nullptr) return;
  // Nothing the tool sends may hold up its exit; Send raises the linger
  // for the one frame it has handed over.
  SetInt(socket_, ZMQ_LINGER, 0);
  // A PUSH queues nothing for a connection that is not complete, so a frame
  // is either on its way to a live endpoint or refused by the send time-out.
  if (type == ZMQ_PUSH) SetInt(socket_, ZMQ_IMMEDIATE, 1);
  if (address_.find('[') != std::string::npos) SetInt(socket_, ZMQ_IPV6, 1);

  const std::string monitor_address = StrFmt("inproc://kirv-station-monitor-%d", ++monitor_count);
  if (zmq_socket_monitor(socket_, monitor_address.c_str(), kMonitoredEvents) == 0) {
    monitor_ = zmq_socket(context.Handle(), ZMQ_PAIR);
    SetInt(monitor_, ZMQ_LINGER, 0);
    zmq_connect(monitor_, monitor_address.c_str());
  }
  zmq_connect(socket_, address_.c_str());
}

StationSocket::~StationSocket() {
  if (socket_ != nullptr) {
    zmq_socket_monitor(socket_, nullptr, 0);
    zmq_close(socket_);
  }
  if (monitor_ != nullptr) zmq_close(monitor_);
}

void StationSocket::Subscribe(const std::string& prefix) {
  zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, prefix.data(), prefix.size());
}

bool StationSocket::ReadEvent(uint16_t& event, uint32_t& value) {
  // Two frames per event: 2 bytes event number and 4 bytes value, then the
  // endpoint's address.
  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, monitor_, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return false;
  }
  bool ok = zmq_msg_size(&part) >= 6;
  if (ok) {
    const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&part));
    std::memcpy(&event, data, sizeof event);
    std::memcpy(&value, data + 2, sizeof value);
  }
  while (zmq_msg_more(&part)) {
    zmq_msg_close(&part);
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, monitor_, 0) < 0) break;
  }
  zmq_msg_close(&part);
  return ok;
}

bool StationSocket::WaitConnected(int timeout_ms, std::string& error) {
  if (socket_ == nullptr || monitor_ == nullptr) {
    error = StrFmt("%s: cannot create a ZeroMQ socket: %s", address_.c_str(), zmq_strerror(zmq_errno()));
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    zmq_pollitem_t item{monitor_, 0, ZMQ_POLLIN, 0};
    const int ready = zmq_poll(&item, 1, RemainingMs(deadline));
    if (ready < 0 && zmq_errno() != EINTR) break;
    uint16_t event = 0;
    uint32_t value = 0;
    while (ReadEvent(event, value)) {
      switch (event) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: return true;
        case ZMQ_EVENT_CONNECT_RETRIED: refused_seen_ = true; break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
          error = StrFmt(
              "%s refused this station (status %u): the service admits only the addresses of its "
              "[ZEROMQ] AllowFrom setting",
              address_.c_str(), value);
          return false;
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
          error = StrFmt("%s: the ZeroMQ handshake failed (code 0x%x); is this a ZeroMQ endpoint of the service?",
                         address_.c_str(), value);
          return false;
        default: break;
      }
    }
    if (RemainingMs(deadline) == 0) break;
  }
  error = refused_seen_ ? StrFmt(
                              "nothing listens at %s (tried for %d ms); is the service running, and has it "
                              "finished its first cache load? It binds its endpoints only then",
                              address_.c_str(), timeout_ms)
                        : StrFmt("no answer from %s within %d ms", address_.c_str(), timeout_ms);
  return false;
}

bool StationSocket::Send(const std::string& frame, int timeout_ms, std::string& error) {
  SetInt(socket_, ZMQ_SNDTIMEO, timeout_ms);
  if (zmq_send(socket_, frame.data(), frame.size(), 0) < 0) {
    error = zmq_errno() == EAGAIN ? StrFmt("%s did not take the message within %d ms", address_.c_str(), timeout_ms)
                                  : StrFmt("%s: send failed: %s", address_.c_str(), zmq_strerror(zmq_errno()));
    return false;
  }
  // The frame is queued, not yet written: without a linger the close would
  // drop it. Bounded, so a connection lost just now cannot hang the exit.
  SetInt(socket_, ZMQ_LINGER, timeout_ms);
  return true;
}

StationSocket::ReceiveResult StationSocket::Receive(std::string& frame, int timeout_ms, std::string& notice) {
  frame.clear();
  notice.clear();
  zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
  const int count = monitor_ != nullptr ? 2 : 1;
  const int ready = zmq_poll(items, count, timeout_ms);
  if (ready < 0) return zmq_errno() == EINTR ? ReceiveResult::TimedOut : ReceiveResult::Failed;
  if (count == 2 && (items[1].revents & ZMQ_POLLIN) != 0) {
    uint16_t event = 0;
    uint32_t value = 0;
    while (ReadEvent(event, value)) {
      if (event == ZMQ_EVENT_DISCONNECTED) notice = StrFmt("connection to %s lost; reconnecting", address_.c_str());
      if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) notice = StrFmt("connected to %s", address_.c_str());
    }
  }
  if ((items[0].revents & ZMQ_POLLIN) == 0) return ReceiveResult::TimedOut;

  zmq_msg_t part;
  zmq_msg_init(&part);
  if (zmq_msg_recv(&part, socket_, ZMQ_DONTWAIT) < 0) {
    zmq_msg_close(&part);
    return ReceiveResult::TimedOut;
  }
  frame.assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
  // A station message is one frame; further parts of a stray multi-part
  // message are read and dropped.
  while (zmq_msg_more(&part)) {
    zmq_msg_close(&part);
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, socket_, 0) < 0) break;
  }
  zmq_msg_close(&part);
  return ReceiveResult::Frame;
}

}  // namespace kirv::station
