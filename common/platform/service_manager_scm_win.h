// Windows only: the service control manager's side of ServiceManagerLink.
// The link reports the service's state with SetServiceStatus: start pending
// (with a checkpoint that keeps moving while the start takes time), running,
// paused, stop pending (likewise), and stopped with the run's exit code.
// The SCM dispatcher (service_dispatch_win.h) attaches the status handle and
// reports the start and the end; the service host reports the rest through
// the ServiceManagerLink interface. Every member is safe to call from any
// thread: one lock orders the reports, so the SCM never sees a checkpoint
// go back.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/service_manager.h"

namespace kirv::platform {

class ScmManagerLink : public ServiceManagerLink {
 public:
  // How long the SCM is told to wait before it may take a pending start or
  // stop for hung, and how often the checkpoint moves on meanwhile.
  struct Timing {
    std::chrono::milliseconds start_wait_hint{10000};
    // Covers the stop's grace period for the jobs and threads, with room.
    std::chrono::milliseconds stop_wait_hint{30000};
    // The execute loop takes a pause or continue up between its passes,
    // which a start-up attempt waiting on the database may hold back.
    std::chrono::milliseconds pause_continue_wait_hint{10000};
    std::chrono::milliseconds checkpoint_interval{2000};
    // The checkpoint moves on by itself this many times at most in one
    // pending state (2 minutes): a start or stop that hangs beyond that is
    // left for the SCM to see as hung, not shown as progress forever.
    DWORD pending_checkpoints = 60;
  };

  ScmManagerLink();
  explicit ScmManagerLink(const Timing& timing);
  // Ends the checkpoint thread; reports nothing.
  ~ScmManagerLink() override;
  ScmManagerLink(const ScmManagerLink&) = delete;
  ScmManagerLink& operator=(const ScmManagerLink&) = delete;

  // Binds the link to the handle RegisterServiceCtrlHandlerExW returned,
  // reports start pending and starts the checkpoint thread. Before it, and
  // after Stopped, the state is kept but nothing is reported (a process run
  // in the console has no status to report; tests attach no handle).
  void Attach(SERVICE_STATUS_HANDLE handle);

  // ServiceManagerLink. Ready and Continued report running (stop, pause,
  // continue and shutdown accepted), Paused reports paused, Stopping reports
  // stop pending. Status has no counterpart: the SCM keeps no status text,
  // and the status line is in the system log.
  void Ready() override;
  void Paused() override;
  void Continued() override;
  void Status(const std::string& text) override;
  void Stopping() override;

  // A pause or continue has been asked for; the service thread answers with
  // Paused or Continued once the execute loop has halted or runs again.
  void PausePending();
  void ContinuePending();
  // Reports the current state again (the SCM's interrogate request).
  void Repeat();
  // The end: stopped, with `exit_code` 0 as success and any other value as
  // the service's own error code, which the SCM counts as a failure (and
  // answers with the recovery action). Ends the checkpoint thread first.
  // Called once, by the service thread as its last step.
  void Stopped(int exit_code);

  // The status as last reported (or kept, without a handle).
  SERVICE_STATUS CurrentStatus() const;

 private:
  // Sets the state and reports it; a pending state starts its checkpoint
  // count at 1 and gets the wait hint. The caller holds mutex_.
  void ReportLocked(DWORD state);
  void Report(DWORD state);
  // The checkpoint thread: while a start or stop is pending, moves the
  // checkpoint on every interval (up to pending_checkpoints) so that the SCM
  // sees the work progress.
  void TickWhilePending();

  const Timing timing_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
  bool ending_ = false;
  std::thread ticker_;
};

// The process's one link, which PlatformServiceManagerLink also returns.
ScmManagerLink& PlatformScmManagerLink();

}  // namespace kirv::platform
