// Several threads publish through one TPubServer at once (relay, jobs, task
// thread): every frame arrives whole and none is lost at this rate.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "messaging/zmq_endpoints.h"
#include "tests/support/zmq_station.h"

// libzmq is not built with ThreadSanitizer: its lock-free pipes between the
// caller's thread and its own I/O threads look like races from outside. Our
// side (the endpoint's lock around the socket) is still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }

namespace kirv {
namespace {

TEST(PubServerConcurrency, SendersAreSerialised) {
  // Frames of a few bytes: each subscriber's queue then holds 1000 of them,
  // more than the burst (the queue of large frames is smaller).
  TPubServer pub(TPubServer::kDefaultMaxSubscribeSize, 16);
  pub.SetPort(testing::FreePort());
  ASSERT_TRUE(pub.Start());
  testing::StationSocket sub(ZMQ_SUB, pub.Port());
  bool joined = false;
  for (int i = 0; i < 50 && !joined; ++i) {
    pub.SendString("probe");
    joined = sub.Receive() == "probe";
  }
  ASSERT_TRUE(joined);
  while (!sub.Receive().empty()) {
  }

  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pub, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(pub.SendString("00 " + std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> got;
  for (std::string m = sub.Receive(); !m.empty(); m = sub.Receive()) got.insert(m);
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kirv
