// Program entry: the process-wide objects, the single-instance check, then
// the install switches or the service itself: in the foreground (as systemd
// runs it, or from a console), with stop, pause and continue arriving as
// control events; on Windows, when the service control manager started the
// process, under its dispatcher, with its controls as the requests.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/log.h"
#include "common/platform/event_log.h"
#include "common/platform/instance_lock.h"
#include "common/platform/process.h"
#include "common/platform/stop_signals.h"
#include "host/process_units.h"
#include "host/service.h"
#include "host/service_installer.h"
#ifdef _WIN32
#include "common/platform/service_dispatch_win.h"
#else
#include "common/platform/service_manager_systemd_posix.h"
#endif

namespace {

const char* const kInstanceLockName = "Pelo_Online_Services_Application_Mutex";
// 5 s in steps of 200 ms.
constexpr int kSwitchLockWaitSteps = 25;

// Runs the service thread and turns control events into service requests
// until the service has stopped. SIGTERM and SIGINT stop (SIGTERM while
// systemd takes the machine down is a shutdown), SIGUSR1 pauses, SIGUSR2
// continues.
int RunService(kirv::platform::ControlSignals& signals) {
  using kirv::platform::ControlEvent;
  kirv::TKirvOnlineService service;
  std::atomic<bool> done{false};
#ifndef _WIN32
  const bool under_systemd = std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr;
#endif
  bool started = false;
  std::thread service_thread([&] {
    try {
      started = service.Run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: service start failed: %s\n", kirv::kServiceName, e.what());
    }
    done = true;
  });
  while (!done) {
    const ControlEvent event = signals.Wait(std::chrono::milliseconds(100));
    if (event == ControlEvent::kInterrupt) service.PostRequest(kirv::ServiceRequest::Stop);
    // systemd stops the service with SIGTERM also when the machine goes down.
    if (event == ControlEvent::kTerminate) {
#ifdef _WIN32
      service.PostRequest(kirv::ServiceRequest::Stop);
#else
      service.PostRequest(under_systemd && kirv::SystemIsStopping() ? kirv::ServiceRequest::Shutdown
                                                                    : kirv::ServiceRequest::Stop);
#endif
    }
    if (event == ControlEvent::kPause) service.PostRequest(kirv::ServiceRequest::Pause);
    if (event == ControlEvent::kContinue) service.PostRequest(kirv::ServiceRequest::Continue);
  }
  service_thread.join();
  return started ? 0 : 1;
}

#ifdef _WIN32
kirv::ServiceRequest RequestOf(kirv::platform::ScmControl control) {
  using kirv::platform::ScmControl;
  switch (control) {
    case ScmControl::Pause: return kirv::ServiceRequest::Pause;
    case ScmControl::Continue: return kirv::ServiceRequest::Continue;
    case ScmControl::Shutdown: return kirv::ServiceRequest::Shutdown;
    case ScmControl::Stop: break;
  }
  return kirv::ServiceRequest::Stop;
}

// The service thread the SCM's dispatcher starts: the service reports to the
// SCM's link and takes the SCM's controls as its requests. A run whose start
// failed ends with an error code, which the SCM answers with its recovery
// action.
int RunUnderScm(const kirv::platform::ScmServiceStart& start) {
  kirv::TKirvOnlineService service(kirv::TKirvOnlineService::Timing{}, &start.link);
  // Disconnected before the service goes, also when its run throws.
  struct Connection {
    kirv::platform::ScmRequestSink& requests;
    ~Connection() { requests.Disconnect(); }
  } connection{start.requests};
  start.requests.Connect([&](kirv::platform::ScmControl control) { service.PostRequest(RequestOf(control)); });
  return service.Run() ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  kirv::platform::MapLargeBlocksApart();
  kirv::platform::RaiseDescriptorLimit();
#ifndef _WIN32
  // Before any thread: every thread created from here on leaves the control
  // signals to the wait in RunService.
  kirv::platform::ControlSignals signals;
#endif

  // One copy per machine: a second one ends at once, without a word. The
  // lock comes before the process-wide objects, whose creation opens the log
  // files and may write to them (the AllowFrom warning): a second copy
  // leaves no line and no file behind. An install or uninstall run says why
  // it did nothing and fails; a service that has just reported its stop may
  // still be ending its process (an installer's upgrade registers right
  // after the stop), so such a run waits a few seconds for it first.
  const kirv::ServiceSwitches switches = kirv::ParseServiceSwitches(argc, argv);
  kirv::platform::SingleInstanceLock instance;
  const char* lock_dir = std::getenv("KIRV_LOCK_DIR");
  bool acquired = instance.Acquire(kInstanceLockName, lock_dir != nullptr ? lock_dir : "");
  for (int k = 0; !acquired && switches.any() && k < kSwitchLockWaitSteps; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    acquired = instance.Acquire(kInstanceLockName, lock_dir != nullptr ? lock_dir : "");
  }
  if (!acquired && !switches.any()) return 0;

  kirv::ProcessUnits units;
  std::string error;
  if (!units.Init(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The refusal goes into SYS too, where the operator looks.
  if (!acquired) return kirv::RefuseSwitchesWhileRunning(switches);

  if (switches.any()) {
    kirv::TKirvOnlineService service;
    return kirv::RunServiceInstaller(switches);
  }
  // The service's start, stop and failures also go to the system's event
  // log under its name (Windows; nothing on Linux).
  kirv::platform::OpenServiceEventLog(kirv::kServiceName);
  struct EventLogClose {
    ~EventLogClose() { kirv::platform::CloseServiceEventLog(); }
  } event_log_close;
#ifdef _WIN32
  std::string dispatch_error;
  if (kirv::platform::RunUnderServiceControlManager(kirv::kServiceName, RunUnderScm, &dispatch_error)) {
    if (!dispatch_error.empty()) kirv::LogTo(kirv::GSysLog, "ServiceRunFailed - " + dispatch_error);
    return 0;
  }
  // Started from a console: the service runs in the foreground until Ctrl-C,
  // Ctrl-Break or the console's closing stops it. The console handler is set
  // only here, so that a run under the SCM ignores the console events.
  kirv::platform::ControlSignals signals;
#endif
  return RunService(signals);
}
