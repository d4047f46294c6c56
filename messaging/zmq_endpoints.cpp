// The PULL and PUB endpoints over libzmq's C interface.
#include "messaging/zmq_endpoints.h"

#include <zmq.h>

#include <cstring>

#include "common/text.h"
#include "messaging/zap_handler.h"

namespace kirv {

TZmqEndpoint::TZmqEndpoint(int socket_type, int64_t max_msg_size) : FMaxMsgSize(max_msg_size) {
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
  if (!FAllow.Empty()) {
    if (FZap == nullptr) FZap = std::make_unique<TZapHandler>(FZeroMQ, FAllow, Port());
    if (!FZap->Ok()) {
      if (error != nullptr) *error = "ZAP handler not started";
      return false;
    }
    zmq_setsockopt(FSocket, ZMQ_ZAP_DOMAIN, TZapHandler::kDomain, std::strlen(TZapHandler::kDomain));
  }
  std::string address = StrFmt("tcp://*:%d", static_cast<int>(Port()));
  bool ok = zmq_bind(FSocket, address.c_str()) == 0;
  if (ok) {
    FBoundAddress = address;
  } else if (error != nullptr) {
    *error = zmq_strerror(zmq_errno());
  }
  FActive.store(ok, std::memory_order_relaxed);
  return ok;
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

TPullServer::TPullServer(int64_t max_msg_size) : TZmqEndpoint(ZMQ_PULL, max_msg_size) {}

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

TPubServer::TPubServer(int64_t max_subscribe_size) : TZmqEndpoint(ZMQ_PUB, max_subscribe_size) {}

bool TPubServer::SendString(const std::string& AMsg) {
  std::lock_guard g(FSocketLock);
  if (FSocket == nullptr) return false;
  zmq_msg_t msg;
  if (zmq_msg_init_size(&msg, AMsg.size()) != 0) return false;
  if (!AMsg.empty()) std::memcpy(zmq_msg_data(&msg), AMsg.data(), AMsg.size());
  bool ok = zmq_msg_send(&msg, FSocket, 0) >= 0;
  zmq_msg_close(&msg);
  return ok;
}

}  // namespace kirv
