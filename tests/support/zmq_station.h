// Station-side sockets for the tests that talk to the endpoints: a PUSH that a station uses to
// reach the PULL endpoint and a SUB that receives what the PUB endpoint
// publishes, all over 127.0.0.1, a subscriber whose connection is watched,
// and a port nobody listens on.
#pragma once

#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kirv::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, for an endpoint the
// test binds (or has a child bind) next. It lies below the systems' ranges
// for the local ends of outgoing connections (from 32768 on Linux, 49152 on
// Windows): a port the system hands out for a wildcard bind is free again
// once the probe closes, and any test's outgoing connection may take it
// before the endpoint binds, which at full parallelism happens. Each process
// walks the range from a place of its own; a port is taken when ZeroMQ can
// bind it (no socket calls of either platform). 0 when none could be bound.
inline uint16_t FreePort() {
  constexpr unsigned kFirst = 20000, kCount = 12000;
  static std::atomic<unsigned> next{0};
  static const unsigned start = static_cast<unsigned>(
      (static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) / 1000) % kCount);
  void* ctx = zmq_ctx_new();
  uint16_t port = 0;
  for (int attempt = 0; attempt < 500 && port == 0; ++attempt) {
    const unsigned candidate = kFirst + (start + 7919u * next.fetch_add(1)) % kCount;
    void* sock = zmq_socket(ctx, ZMQ_PULL);
    int linger = 0;
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(sock, ("tcp://127.0.0.1:" + std::to_string(candidate)).c_str()) == 0)
      port = static_cast<uint16_t>(candidate);
    zmq_close(sock);
  }
  zmq_ctx_term(ctx);
  return port;
}

class StationSocket {
 public:
  StationSocket(int type, uint16_t port) : StationSocket(type, "tcp://127.0.0.1:" + std::to_string(port)) {}
  // `endpoint` as zmq_connect takes it ("tcp://source;address" picks the
  // local address the connection comes from).
  StationSocket(int type, const std::string& endpoint) : ctx_(zmq_ctx_new()), sock_(zmq_socket(ctx_, type)) {
    int linger = 0;
    int timeout = 200;
    zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    if (type == ZMQ_SUB) zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(sock_, endpoint.c_str());
  }
  ~StationSocket() {
    zmq_close(sock_);
    zmq_ctx_term(ctx_);
  }
  StationSocket(const StationSocket&) = delete;
  StationSocket& operator=(const StationSocket&) = delete;

  bool Send(const std::string& text) { return zmq_send(sock_, text.data(), text.size(), 0) >= 0; }
  // One frame, or empty after the 200 ms time-out.
  std::string Receive() {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    std::string out;
    if (zmq_msg_recv(&msg, sock_, 0) >= 0) out.assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    zmq_msg_close(&msg);
    return out;
  }
  void SetSubscribe(const std::string& prefix) {
    zmq_setsockopt(sock_, ZMQ_UNSUBSCRIBE, "", 0);
    zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, prefix.data(), prefix.size());
  }

 private:
  void* ctx_;
  void* sock_;
};

// A subscriber as a hostile peer would run it: its subscriptions are sent on
// connecting, and its monitor reports when the endpoint drops it. (libzmq
// keeps a subscription in a tree one level per byte and recurses through
// it: topics of more than about 64 KiB overflow this side's stack.)
class MonitoredSubscriber {
 public:
  MonitoredSubscriber(uint16_t port, const std::vector<std::string>& topics)
      : ctx_(zmq_ctx_new()), sub_(zmq_socket(ctx_, ZMQ_SUB)) {
    int linger = 0;
    int no_reconnect = -1;  // one connection: a dropped one stays dropped
    int wait_ms = 10000;
    zmq_setsockopt(sub_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sub_, ZMQ_RECONNECT_IVL, &no_reconnect, sizeof no_reconnect);
    for (const std::string& topic : topics) zmq_setsockopt(sub_, ZMQ_SUBSCRIBE, topic.data(), topic.size());
    const std::string monitor = "inproc://subscriber-monitor";
    zmq_socket_monitor(sub_, monitor.c_str(), ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED);
    monitor_ = zmq_socket(ctx_, ZMQ_PAIR);
    zmq_setsockopt(monitor_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(monitor_, ZMQ_RCVTIMEO, &wait_ms, sizeof wait_ms);
    zmq_connect(monitor_, monitor.c_str());
    zmq_connect(sub_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  }
  ~MonitoredSubscriber() {
    zmq_close(monitor_);
    zmq_close(sub_);
    zmq_ctx_term(ctx_);
  }
  MonitoredSubscriber(const MonitoredSubscriber&) = delete;
  MonitoredSubscriber& operator=(const MonitoredSubscriber&) = delete;

  // The next event of the connection, 0 when none came within 10 s.
  int NextEvent() {
    zmq_msg_t head;
    zmq_msg_init(&head);
    int event = 0;
    if (zmq_msg_recv(&head, monitor_, 0) >= 6) {
      uint16_t id;
      std::memcpy(&id, zmq_msg_data(&head), sizeof id);
      event = id;
      zmq_msg_t address;  // the second frame names the endpoint
      zmq_msg_init(&address);
      zmq_msg_recv(&address, monitor_, 0);
      zmq_msg_close(&address);
    }
    zmq_msg_close(&head);
    return event;
  }

 private:
  void* ctx_;
  void* sub_;
  void* monitor_ = nullptr;
};

// Publishes a probe through `pub` until `sub` receives it (a subscription
// reaches the publisher asynchronously), then drains whatever else came: from
// then on `sub` sees every frame `pub` sends. False when the probe never came.
template <typename Publisher>
bool JoinSubscriber(Publisher& pub, StationSocket& sub, int tries = 50) {
  bool joined = false;
  for (int i = 0; i < tries && !joined; ++i) {
    pub.SendString("99 probe");
    joined = sub.Receive() == "99 probe";
  }
  while (!sub.Receive().empty()) {
  }
  return joined;
}

}  // namespace kirv::testing
