// The service's state as the service control manager sees it.
#include "common/platform/service_manager_scm_win.h"

namespace kirv {

ServiceManagerLink& PlatformServiceManagerLink() { return platform::PlatformScmManagerLink(); }

namespace platform {
namespace {

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_PAUSE_PENDING ||
         state == SERVICE_CONTINUE_PENDING;
}

// A start may still be stopped (the host takes a stop up during its start-up
// sequence), but not paused; a stopping service accepts nothing more.
DWORD ControlsAccepted(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING: return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_STOP_PENDING:
    case SERVICE_STOPPED: return 0;
    default: return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  }
}

DWORD Milliseconds(std::chrono::milliseconds ms) { return static_cast<DWORD>(ms.count()); }

}  // namespace

ScmManagerLink::ScmManagerLink() : ScmManagerLink(Timing{}) {}

ScmManagerLink::ScmManagerLink(const Timing& timing) : timing_(timing) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
}

ScmManagerLink::~ScmManagerLink() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ScmManagerLink::Attach(SERVICE_STATUS_HANDLE handle) {
  std::lock_guard lock(mutex_);
  handle_ = handle;
  ending_ = false;
  ReportLocked(SERVICE_START_PENDING);
  if (!ticker_.joinable()) ticker_ = std::thread([this] { TickWhilePending(); });
}

void ScmManagerLink::Ready() { Report(SERVICE_RUNNING); }
void ScmManagerLink::Paused() { Report(SERVICE_PAUSED); }
void ScmManagerLink::Continued() { Report(SERVICE_RUNNING); }
void ScmManagerLink::Status(const std::string& /*text*/) {}
void ScmManagerLink::Stopping() { Report(SERVICE_STOP_PENDING); }
void ScmManagerLink::PausePending() { Report(SERVICE_PAUSE_PENDING); }
void ScmManagerLink::ContinuePending() { Report(SERVICE_CONTINUE_PENDING); }

void ScmManagerLink::Repeat() {
  std::lock_guard lock(mutex_);
  if (handle_ != nullptr) SetServiceStatus(handle_, &status_);
}

void ScmManagerLink::Stopped(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(mutex_);
  status_.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
  ReportLocked(SERVICE_STOPPED);
  // After SERVICE_STOPPED the SCM may end the process at any time; nothing
  // more is reported on this handle.
  handle_ = nullptr;
}

SERVICE_STATUS ScmManagerLink::CurrentStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ScmManagerLink::Report(DWORD state) {
  std::lock_guard lock(mutex_);
  ReportLocked(state);
}

void ScmManagerLink::ReportLocked(DWORD state) {
  // A stop is final: a late pause or continue answer must not take it back.
  const DWORD current = status_.dwCurrentState;
  if (current == SERVICE_STOP_PENDING && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return;
  if (current == SERVICE_STOP_PENDING && state == SERVICE_STOP_PENDING) {
    // A second stop notice (the dispatcher's and the host's): the work goes on.
    ++status_.dwCheckPoint;
  } else {
    status_.dwCurrentState = state;
    status_.dwCheckPoint = IsPending(state) ? 1 : 0;
  }
  status_.dwControlsAccepted = ControlsAccepted(state);
  status_.dwWaitHint = state == SERVICE_START_PENDING  ? Milliseconds(timing_.start_wait_hint)
                       : state == SERVICE_STOP_PENDING ? Milliseconds(timing_.stop_wait_hint)
                       : IsPending(state)              ? Milliseconds(timing_.pause_continue_wait_hint)
                                                       : 0;
  if (handle_ != nullptr) SetServiceStatus(handle_, &status_);
}

void ScmManagerLink::TickWhilePending() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    wake_.wait_for(lock, timing_.checkpoint_interval);
    if (ending_) break;
    const bool long_pending =
        status_.dwCurrentState == SERVICE_START_PENDING || status_.dwCurrentState == SERVICE_STOP_PENDING;
    if (long_pending && status_.dwCheckPoint <= timing_.pending_checkpoints) {
      ++status_.dwCheckPoint;
      if (handle_ != nullptr) SetServiceStatus(handle_, &status_);
    }
  }
}

ScmManagerLink& PlatformScmManagerLink() {
  static ScmManagerLink link;
  return link;
}

}  // namespace platform
}  // namespace kirv
