// TCP sockets of the platform on 127.0.0.1: connect and accept, the waits
// with their time-outs, whole sends, both ends' addresses and the closing.
#include "common/platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kirv::platform {
namespace {

using std::chrono::milliseconds;

// A listener on a free local port with one accepted connection.
class PlatformTcpSocket : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which LocalAddress reads back into port_ for the
  // connect and for the later address checks. A failed ASSERT here leaves SetUp at once, and gtest
  // then skips the test body, so the tests can take three open sockets for granted.
  void SetUp() override {
    std::string error;
    listener_ = TcpSocket::Listen("127.0.0.1", 0, error);
    ASSERT_TRUE(listener_.IsOpen()) << error;
    std::string ip;
    ASSERT_TRUE(LocalAddress(listener_.Get(), ip, port_));
    EXPECT_EQ(ip, "127.0.0.1");
    // The connect comes before the accept on a single thread: the system completes the handshake
    // for a listening socket, and the connection waits in its queue until Accept takes it.
    client_ = TcpSocket::Connect("127.0.0.1", port_, milliseconds(5000), error);
    ASSERT_TRUE(client_.IsOpen()) << error;
    server_ = listener_.Accept(milliseconds(5000));
    ASSERT_TRUE(server_.IsOpen());
  }

  // Everything the server end receives until `size` bytes or the end.
  std::string ReceiveOnServer(size_t size) {
    // The 5000 ms limit applies to each wait, not to the whole call. A time-out, an error or the
    // end of the stream returns what has come so far, so callers must compare the result
    // themselves. A read is not cut down to `size`, so the text can be longer than asked when more
    // bytes are waiting.
    std::string got;
    char buffer[4096];
    while (got.size() < size && WaitReadable(server_.Get(), 5000)) {
      const ptrdiff_t n = ReceiveSome(server_.Get(), buffer, sizeof buffer);
      // Zero is the peer's orderly end and a negative count a failure; neither may reach append,
      // where a negative value would turn into a huge size.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  TcpSocket listener_;
  TcpSocket client_;
  TcpSocket server_;
  int port_ = 0;
};

TEST_F(PlatformTcpSocket, BothEndsKnowTheirAddresses) {
  std::string client_local, server_peer, server_local;
  int client_port = 0, peer_port = 0, server_port = 0;
  ASSERT_TRUE(LocalAddress(client_.Get(), client_local, client_port));
  ASSERT_TRUE(PeerAddress(server_.Get(), server_peer, peer_port));
  ASSERT_TRUE(LocalAddress(server_.Get(), server_local, server_port));
  EXPECT_EQ(server_peer, "127.0.0.1");
  // The client's port was picked by the system, so the test can only compare the two views of it:
  // the client's own local port and the peer port the server sees.
  EXPECT_EQ(peer_port, client_port);
  EXPECT_EQ(server_local, "127.0.0.1");
  EXPECT_EQ(server_port, port_);
  // Marker values show that a failed lookup leaves its outputs alone. A listening socket has no
  // peer, which makes the call fail.
  std::string ip = "unchanged";
  int port = -7;
  EXPECT_FALSE(PeerAddress(listener_.Get(), ip, port));
  EXPECT_EQ(ip, "unchanged");
  EXPECT_EQ(port, -7);
}

TEST_F(PlatformTcpSocket, WaitsTimeOutUntilBytesArrive) {
  EXPECT_FALSE(WaitReadable(server_.Get(), 0));
  EXPECT_FALSE(WaitReadable(server_.Get(), 50));
  EXPECT_TRUE(WaitWritable(client_.Get(), 0));
  // Four bytes fit easily into the empty send buffer, so a single SendSome takes them all and no
  // loop is needed.
  ASSERT_EQ(SendSome(client_.Get(), "ping", 4), 4);
  EXPECT_EQ(ReceiveOnServer(4), "ping");
  // SetUp already accepted the one connection made, so this wait runs out and yields a socket that
  // is not open.
  EXPECT_FALSE(listener_.Accept(milliseconds(20)).IsOpen());
}

TEST_F(PlatformTcpSocket, LargeSendsArriveWholeAndTheEndReadsAsZero) {
  // More than the socket buffers hold: SendAll waits for the reader.
  const std::string big(8 << 20, 'k');
  std::string got;
  // 8 << 20 is 8388608 bytes. Without a second thread reading, SendAll would fill the buffers and
  // stall until its time-out. `got` belongs to the reader until join returns, so it is not looked
  // at before.
  std::thread reader([&] { got = ReceiveOnServer(big.size()); });
  EXPECT_TRUE(client_.SendAll(big.data(), big.size(), milliseconds(5000)));
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
  // Release gives the handle up first, so client_ does not close it a second time when the fixture
  // is destroyed.
  ShutdownAndClose(client_.Release());
  char byte = 0;
  // The end of the stream counts as readable, so the wait succeeds although no byte is left, and
  // the read then returns 0.
  ASSERT_TRUE(WaitReadable(server_.Get(), 5000));
  EXPECT_EQ(ReceiveSome(server_.Get(), &byte, 1), 0);
}

TEST_F(PlatformTcpSocket, SendsToAPeerThatHasGoneFailWithoutASignal) {
  server_.Close();
  const std::string block(1 << 16, 'x');
  bool failed = false;
  // The first sends after the peer's close may still succeed, because the bytes only go into the
  // local buffer before the reset comes back. Up to 64 blocks of 65536 bytes, 4 MiB in all, give
  // the failure time to show. On POSIX an unhandled SIGPIPE would end the whole test program here.
  for (int i = 0; i < 64 && !failed; ++i) failed = !client_.SendAll(block.data(), block.size(), milliseconds(1000));
  EXPECT_TRUE(failed);
}

TEST(PlatformTcpConnect, RefusedAndInvalidAddressesFail) {
  std::string error;
  // A port nobody listens on any more.
  int port = 0;
  {
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, error);
    ASSERT_TRUE(listener.IsOpen()) << error;
    std::string ip;
    ASSERT_TRUE(LocalAddress(listener.Get(), ip, port));
  }
  error.clear();
  EXPECT_FALSE(TcpSocket::Connect("127.0.0.1", port, milliseconds(5000), error).IsOpen());
  EXPECT_FALSE(error.empty());
  // A host name, an empty text and an octet above 255 are all refused without any name lookup.
  // Connect's message is compared in full; for Listen it is enough that there is one.
  for (const char* bad : {"localhost", "", "127.0.0.256"}) {
    error.clear();
    EXPECT_FALSE(TcpSocket::Connect(bad, port, milliseconds(100), error).IsOpen()) << bad;
    EXPECT_EQ(error, std::string("not a numeric address: ") + bad);
    error.clear();
    EXPECT_FALSE(TcpSocket::Listen(bad, 0, error).IsOpen()) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(PlatformTcpConnect, AnOwnerHandsItsSocketOnAndClosesOnce) {
  std::string error;
  TcpSocket first = TcpSocket::Listen("127.0.0.1", 0, error);
  ASSERT_TRUE(first.IsOpen()) << error;
  const NativeSocket handle = first.Get();
  // The moved-from owners are read on purpose: each must report itself closed, or two objects
  // would close the same handle.
  TcpSocket second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.Get(), handle);
  TcpSocket third;
  third = std::move(second);
  EXPECT_EQ(third.Get(), handle);
  EXPECT_FALSE(second.IsOpen());
  third.Close();
  EXPECT_FALSE(third.IsOpen());
  EXPECT_EQ(third.Release(), kNoSocket);
}

TEST(PlatformTcpConnect, IPv6LoopbackWorksWhereTheMachineHasIt) {
  std::string error;
  TcpSocket listener = TcpSocket::Listen("::1", 0, error);
  // A machine without IPv6 skips the test here instead of failing it.
  if (!listener.IsOpen()) GTEST_SKIP() << "no IPv6 loopback here: " << error;
  std::string ip;
  int port = 0;
  ASSERT_TRUE(LocalAddress(listener.Get(), ip, port));
  EXPECT_EQ(ip, "::1");
  TcpSocket client = TcpSocket::Connect("::1", port, milliseconds(5000), error);
  ASSERT_TRUE(client.IsOpen()) << error;
  TcpSocket server = listener.Accept(milliseconds(5000));
  ASSERT_TRUE(server.IsOpen());
  ASSERT_TRUE(PeerAddress(server.Get(), ip, port));
  EXPECT_EQ(ip, "::1");
}

}  // namespace
}  // namespace kirv::platform
