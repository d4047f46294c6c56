// The systemd side of the service manager link: each notice is one datagram
// on $NOTIFY_SOCKET, read back from a real socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/service_manager_systemd_posix.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

// Binds a datagram socket in a temporary folder and names it in NOTIFY_SOCKET, so that whatever
// the link sends can be read back with Next. The variable belongs to the whole process, so
// TearDown removes it again.
class SystemdLink : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that a terminating zero remains after the copied path; the zeroed addr
    // supplies it.
    ASSERT_LT(path_.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
  }
  // The next datagram, or "(none)" when none is waiting.
  std::string Next() {
    char buf[512];
    // Without MSG_DONTWAIT an empty queue would block the test. Each call takes one whole
    // datagram, so notices cannot run together.
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
  }

  testing::TempFolder dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(SystemdLink, EachNoticeIsOneDatagramAndPauseSendsNothing) {
  SystemdManagerLink link;
  link.Ready();
  link.Paused();
  link.Continued();
  link.Status("内存占用: 12MB; 线程 3");
  link.Stopping();
  EXPECT_EQ(Next(), "READY=1");
  EXPECT_EQ(Next(), "STATUS=内存占用: 12MB; 线程 3");
  EXPECT_EQ(Next(), "STOPPING=1");
  // Five calls leave three datagrams: Paused and Continued send nothing, not even an empty one.
  EXPECT_EQ(Next(), "(none)");
}

TEST_F(SystemdLink, WithoutTheSocketNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(SystemdNotify("READY=1"));
  PlatformServiceManagerLink().Ready();
  EXPECT_EQ(Next(), "(none)");
}

}  // namespace
}  // namespace kirv
