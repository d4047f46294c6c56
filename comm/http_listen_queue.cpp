#include "comm/http_listen_queue.h"

#include <utility>

namespace kirv {

void THttpListenQueue::Install(httplib::Server& server, httplib::SocketOptions options) {
  // The bind tries each address the host name gives with a socket of its
  // own; the last one noted is the one that was bound.
  server.set_socket_options([this, options = std::move(options)](socket_t sock) {
    sock_ = static_cast<platform::NativeSocket>(sock);
    if (options) options(sock);
  });
}

bool THttpListenQueue::Widen() { return sock_ != platform::kNoSocket && platform::SetListenQueue(sock_, kLength); }

}  // namespace kirv
