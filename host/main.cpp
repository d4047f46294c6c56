// Program entry: the process-wide objects, the single-instance check, then
// the install switches or the service itself in the foreground (as systemd
// runs it), with stop, pause and continue arriving as control events.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/platform/instance_lock.h"
#include "common/platform/process.h"
#include "common/platform/service_manager_systemd_posix.h"
#include "common/platform/stop_signals.h"
#include "host/process_units.h"
#include "host/service.h"
#include "host/service_installer.h"

namespace {

const char* const kInstanceLockName = "Pelo_Online_Services_Application_Mutex";

// Runs the service thread and turns control events into service requests
// until the service has stopped. SIGTERM and SIGINT stop (SIGTERM while
// systemd takes the machine down is a shutdown), SIGUSR1 pauses, SIGUSR2
// continues.
int RunService(kirv::platform::ControlSignals& signals) {
  using kirv::platform::ControlEvent;
  kirv::TKirvOnlineService service;
  std::atomic<bool> done{false};
  const bool under_systemd = std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr;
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
      service.PostRequest(under_systemd && kirv::SystemIsStopping() ? kirv::ServiceRequest::Shutdown
                                                                    : kirv::ServiceRequest::Stop);
    }
    if (event == ControlEvent::kPause) service.PostRequest(kirv::ServiceRequest::Pause);
    if (event == ControlEvent::kContinue) service.PostRequest(kirv::ServiceRequest::Continue);
  }
  service_thread.join();
  return started ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  kirv::platform::MapLargeBlocksApart();
  // Before any thread: every thread created from here on leaves the control
  // signals to the wait in RunService.
  kirv::platform::ControlSignals signals;

  kirv::ProcessUnits units;
  std::string error;
  if (!units.Init(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  // One copy per machine: a second one ends at once, without a word.
  kirv::platform::SingleInstanceLock instance;
  const char* lock_dir = std::getenv("KIRV_LOCK_DIR");
  if (!instance.Acquire(kInstanceLockName, lock_dir != nullptr ? lock_dir : "")) return 0;

  const kirv::ServiceSwitches switches = kirv::ParseServiceSwitches(argc, argv);
  if (switches.any()) {
    kirv::TKirvOnlineService service;
    return kirv::RunServiceInstaller(switches);
  }
  return RunService(signals);
}
