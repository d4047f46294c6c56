// The path of the SCM's requests from the control handler to the service:
// handed over in order while connected, a stop kept until the service
// connects, nothing after it disconnects.
#include <gtest/gtest.h>

#include <vector>

#include "common/platform/service_dispatch_win.h"

namespace kirv::platform {
namespace {

using Controls = std::vector<ScmControl>;

TEST(ScmRequestSinkTest, ConnectedReceiverGetsEveryControlInOrder) {
  ScmRequestSink sink;
  Controls seen;
  sink.Connect([&](ScmControl c) { seen.push_back(c); });
  const Controls sent{ScmControl::Pause, ScmControl::Continue, ScmControl::Shutdown, ScmControl::Stop};
  for (ScmControl c : sent) sink.Deliver(c);
  EXPECT_EQ(seen, sent);
}

// What arrived before the service connected: a stop or shutdown (the last
// one) is handed over at Connect; a pause or continue is dropped, as the
// SCM does not send them to a starting service.
TEST(ScmRequestSinkTest, StopBeforeConnectIsHandedOverAtConnect) {
  struct Case {
    Controls before;
    Controls at_connect;
  };
  const Case cases[] = {
      {{}, {}},
      {{ScmControl::Stop}, {ScmControl::Stop}},
      {{ScmControl::Shutdown}, {ScmControl::Shutdown}},
      {{ScmControl::Pause, ScmControl::Continue}, {}},
      {{ScmControl::Pause, ScmControl::Stop, ScmControl::Continue}, {ScmControl::Stop}},
  };
  for (const Case& c : cases) {
    ScmRequestSink sink;
    for (ScmControl control : c.before) sink.Deliver(control);
    Controls seen;
    sink.Connect([&](ScmControl control) { seen.push_back(control); });
    EXPECT_EQ(seen, c.at_connect);
    // Handed over once: a later connect does not get it again.
    sink.Disconnect();
    Controls again;
    sink.Connect([&](ScmControl control) { again.push_back(control); });
    EXPECT_TRUE(again.empty());
  }
}

TEST(ScmRequestSinkTest, NothingReachesADisconnectedReceiver) {
  ScmRequestSink sink;
  Controls seen;
  sink.Connect([&](ScmControl c) { seen.push_back(c); });
  sink.Deliver(ScmControl::Pause);
  sink.Disconnect();
  sink.Deliver(ScmControl::Continue);
  sink.Deliver(ScmControl::Stop);
  EXPECT_EQ(seen, Controls{ScmControl::Pause});
}

}  // namespace
}  // namespace kirv::platform
