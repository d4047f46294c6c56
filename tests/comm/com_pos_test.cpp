// The serial POS port on a real pseudo-terminal pair: port settings, the
// received bytes joined under handle 999999, and writes to the terminal.
#include "comm/com_pos.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "comm/memory_rings.h"
#include "comm/socket_event.h"
#include "tests/support/app_run_stub.h"
#include "tests/comm/frames.h"
#include "tests/comm/log_capture.h"
#include "tests/support/wait_until.h"

namespace kirv {
namespace {

using testing_frames::Bytes;
using testing_frames::Concat;
using testing_frames::HostileNoise;
using testing_frames::TcpFrame;
using testing_logs::LogCapture;

using kirv::testing::WaitUntil;

// Runs TCOMPos against a pseudo-terminal pair: the test holds the master end and plays the device,
// while the port opens the slave end by name. Bytes written to the master are collected in GRBuf
// under the serial handle, and a completed frame shows up as a line in the captured debug log.
// GRBuf is created anew for each test, and TearDown closes the port before releasing it, so the
// port is no longer receiving when the buffer goes away.
class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    slave_name = name;
    InitGRBuf();
    // A device name set here takes precedence over the number given to OpenPort, so OpenPort(3,
    // ...) opens the pseudo-terminal and not /dev/ttyS2.
    pos.SetDeviceName(slave_name);
  }
  void TearDown() override {
    pos.ClosePort();
    FinalGRBuf();
    close(slave);
    close(master);
  }
  // A short write counts as a failure too. The assertion leaves only this helper, so the calling
  // test runs on after it.
  void WriteMaster(const Bytes& b) { ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Members are destroyed in reverse order: pos goes first, then the log capture, and app_run
  // last.
  testing::ScopedAppRun app_run;
  int master = -1;
  int slave = -1;
  std::string slave_name;
  LogCapture dbg{GDbgLog};
  TCOMPos pos;
};

TEST(SerialPortName, ComNumberMapsToTtyS) {
  // Port numbers start at 1 and device numbers at 0. Number 0 has no device, so its name is empty
  // and opening it fails.
  EXPECT_EQ(TCOMPos::DeviceNameOf(1), "/dev/ttyS0");
  EXPECT_EQ(TCOMPos::DeviceNameOf(3), "/dev/ttyS2");
  EXPECT_EQ(TCOMPos::DeviceNameOf(0), "");
  TCOMPos pos;
  EXPECT_FALSE(pos.OpenPort(0, "38400"));
  pos.SetDeviceName("/nonexistent/tty");
  EXPECT_FALSE(pos.OpenPort(3, "38400"));
  EXPECT_FALSE(pos.Connected());
  EXPECT_FALSE(pos.SenData({1, 2, 3}));
}

TEST_F(SerialPort, OpensAt38400WhateverTheBaudArgument) {
  ASSERT_TRUE(pos.OpenPort(3, "9600"));
  EXPECT_TRUE(pos.Connected());
  EXPECT_EQ(pos.DeviceName(), slave_name);
  EXPECT_FALSE(pos.OpenPort(3, "9600"));  // already open

  termios tio{};
  // Read through the test's own descriptor: the settings belong to the terminal, not to the
  // descriptor that made them.
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

  pos.ClosePort();
  EXPECT_FALSE(pos.Connected());
  EXPECT_TRUE(pos.OpenPort(3, "38400"));  // and again after closing
}

TEST_F(SerialPort, FrameSplitAcrossReadsIsFoundOnceComplete) {
  ASSERT_TRUE(pos.OpenPort(1, "38400"));
  const Bytes stream = Concat({Bytes{0x00, 0x13}, TcpFrame({0xAA, 0x03, 0x10, 0x20, 0x31})});
  // Two noise bytes and the first seven of the frame. The noise is dropped, so the slot holds 7,
  // and the next five bytes bring it to 12.
  WriteMaster(Bytes(stream.begin(), stream.begin() + 9));
  // Line noise goes at once; the half frame waits in the serial handle's slot.
  ASSERT_TRUE(WaitUntil([&] { return GRBuf->DataSize(kNoConnectionHandle) == 7; }));
  EXPECT_EQ(dbg.Count("校验未通过"), 0u);
  WriteMaster(Bytes(stream.begin() + 9, stream.begin() + 14));
  ASSERT_TRUE(WaitUntil([&] { return GRBuf->DataSize(kNoConnectionHandle) == 12; }));
  WriteMaster(Bytes(stream.begin() + 14, stream.end()));
  // The payload fails its check on purpose: the log line quotes it in full, which shows that the
  // pieces were joined correctly and handled once.
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count("校验未通过 handle:999999 - AA03102031") == 1; }));
  EXPECT_EQ(GRBuf->DataSize(kNoConnectionHandle), 0);
  // The emptied slot stays in the list; only its data is gone.
  EXPECT_EQ(GRBuf->Count(), 1);
}

// Line noise with frame starts of every bad length, in reads of whatever
// size the line delivers: the packet behind the noise still gets through and
// the slot is left holding less than one look-ahead.
TEST_F(SerialPort, HostileBytesNeverStallTheSerialQueue) {
  ASSERT_TRUE(pos.OpenPort(1, "38400"));
  // A fixed seed makes the noise and the cuts between writes the same in each run.
  std::mt19937 rng(20261215);
  const Bytes noise = HostileNoise(48 * 1024, rng);
  // The zero bytes keep a frame start at the very end of the noise from being followed directly by
  // bytes of the real packet.
  const Bytes stream = Concat({noise, Bytes(kRingLookAhead, 0x00), TcpFrame({0xAA, 0x03, 0x10, 0x20, 0x31})});
  for (size_t at = 0; at < stream.size();) {
    // Pieces of 1 to 700 bytes, with the last one cut to what remains.
    const size_t n = std::min<size_t>(1 + rng() % 700, stream.size() - at);
    WriteMaster(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    at += n;
  }
  ASSERT_TRUE(WaitUntil([&] { return dbg.Count("校验未通过 handle:999999 - AA03102031") >= 1; }));
  EXPECT_LT(GRBuf->DataSize(kNoConnectionHandle), kRingLookAhead);
  EXPECT_EQ(GRBuf->Count(), 1);
}

TEST_F(SerialPort, SenDataReachesTheTerminal) {
  EXPECT_FALSE(pos.SenData({1, 2}));  // closed
  ASSERT_TRUE(pos.OpenPort(1, "38400"));
  Bytes block(600);
  // 7 is odd, so the first 256 bytes take each byte value once, including the line ends and
  // control characters that a terminal not in raw mode would alter.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(pos.SenData(block));
  Bytes got;
  // One block may arrive in several reads, so they are gathered until all 600 bytes are there. The
  // poll makes a missing byte fail the test after 5 seconds instead of blocking in read.
  while (got.size() < block.size()) {
    pollfd p{master, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    uint8_t buf[1024];
    const ssize_t n = read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, block);  // raw line: no byte translated
  pos.ClosePort();
  EXPECT_FALSE(pos.SenData(block));
}

}  // namespace
}  // namespace kirv
