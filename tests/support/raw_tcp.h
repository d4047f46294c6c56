// Raw TCP connections to a local port as a hostile peer opens them: they
// may send nothing at all (no ZeroMQ greeting, no HTTP request) or bytes of
// the test's choice, and the test learns when the server closes them. Built
// on a ZeroMQ STREAM socket, which connects without speaking any protocol,
// so the same code runs on every platform the tests build for.
#pragma once

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace kirv::testing {

class RawTcpPeers {
 public:
  RawTcpPeers() : ctx_(zmq_ctx_new()), sock_(zmq_socket(ctx_, ZMQ_STREAM)) {
    int linger = 0;
    int timeout = 5;  // Pump waits in short slices
    zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    int no_reconnect = 600000;  // a connection the server closed stays closed while a test runs
    zmq_setsockopt(sock_, ZMQ_RECONNECT_IVL, &no_reconnect, sizeof no_reconnect);
  }
  ~RawTcpPeers() {
    zmq_close(sock_);
    zmq_ctx_term(ctx_);
  }
  RawTcpPeers(const RawTcpPeers&) = delete;
  RawTcpPeers& operator=(const RawTcpPeers&) = delete;

  // Opens connection `id` (any short text unique among this object's) to
  // 127.0.0.1:port; it says nothing until Send.
  // `source`, when given, is the loopback address it comes from.
  void Connect(uint16_t port, const std::string& id, const std::string& source = "") {
    zmq_setsockopt(sock_, ZMQ_CONNECT_ROUTING_ID, id.data(), id.size());
    const std::string address =
        "tcp://" + (source.empty() ? std::string() : source + ":0;") + "127.0.0.1:" + std::to_string(port);
    zmq_connect(sock_, address.c_str());
  }
  // Sends `bytes` on connection `id` once it is open.
  bool Send(const std::string& id, const std::string& bytes) {
    return zmq_send(sock_, id.data(), id.size(), ZMQ_SNDMORE) >= 0 &&
           zmq_send(sock_, bytes.data(), bytes.size(), 0) >= 0;
  }
  // Takes what arrived within `wait`: connections opened and closed (an
  // empty frame, first for the open, then for the close) and bytes received.
  void Pump(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      char id[256];
      const int n = zmq_recv(sock_, id, sizeof id, 0);
      if (n < 0) continue;
      char data[65536];
      const int m = zmq_recv(sock_, data, sizeof data, 0);
      const std::string key(id, static_cast<size_t>(std::min(n, 255)));
      if (m > 0) {
        received_[key].append(data, static_cast<size_t>(std::min(m, static_cast<int>(sizeof data))));
      } else if (!open_.insert(key).second) {
        closed_.insert(key);
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  size_t Opened() const { return open_.size(); }
  size_t Closed() const { return closed_.size(); }
  bool IsClosed(const std::string& id) const { return closed_.count(id) != 0; }
  const std::string& Received(const std::string& id) { return received_[id]; }

 private:
  void* ctx_;
  void* sock_;
  std::set<std::string> open_;
  std::set<std::string> closed_;
  std::map<std::string, std::string> received_;
};

}  // namespace kirv::testing
