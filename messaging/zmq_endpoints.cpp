// The PULL and PUB endpoints over libzmq's C interface.
#include "messaging/zmq_endpoints.h"

#include <zmq.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "messaging/zap_handler.h"

namespace kirv {

int PeerQueueFrames(int64_t largest_frame) {
  const int64_t frames = TZmqEndpoint::kPeerQueueBytes / std::max<int64_t>(largest_frame, 1);
  return static_cast<int>(std::clamp<int64_t>(frames, 16, 1000));
}

TZmqEndpoint::TZmqEndpoint(int socket_type, int64_t max_msg_size, int queue_frames)
    : FMaxMsgSize(max_msg_size), FQueueFrames(queue_frames) {
  FZeroMQ = zmq_ctx_new();
  if (FZeroMQ != nullptr) FSocket = zmq_socket(FZeroMQ, socket_type);
  // The time-outs are set again by Start; setting them now keeps a receive
  // on an endpoint that was never started from blocking for ever.
  if (FSocket != nullptr) {
    int timeout = 1000;
    int linger = 0;
    zmq_setsockopt(FSocket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(FSocket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(FSocket, ZMQ_LINGER, &linger, sizeof linger);
  }
}

TZmqEndpoint::~TZmqEndpoint() {
  {
    std::lock_guard g(FSocketLock);
    if (FSocket != nullptr) zmq_close(FSocket);
    FSocket = nullptr;
  }
  // zmq_ctx_term blocks until every socket of the context is closed, so with the handler's socket
  // still open the destructor would hang.
  FZap.reset();  // its socket must be closed before the context ends
  if (FZeroMQ != nullptr) zmq_ctx_term(FZeroMQ);
}

bool TZmqEndpoint::Start(std::string* error) {
  std::lock_guard g(FSocketLock);
  if (FSocket == nullptr) {
    if (error != nullptr) *error = "endpoint closed";
    return false;
  }
  // A second bind of the same address would fail and mark a working
  // endpoint inactive.
  if (FActive.load(std::memory_order_relaxed)) return true;
  int timeout = 1000;
  int linger = 0;
  zmq_setsockopt(FSocket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  zmq_setsockopt(FSocket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
  zmq_setsockopt(FSocket, ZMQ_LINGER, &linger, sizeof linger);
  if (FMaxMsgSize > 0) zmq_setsockopt(FSocket, ZMQ_MAXMSGSIZE, &FMaxMsgSize, sizeof FMaxMsgSize);
  // Each peer's queue, either way: a subscriber that stops reading, or a
  // pusher faster than the relay, holds at most kPeerQueueBytes.
  zmq_setsockopt(FSocket, ZMQ_SNDHWM, &FQueueFrames, sizeof FQueueFrames);
  zmq_setsockopt(FSocket, ZMQ_RCVHWM, &FQueueFrames, sizeof FQueueFrames);
  // libzmq keeps a connection that never greets for 30 s by default: a
  // peer reopening such connections would hold the descriptors.
  int handshake = kHandshakeIntervalMs;
  zmq_setsockopt(FSocket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof handshake);
  if (FZap == nullptr) {
    // The gate counts connections from the socket's events; its monitor
    // exists before the bind so that no connection goes uncounted.
    if (zmq_socket_monitor(FSocket, TZapHandler::kMonitorAddress, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) {
      if (error != nullptr) *error = "endpoint monitor not started";
      return false;
    }
    FZap = std::make_unique<TZapHandler>(FZeroMQ, FAllow, Port(), FMaxConnections);
  }
  if (!FZap->Ok()) {
    if (error != nullptr) *error = "ZAP handler not started";
    return false;
  }
  zmq_setsockopt(FSocket, ZMQ_ZAP_DOMAIN, TZapHandler::kDomain, std::strlen(TZapHandler::kDomain));
  std::string address = StrFmt("tcp://*:%d", static_cast<int>(Port()));
  bool ok = zmq_bind(FSocket, address.c_str()) == 0;
  if (ok) {
    FBoundAddress = address;
    if (Port() == 0) NoteBoundPort();
    FZap->SetPort(Port());
  } else if (error != nullptr) {
    *error = zmq_strerror(zmq_errno());
  }
  FActive.store(ok, std::memory_order_relaxed);
  return ok;
}

void TZmqEndpoint::NoteBoundPort() {
  // "tcp://0.0.0.0:<port>": the port follows the last colon. The unbind
  // then names the same endpoint.
  char last[256] = {};
  size_t size = sizeof last - 1;
  if (zmq_getsockopt(FSocket, ZMQ_LAST_ENDPOINT, last, &size) != 0) return;
  const std::string endpoint(last);
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return;
  SetPort(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
  FBoundAddress = endpoint;
}

int TZmqEndpoint::OpenConnections() const {
  std::lock_guard g(FSocketLock);
  return FZap != nullptr ? FZap->OpenConnections() : 0;
}

bool TZmqEndpoint::Stop() {
  std::lock_guard g(FSocketLock);
  if (FSocket == nullptr) {
    FActive.store(false, std::memory_order_relaxed);
    return false;
  }
  if (!FBoundAddress.empty()) zmq_unbind(FSocket, FBoundAddress.c_str());
  zmq_close(FSocket);
  FSocket = nullptr;
  FActive.store(false, std::memory_order_relaxed);
  return true;
}

TPullServer::TPullServer(int64_t max_msg_size) : TZmqEndpoint(ZMQ_PULL, max_msg_size, PeerQueueFrames(max_msg_size)) {}

bool TPullServer::ReceiveString(std::string& AMsg) {
  std::string peer;
  return ReceiveString(AMsg, peer);
}

bool TPullServer::ReceiveString(std::string& AMsg, std::string& peer) {
  AMsg.clear();
  peer.clear();
  std::lock_guard g(FSocketLock);
  if (FSocket == nullptr) return true;
  zmq_msg_t msg;
  zmq_msg_init(&msg);
  if (zmq_msg_recv(&msg, FSocket, 0) >= 0) {
    AMsg.assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    if (const char* address = zmq_msg_gets(&msg, "Peer-Address"); address != nullptr) peer.assign(address);
  }
  zmq_msg_close(&msg);
  return true;
}

bool TPullServer::HasWaiting() {
  std::lock_guard g(FSocketLock);
  if (FSocket == nullptr) return false;
  int events = 0;
  size_t size = sizeof events;
  return zmq_getsockopt(FSocket, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN) != 0;
}

TPubServer::TPubServer(int64_t max_subscribe_size, int64_t largest_frame)
    : TZmqEndpoint(ZMQ_PUB, max_subscribe_size, PeerQueueFrames(largest_frame)) {}

bool TPubServer::SendString(const std::string& AMsg) {
  std::lock_guard g(FSocketLock);
  if (FSocket == nullptr) return false;
  zmq_msg_t msg;
  if (zmq_msg_init_size(&msg, AMsg.size()) != 0) return false;
  if (!AMsg.empty()) std::memcpy(zmq_msg_data(&msg), AMsg.data(), AMsg.size());
  bool ok = zmq_msg_send(&msg, FSocket, 0) >= 0;
  zmq_msg_close(&msg);
  // A subscriber's queue counts as full by what this side has sent less
  // what it has last heard the I/O thread took, and libzmq reads that news
  // only now and then while sends follow each other closely. Asking for the
  // socket's events reads it: a burst then loses no frame to a subscriber
  // that keeps up, however short its queue.
  if (++FSentSinceEvents >= kSendsPerEventsCheck) {
    FSentSinceEvents = 0;
    int events = 0;
    size_t size = sizeof events;
    zmq_getsockopt(FSocket, ZMQ_EVENTS, &events, &size);
  }
  return ok;
}

}  // namespace kirv
