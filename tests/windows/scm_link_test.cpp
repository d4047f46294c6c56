// The SCM status link without a status handle: the states it reports for
// each step of the service's life, the controls it accepts in each, and the
// checkpoint that moves while a start or a stop takes time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/service_manager_scm_win.h"

namespace kirv::platform {
namespace {

using std::chrono::milliseconds;

constexpr DWORD kAll = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
constexpr DWORD kStopOnly = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

enum class Step { Ready, PausePending, Paused, ContinuePending, Continued, Stopping, Status };

void Apply(ScmManagerLink& link, Step step) {
  switch (step) {
    case Step::Ready: return link.Ready();
    case Step::PausePending: return link.PausePending();
    case Step::Paused: return link.Paused();
    case Step::ContinuePending: return link.ContinuePending();
    case Step::Continued: return link.Continued();
    case Step::Stopping: return link.Stopping();
    case Step::Status: return link.Status("status line");
  }
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A checkpoint interval long enough that the checkpoint thread never moves
// it during a case.
ScmManagerLink::Timing StillTiming() {
  ScmManagerLink::Timing timing;
  timing.checkpoint_interval = std::chrono::hours(1);
  return timing;
}

TEST(ScmManagerLinkTest, StepsGiveStateControlsCheckpointAndWaitHint) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    DWORD state;
    DWORD accepted;
    DWORD checkpoint;
    DWORD wait_hint;
  };
  const Case cases[] = {
      {"attached: start pending, a stop accepted", {}, SERVICE_START_PENDING, kStopOnly, 1, 10000},
      {"ready", {Step::Ready}, SERVICE_RUNNING, kAll, 0, 0},
      {"the status line changes nothing", {Step::Ready, Step::Status}, SERVICE_RUNNING, kAll, 0, 0},
      {"pause asked", {Step::Ready, Step::PausePending}, SERVICE_PAUSE_PENDING, kAll, 1, 10000},
      {"paused", {Step::Ready, Step::PausePending, Step::Paused}, SERVICE_PAUSED, kAll, 0, 0},
      {"continue asked", {Step::Ready, Step::Paused, Step::ContinuePending}, SERVICE_CONTINUE_PENDING, kAll, 1, 10000},
      {"continued", {Step::Ready, Step::Paused, Step::Continued}, SERVICE_RUNNING, kAll, 0, 0},
      {"stopping accepts nothing more", {Step::Ready, Step::Stopping}, SERVICE_STOP_PENDING, 0, 1, 30000},
      {"stop during the start", {Step::Stopping}, SERVICE_STOP_PENDING, 0, 1, 30000},
      {"a second stop notice moves the checkpoint",
       {Step::Ready, Step::Stopping, Step::Stopping},
       SERVICE_STOP_PENDING,
       0,
       2,
       30000},
      // The handler reports stop pending at once; a pause or continue the
      // service thread answers later must not take the stop back.
      {"late answers after a stop",
       {Step::Ready, Step::PausePending, Step::Stopping, Step::Paused, Step::Continued, Step::Ready},
       SERVICE_STOP_PENDING,
       0,
       1,
       30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScmManagerLink link(StillTiming());
    link.Attach(nullptr);
    for (Step step : c.steps) Apply(link, step);
    const SERVICE_STATUS status = link.CurrentStatus();
    EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(status.dwCurrentState, c.state);
    EXPECT_EQ(status.dwControlsAccepted, c.accepted);
    EXPECT_EQ(status.dwCheckPoint, c.checkpoint);
    EXPECT_EQ(status.dwWaitHint, c.wait_hint);
  }
}

TEST(ScmManagerLinkTest, StoppedCarriesTheExitCode) {
  struct Case {
    int exit_code;
    DWORD win32;
    DWORD specific;
  };
  for (const Case& c :
       {Case{0, NO_ERROR, 0}, Case{1, ERROR_SERVICE_SPECIFIC_ERROR, 1}, Case{7, ERROR_SERVICE_SPECIFIC_ERROR, 7}}) {
    SCOPED_TRACE(c.exit_code);
    ScmManagerLink link(StillTiming());
    link.Attach(nullptr);
    link.Ready();
    link.Stopping();
    link.Stopped(c.exit_code);
    const SERVICE_STATUS status = link.CurrentStatus();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwControlsAccepted, 0u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWin32ExitCode, c.win32);
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific);
  }
}

// While a start or a stop takes time the checkpoint moves on by itself, so
// that the SCM sees progress; a settled state keeps it at 0.
TEST(ScmManagerLinkTest, CheckpointMovesWhileStartOrStopIsPending) {
  ScmManagerLink::Timing timing;
  timing.checkpoint_interval = milliseconds(2);
  ScmManagerLink link(timing);
  link.Attach(nullptr);
  EXPECT_TRUE(WaitUntil([&] { return link.CurrentStatus().dwCheckPoint >= 4; }));
  EXPECT_EQ(link.CurrentStatus().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));

  link.Ready();
  EXPECT_EQ(link.CurrentStatus().dwCheckPoint, 0u);

  link.Stopping();
  EXPECT_TRUE(WaitUntil([&] { return link.CurrentStatus().dwCheckPoint >= 4; }));
  EXPECT_EQ(link.CurrentStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));

  link.Stopped(0);
  EXPECT_EQ(link.CurrentStatus().dwCheckPoint, 0u);
}

// A start or stop that hangs stops showing progress after its share of
// checkpoints, so the SCM can see it hung.
TEST(ScmManagerLinkTest, CheckpointStopsMovingAfterItsShare) {
  ScmManagerLink::Timing timing;
  timing.checkpoint_interval = milliseconds(1);
  timing.pending_checkpoints = 5;
  ScmManagerLink link(timing);
  link.Attach(nullptr);
  // The first report counts 1; the thread adds its five.
  EXPECT_TRUE(WaitUntil([&] { return link.CurrentStatus().dwCheckPoint == 6; }));
  // Fifty intervals more: no sixth move.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(link.CurrentStatus().dwCheckPoint, 6u);

  // A new pending state has its own share.
  link.Stopping();
  EXPECT_TRUE(WaitUntil([&] { return link.CurrentStatus().dwCheckPoint == 6; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(link.CurrentStatus().dwCheckPoint, 6u);
  link.Stopped(0);
}

TEST(ScmManagerLinkTest, PlatformLinkIsTheScmLink) {
  EXPECT_EQ(&PlatformServiceManagerLink(), static_cast<ServiceManagerLink*>(&PlatformScmManagerLink()));
}

}  // namespace
}  // namespace kirv::platform
