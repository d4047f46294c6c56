// The two ZeroMQ endpoints of station messaging: TPullServer, on which
// stations push their messages (used by the relay thread alone), and
// TPubServer, through which the service publishes to every station (sent to
// from several threads, serialised by its own lock). Each owns a context of
// its own; sockets exist from construction and are bound by Start.
//
// Beyond libzmq's defaults the endpoints set ZMQ_LINGER 0 (an unreachable
// subscriber must not hold up the exit), ZMQ_MAXMSGSIZE on both sockets (a
// hostile frame or subscription cannot make the service allocate without
// bound: a peer that sends a larger one is disconnected) and, when
// AllowFrom is set, a ZAP domain so that only listed peers connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/peer_allow_list.h"

namespace kirv {

class TZapHandler;

// What the two endpoints share: context, socket, port, bind state.
class TZmqEndpoint {
 public:
  uint16_t Port() const { return FPort.load(std::memory_order_relaxed); }
  void SetPort(uint16_t port) { FPort.store(port, std::memory_order_relaxed); }
  bool Active() const { return FActive.load(std::memory_order_relaxed); }
  // Peers admitted once started; an empty list admits every peer. Set
  // before Start.
  void SetAllowFrom(TPeerAllowList allow) { FAllow = std::move(allow); }

  // Binds "tcp://*:<Port>"; True exactly when the bind succeeded, and at
  // once when already bound. On failure `error`, when given, receives the
  // system's reason ("Address already in use").
  bool Start(std::string* error = nullptr);
  // Unbinds, closes the socket, Active False; True when a socket existed.
  bool Stop();

 protected:
  TZmqEndpoint(int socket_type, int64_t max_msg_size);
  ~TZmqEndpoint();
  TZmqEndpoint(const TZmqEndpoint&) = delete;
  TZmqEndpoint& operator=(const TZmqEndpoint&) = delete;

  std::mutex FSocketLock;  // guards FSocket's use and its closing
  void* FSocket = nullptr;

 private:
  void* FZeroMQ = nullptr;  // the context, owned
  int64_t FMaxMsgSize;
  std::atomic<uint16_t> FPort{0};
  std::atomic<bool> FActive{false};
  std::string FBoundAddress;
  TPeerAllowList FAllow;
  std::unique_ptr<TZapHandler> FZap;
};

class TPullServer : public TZmqEndpoint {
 public:
  static constexpr int64_t kDefaultMaxMsgSize = 1024 * 1024;
  explicit TPullServer(int64_t max_msg_size = kDefaultMaxMsgSize);

  // Clears AMsg and waits up to 1000 ms for one frame, whose bytes become
  // AMsg. True whenever the endpoint exists, so True with an empty AMsg
  // means nothing arrived (also after Stop).
  bool ReceiveString(std::string& AMsg);
  // The same, with the sending peer's address ("127.0.0.1", empty when the
  // transport does not say) in `peer`.
  bool ReceiveString(std::string& AMsg, std::string& peer);
  // Whether a frame is waiting to be received now.
  bool HasWaiting();
};

class TPubServer : public TZmqEndpoint {
 public:
  // What a PUB socket receives are its subscribers' subscriptions, each
  // held for as long as the subscriber stays connected (and costing many
  // times its size). Topics are two characters; a subscriber that sends a
  // larger frame is disconnected instead.
  static constexpr int64_t kDefaultMaxSubscribeSize = 256;
  explicit TPubServer(int64_t max_subscribe_size = kDefaultMaxSubscribeSize);

  // Sends AMsg as one frame; True unless the send reports failure (also
  // False once stopped). Callable from any thread.
  bool SendString(const std::string& AMsg);
};

}  // namespace kirv
