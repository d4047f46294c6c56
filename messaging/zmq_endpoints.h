// The two ZeroMQ endpoints of station messaging: TPullServer, on which
// stations push their messages (used by the relay thread alone), and
// TPubServer, through which the service publishes to every station (sent to
// from several threads, serialised by its own lock). Each owns a context of
// its own; sockets exist from construction and are bound by Start.
//
// Beyond libzmq's defaults the endpoints set ZMQ_LINGER 0 (an unreachable
// subscriber must not hold up the exit), ZMQ_MAXMSGSIZE on both sockets (a
// hostile frame or subscription cannot make the service allocate without
// bound: a peer that sends a larger one is disconnected), high-water marks
// that keep each peer's queue to about kPeerQueueBytes, a short handshake
// interval (a connection that never greets is closed within
// kHandshakeIntervalMs) and a gate (zap_handler.h) that admits only the
// peers AllowFrom lists and, past the endpoint's most connections, only
// those.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/peer_allow_list.h"

namespace kirv {

class TZapHandler;

// High-water mark, in frames, for a peer queue of frames up to
// `largest_frame` bytes: kPeerQueueBytes of them, never fewer than 16.
int PeerQueueFrames(int64_t largest_frame);

// What the two endpoints share: context, socket, port, bind state.
class TZmqEndpoint {
 public:
  // Most bytes of frames queued for one peer: one subscriber that stops
  // reading holds at most this much of the service's memory.
  static constexpr int64_t kPeerQueueBytes = 16 * 1024 * 1024;
  static constexpr int kHandshakeIntervalMs = 3000;
  // Default most connections of one endpoint: one per station of the
  // largest site, with room (the station list records at most 1024).
  static constexpr int kDefaultMaxConnections = 1024;

  uint16_t Port() const { return FPort.load(std::memory_order_relaxed); }
  void SetPort(uint16_t port) { FPort.store(port, std::memory_order_relaxed); }
  bool Active() const { return FActive.load(std::memory_order_relaxed); }
  // Peers admitted once started; an empty list admits every peer. Set
  // before Start.
  void SetAllowFrom(TPeerAllowList allow) { FAllow = std::move(allow); }
  // Connections beyond which unlisted peers are refused (below 1: the
  // default). Set before Start.
  void SetMaxConnections(int max) { FMaxConnections = max > 0 ? max : kDefaultMaxConnections; }
  // Connections open now (0 before Start). Any thread.
  int OpenConnections() const;

  // Binds "tcp://*:<Port>"; True exactly when the bind succeeded, and at
  // once when already bound. A Port of 0 binds a port the system chooses,
  // which Port then reports. On failure `error`, when given, receives the
  // system's reason ("Address already in use").
  bool Start(std::string* error = nullptr);
  // Unbinds, closes the socket, Active False; True when a socket existed.
  bool Stop();

 protected:
  // `max_msg_size`: the largest frame a peer may send; `queue_frames`: the
  // high-water mark of each peer's queue, in frames.
  TZmqEndpoint(int socket_type, int64_t max_msg_size, int queue_frames);
  ~TZmqEndpoint();
  TZmqEndpoint(const TZmqEndpoint&) = delete;
  TZmqEndpoint& operator=(const TZmqEndpoint&) = delete;

  mutable std::mutex FSocketLock;  // guards FSocket's use and its closing, and FZap
  void* FSocket = nullptr;

 private:
  // After binding port 0: the port the system chose becomes Port.
  void NoteBoundPort();

  void* FZeroMQ = nullptr;  // the context, owned
  int64_t FMaxMsgSize;
  int FQueueFrames;
  int FMaxConnections = kDefaultMaxConnections;
  std::atomic<uint16_t> FPort{0};
  std::atomic<bool> FActive{false};
  std::string FBoundAddress;
  TPeerAllowList FAllow;
  std::unique_ptr<TZapHandler> FZap;
};

class TPullServer : public TZmqEndpoint {
 public:
  // The largest station message (an account change with its card and
  // purse sections) is a few KiB: 64 KiB leaves ample room, and bounds what
  // one pusher's queue holds to kPeerQueueBytes.
  static constexpr int64_t kDefaultMaxMsgSize = 64 * 1024;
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
  // `largest_frame`: the largest frame published (the relayed frame of the
  // largest message the PULL endpoint takes); the queue of each subscriber
  // holds kPeerQueueBytes of such frames.
  explicit TPubServer(int64_t max_subscribe_size = kDefaultMaxSubscribeSize,
                      int64_t largest_frame = TPullServer::kDefaultMaxMsgSize);

  // Sends AMsg as one frame; True unless the send reports failure (also
  // False once stopped). Callable from any thread.
  bool SendString(const std::string& AMsg);

 private:
  static constexpr int kSendsPerEventsCheck = 8;
  int FSentSinceEvents = 0;  // guarded by FSocketLock
};

}  // namespace kirv
