// Station-side sockets for the tests that talk to the endpoints: a PUSH that a station uses to
// reach the PULL endpoint and a SUB that receives what the PUB endpoint
// publishes, all over 127.0.0.1, a subscriber whose connection is watched,
// and a port nobody listens on.
#pragma once

#include <zmq.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kirv::testing {

// A TCP port that was free a moment ago (the system's choice), found
// through ZeroMQ's own wildcard bind so that it needs no socket calls of
// either platform. 0 when nothing could be bound.
inline uint16_t FreePort() {
  void* ctx = zmq_ctx_new();
  void* sock = zmq_socket(ctx, ZMQ_PULL);
  uint16_t port = 0;
  if (zmq_bind(sock, "tcp://127.0.0.1:*") == 0) {
    char endpoint[256] = {0};
    size_t len = sizeof endpoint - 1;
    // "tcp://127.0.0.1:<port>"
    if (zmq_getsockopt(sock, ZMQ_LAST_ENDPOINT, endpoint, &len) == 0) {
      if (const char* colon = std::strrchr(endpoint, ':')) port = static_cast<uint16_t>(std::atoi(colon + 1));
    }
  }
  int linger = 0;
  zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
  zmq_close(sock);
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
