// The station side of the service's two ZeroMQ endpoints, as kirv-station
// uses it: a PUSH socket that reaches the PULL endpoint and a SUB socket that
// hears the PUB endpoint, each with a monitor that tells when the connection
// is really made (ZeroMQ's connect never fails by itself), so that an endpoint
// that does not answer is reported instead of waited for.
#pragma once

#include <cstdint>
#include <string>

namespace kirv::station {

// "tcp://host:port"; an IPv6 address is bracketed.
std::string EndpointAddress(const std::string& host, uint16_t port);

// One ZeroMQ context for the whole tool; terminated after every socket of it
// is closed (sockets are declared after it).
class StationContext {
 public:
  StationContext();
  ~StationContext();
  StationContext(const StationContext&) = delete;
  StationContext& operator=(const StationContext&) = delete;
  void* Handle() const { return context_; }

 private:
  void* context_;
};

class StationSocket {
 public:
  // `type` is ZMQ_PUSH or ZMQ_SUB. Connects at once; the connection is made
  // in the background and WaitConnected tells when it is.
  StationSocket(StationContext& context, int type, const std::string& host, uint16_t port);
  ~StationSocket();
  StationSocket(const StationSocket&) = delete;
  StationSocket& operator=(const StationSocket&) = delete;

  const std::string& Address() const { return address_; }

  // SUB only: receive the frames that begin with `prefix` ("" for all).
  void Subscribe(const std::string& prefix);

  // Waits up to `timeout_ms` for the endpoint to complete its handshake.
  // False with the reason in `error` when nothing listens there, nothing
  // answers in time, or the endpoint refuses this peer.
  bool WaitConnected(int timeout_ms, std::string& error);

  // Sends one frame; False with the reason when it cannot leave within
  // `timeout_ms`. A frame that was accepted is delivered before the socket
  // closes, but the close never waits longer than `timeout_ms` for it.
  bool Send(const std::string& frame, int timeout_ms, std::string& error);

  enum class ReceiveResult { Frame, TimedOut, Failed };
  // Waits up to `timeout_ms` (-1: without limit) for one frame. A lost or
  // regained connection ends the wait early with a text for the operator in
  // `notice` (empty otherwise), so callers loop to their own deadline.
  ReceiveResult Receive(std::string& frame, int timeout_ms, std::string& notice);

 private:
  // Reads one monitor event; False when none is waiting.
  bool ReadEvent(uint16_t& event, uint32_t& value);

  void* socket_ = nullptr;
  void* monitor_ = nullptr;  // PAIR socket that receives the socket's events
  std::string address_;
  bool refused_seen_ = false;  // a TCP connect was refused at least once
};

}  // namespace kirv::station
