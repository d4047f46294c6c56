// The queue of connections waiting to be accepted by the service's HTTP
// servers (the gateway, the monitoring endpoint). httplib listens with a
// queue of 5, and Debian's build of it has that figure compiled in: past
// five, a burst of terminal requests or scrapes has its connections dropped,
// and the clients try again a second or more later, or give up.
//
//   THttpListenQueue queue;
//   queue.Install(server, MySocketOptions);   // before the bind
//   if (server.bind_to_port(host, port)) queue.Widen();
//
// One object per server, used by the thread that binds it.
#pragma once

#include <httplib.h>

#include "common/platform/tcp_socket.h"

namespace kirv {

class THttpListenQueue {
 public:
  // Connections that may wait to be accepted.
  static constexpr int kLength = 1024;

  // Sets `server`'s socket options to `options` (httplib's own when none)
  // and notes the socket they are applied to, the one the bind then uses.
  void Install(httplib::Server& server, httplib::SocketOptions options = httplib::default_socket_options);
  // After a successful bind: the noted socket's queue is kLength long.
  // False when no socket was noted or the system refused.
  bool Widen();

 private:
  platform::NativeSocket sock_ = platform::kNoSocket;
};

}  // namespace kirv
