// The terminal link's handlers, directly and behind a real TCP server on
// 127.0.0.1: packet check and dump, frames in pieces, a bad frame followed by
// a good one, slot reuse, hostile bytes and many short connections.
#include "comm/socket_event.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "comm/memory_rings.h"
#include "comm/tcp_server.h"
#include "common/text.h"
#include "tests/support/app_run_stub.h"
#include "tests/comm/frames.h"
#include "tests/comm/log_capture.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using testing_frames::Bytes;
using testing_frames::Concat;
using testing_frames::Packet;
using testing_frames::TcpFrame;
using testing_logs::LogCapture;

using kirv::testing::WaitUntil;

// A packet is 0xAA, a count n and n bytes, the last of which is the sum of those before it: 0x10 +
// 0x20 = 0x30.
const Bytes kGoodPacket = {0xAA, 0x03, 0x10, 0x20, 0x30};
// The sum is off by one. A failed check is written to the log with the packet's bytes, so the
// tests below send bad packets to see that a frame got through; a good one leaves no such line.
const Bytes kBadPacket = {0xAA, 0x03, 0x10, 0x20, 0x31};

// The dump shows n + 2 bytes in hex, except that a packet with n = 0 or without the start byte is
// shown whole.
TEST(PacketCheck, SumAndDump) {
  struct Case {
    const char* name;
    Bytes packet;
    bool pass;
    const char* dump;
  } cases[] = {
      {"sum 10 + 20 = 30", kGoodPacket, true, "AA03102030"},
      {"wrong sum", kBadPacket, false, "AA03102031"},
      {"n = 0 passes, whole payload dumped", {0xAA, 0x00, 0x42}, true, "AA0042"},
      {"no start byte, whole payload dumped", {0x55, 0x03, 0x10, 0x20, 0x30, 0x99}, false, "550310203099"},
      {"dump stops at n + 1", {0xAA, 0x02, 0x07, 0x07, 0xEE}, true, "AA020707"},
      {"n beyond the payload reads the zeroed buffer", {0xAA, 0x05, 0x01}, false, "AA050100000000"},
  };
  for (const auto& c : cases) {
    // The buffer must be zeroed and longer than the payload, since the check trusts n. With n = 5
    // and 3 bytes given, it reads four zeros past them; the last, taken as the sum, does not match
    // 0x01.
    uint8_t frame[kRingFrameMax] = {};
    std::copy(c.packet.begin(), c.packet.end(), frame);
    std::string dump;
    EXPECT_EQ(TSocketEvent::CheckPacket(frame, static_cast<int>(c.packet.size()), dump), c.pass) << c.name;
    EXPECT_EQ(dump, c.dump) << c.name;
  }
}

// The log and the run stub are members, so they exist before SetUp creates the ring set and
// outlive TearDown, which destroys it. Handlers can therefore log for as long as the set is there.
class TerminalLink : public ::testing::Test {
 protected:
  void SetUp() override { InitGRBuf(); }
  void TearDown() override { FinalGRBuf(); }
  LogCapture dbg{GDbgLog};
  testing::ScopedAppRun app_run;
};

TEST_F(TerminalLink, BytesWithoutAConnectionQueueUnder999999) {
  const Bytes stream = Concat({TcpFrame(kGoodPacket), TcpFrame(kBadPacket)});
  // Each frame is 16 bytes, so 7 bytes leave the first one incomplete. The second delivery brings
  // the remaining 25 and completes both.
  const size_t cut = 7;
  TSocketEvent::RecvBuffer(nullptr, stream.data(), cut, 0);
  EXPECT_EQ(GRBuf->DataSize(kNoConnectionHandle), static_cast<int>(cut));
  TSocketEvent::RecvBuffer(nullptr, stream.data() + cut, stream.size() - cut, 0);
  EXPECT_EQ(GRBuf->DataSize(kNoConnectionHandle), 0);
  EXPECT_EQ(dbg.Count("校验未通过 handle:999999 - AA03102031"), 1u);
  EXPECT_EQ(dbg.Count("校验未通过"), 1u);  // the good packet went through
  // An empty delivery changes nothing: the one slot from before is still the only one.
  TSocketEvent::RecvBuffer(nullptr, stream.data(), 0, 0);
  EXPECT_EQ(GRBuf->Count(), 1);
}

TEST_F(TerminalLink, WithoutTheRunOwnerFramesStayQueued) {
  app_run.Remove();
  const Bytes stream = Concat({TcpFrame(kGoodPacket), TcpFrame(kGoodPacket)});
  TSocketEvent::RecvBuffer(nullptr, stream.data(), stream.size(), 0);
  // Of the 32 bytes, 16 remain: the first frame has already been taken off the queue when the
  // missing owner ends the handling, and the second stays.
  EXPECT_EQ(GRBuf->DataSize(kNoConnectionHandle), static_cast<int>(TcpFrame(kGoodPacket).size()));
}

// A client of the terminal server.
class Terminal {
 public:
  explicit Terminal(uint16_t port) : FSocket(FIo) {
    FSocket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turns off Nagle's algorithm, so that a small piece is sent at once instead of being held
    // back to join the next.
    FSocket.set_option(asio::ip::tcp::no_delay(true));
  }
  void Send(const Bytes& bytes) { asio::write(FSocket, asio::buffer(bytes)); }
  void Close() {
    // The server may have closed the connection first, so errors here are of no interest.
    std::error_code ignored;
    FSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    FSocket.close(ignored);
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context FIo;
  asio::ip::tcp::socket FSocket;
};

class TerminalServer : public TerminalLink {
 protected:
  void SetUp() override {
    // The ring set must exist before the server opens, because the handlers use it from the first
    // connection on.
    TerminalLink::SetUp();
    server.SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free one; the clients ask BoundPort for it.
    server.SetPort(0);
    server.SetEvents(TSocketEvent::RecvBuffer, TSocketEvent::OnAccept, TSocketEvent::OnDisAccept);
    ASSERT_TRUE(server.Open());
  }
  void TearDown() override {
    // The server closes before the ring set goes, since disconnecting clients still run handlers
    // that use the set.
    server.Close();
    TerminalLink::TearDown();
  }
  TTcpServer server{4};
};

// Gives StrFmt's %llu the exact type it expects; uint64_t is unsigned long on 64-bit Linux.
unsigned long long Num(uint64_t handle) { return static_cast<unsigned long long>(handle); }

TEST_F(TerminalServer, AcceptFramesAndClose) {
  // Read before connecting, as this is the number the next connection will get. Asking does not
  // use it up.
  const uint64_t h = TTcpServer::NextConnectionNumber();
  EXPECT_GT(h, kNoConnectionHandle);  // a connection never takes the serial port's handle
  Terminal t(server.BoundPort());
  // The two checks below do not wait, so they count on their lines being in the log by the time
  // this one is.
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count("连接缓冲数量 GRBuf : [1]") == 1; }));
  EXPECT_EQ(dbg.Count("客户端[127.0.0.1:"), 1u);
  EXPECT_EQ(dbg.Count(StrFmt("[SocketHandle:%llu]已连接", Num(h))), 1u);

  // A frame with a bad TCP checksum is dropped silently; the frame behind it
  // in the same delivery is handled without waiting for more bytes.
  const Bytes masked = {0xAA, 0x03, 0x01, 0x01, 0x07};  // would be logged if it got through
  t.Send(Concat({TcpFrame(masked, -1, 1), TcpFrame(kBadPacket)}));
  const std::string line = StrFmt("校验未通过 handle:%llu - ", Num(h));
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count(line + "AA03102031") == 1; }));
  // No wait is needed: the masked frame lay ahead of the bad packet, which has already been
  // logged.
  EXPECT_EQ(dbg.Count("AA03010107"), 0u);

  // A frame in three pieces, sent apart, is handled once complete.
  const Bytes frame = TcpFrame({0xAA, 0x02, 0x05, 0x06});
  t.Send(Bytes(frame.begin(), frame.begin() + 1));
  t.Send(Bytes(frame.begin() + 1, frame.begin() + 11));
  // The frame has 15 bytes, sent as 1, 10 and 4. Waiting for 11 in the queue makes sure the server
  // has seen it incomplete before the end is sent.
  ASSERT_TRUE(WaitUntil([&] { return GRBuf->DataSize(h) == 11; }));
  EXPECT_EQ(dbg.Count(line + "AA020506"), 0u);
  t.Send(Bytes(frame.begin() + 11, frame.end()));
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count(line + "AA020506") == 1; }));

  t.Close();
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count(StrFmt("客户端[SocketHandle:%llu]已断开", Num(h))) == 1; }));
  // Count includes freed slots, so it stays at 1 although the connection's bytes are gone.
  EXPECT_EQ(GRBuf->Count(), 1);
  EXPECT_EQ(GRBuf->DataSize(h), 0);
}

TEST_F(TerminalServer, NextConnectionTakesTheFreedSlotUnderANewNumber) {
  const uint64_t first = TTcpServer::NextConnectionNumber();
  {
    Terminal a(server.BoundPort());
    // Length 0x40 announces 74 bytes. Had these six stayed in the slot, the next connection's
    // 16-byte frame would be swallowed as part of them and never logged.
    a.Send(Bytes{0xAA, 0x00, 0x40, 1, 2, 3});  // half a frame left behind
    ASSERT_TRUE(WaitUntil([&] { return GRBuf->DataSize(first) == 6; }));
    a.Close();
    // The second client must not connect until the first is gone, or it would get a slot of its
    // own.
    ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 0; }));
  }
  Terminal b(server.BoundPort());
  const uint64_t second = first + 1;
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count(StrFmt("[SocketHandle:%llu]已连接", Num(second))) == 1; }));
  EXPECT_EQ(GRBuf->Count(), 1);
  b.Send(TcpFrame(kBadPacket));
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count(StrFmt("校验未通过 handle:%llu - AA03102031", Num(second))) == 1; }));
  EXPECT_EQ(GRBuf->DataSize(second), 0);
}

TEST_F(TerminalServer, HostileBytesNeverStallTheQueue) {
  const uint64_t h = TTcpServer::NextConnectionNumber();
  Terminal t(server.BoundPort());
  // A fixed seed makes the noise the same on every run, so a failure can be repeated.
  std::mt19937 rng(20261214);
  t.Send(testing_frames::HostileNoise(256 * 1024, rng));
  // Whatever frame the noise left half open completes within the longest
  // frame's length of zeros; the packet behind them must get through.
  t.Send(Concat({Bytes(kRingLookAhead, 0x00), TcpFrame(kBadPacket)}));
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count(StrFmt("校验未通过 handle:%llu - AA03102031", Num(h))) >= 1; }));
  EXPECT_LT(GRBuf->DataSize(h), kRingLookAhead);
}

TEST_F(TerminalServer, ManyShortConnectionsLeaveFewSlots) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        Terminal t(server.BoundPort());
        if (k % 2 == 0) t.Send(Bytes{0xAA, 0x00, 0x09, 1});  // never completed
        t.Close();
      }
    });
  }
  // Joining only ends the clients; the server may notice their closing later, hence the waits that
  // follow.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 0; }));
  // One line for each of the 4 * 250 = 1000 connections shows that none was missed or reported
  // twice.
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count("已断开") == kThreads * kEach; }));
  // At most four clients are open at a time, but a new one may arrive before the server has dealt
  // with the last close. The limit of 16 leaves room for that.
  EXPECT_LE(GRBuf->Count(), kThreads * 4);  // slots are reused, not piled up
}

TEST_F(TerminalServer, StopDisconnectsClientsAndCanStartAgain) {
  Terminal t(server.BoundPort());
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 1; }));
  // The checks after Close do not wait: when it returns, the clients must be gone and their
  // disconnects logged.
  server.Close();
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ClientCount(), 0u);
  EXPECT_EQ(dbg.Count("已断开"), 1u);
  ASSERT_TRUE(server.Open());
  // The port is asked for again, since reopening on port 0 may bind a different one.
  Terminal again(server.BoundPort());
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 1; }));
}

}  // namespace
}  // namespace kirv
