// The HTTP servers' queue of connections waiting to be accepted: a burst of
// connections far past httplib's own five is taken by the system at once,
// while nothing accepts, instead of being dropped for the clients to try
// again a second or more later.
#include "comm/http_listen_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace kirv {
namespace {

// Opens a connection to 127.0.0.1:`port` without blocking; true when the
// handshake completes within `wait_ms`. The socket goes to `fds`.
bool ConnectsWithin(uint16_t port, int wait_ms, std::vector<int>& fds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  fds.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, wait_ms) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

TEST(HttpListenQueue, ABurstFarPastFiveWaitsInTheQueue) {
  httplib::Server server;
  THttpListenQueue queue;
  bool options_ran = false;
  queue.Install(server, [&](socket_t sock) {
    options_ran = true;
    httplib::default_socket_options(sock);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  EXPECT_TRUE(options_ran);  // the server's own options still apply
  ASSERT_TRUE(queue.Widen());

  // Nothing accepts: every connection the queue holds completes its
  // handshake; one the queue has no room for is dropped and does not.
  std::vector<int> fds;
  int connected = 0;
  while (connected < 200 && ConnectsWithin(static_cast<uint16_t>(port), 300, fds)) ++connected;
  EXPECT_EQ(connected, 200);
  for (const int fd : fds) close(fd);
}

TEST(HttpListenQueue, NothingToWidenBeforeABind) {
  httplib::Server server;
  THttpListenQueue queue;
  queue.Install(server);
  EXPECT_FALSE(queue.Widen());
}

}  // namespace
}  // namespace kirv
