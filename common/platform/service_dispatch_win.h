// Windows only: running the process as a service under the service control
// manager. The main thread hands itself to the SCM's dispatcher; the SCM
// starts the service thread (ServiceMain), which registers the control
// handler, reports start pending and runs the service; the handler passes
// stop, pause, continue and shutdown to the service as ScmControl values.
//
//   const bool dispatched = RunUnderServiceControlManager("KirvOnlineService",
//       [](const ScmServiceStart& start) {
//         TKirvOnlineService service;        // reports to PlatformScmManagerLink()
//         start.requests.Connect([&](ScmControl c) { service.PostRequest(...); });
//         const bool started = service.Run();
//         start.requests.Disconnect();
//         return started ? 0 : 1;
//       });
//   if (!dispatched) { ... run in the console ... }
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/service_manager_scm_win.h"

namespace kirv::platform {

// What the SCM asks of a running service.
enum class ScmControl { Stop, Pause, Continue, Shutdown };

// Carries the SCM's requests from the control handler (the dispatcher's
// thread) to the service. Safe to call from any thread. The receiver is
// called under the sink's lock, so once Disconnect has returned it is never
// called again; it must be quick and must not call back into the sink.
class ScmRequestSink {
 public:
  using Receiver = std::function<void(ScmControl)>;

  // From now on requests go to `receiver`. A stop or shutdown that came while
  // nothing was connected is handed over at once, so that a stop during the
  // service's construction is not lost.
  void Connect(Receiver receiver);
  void Disconnect();

  // The control handler's side: hands `control` to the receiver; without
  // one, remembers a stop or shutdown and drops a pause or continue.
  void Deliver(ScmControl control);

 private:
  std::mutex mutex_;
  Receiver receiver_;
  bool stop_waiting_ = false;
  ScmControl waiting_stop_ = ScmControl::Stop;
};

// What the service thread hands the run function.
struct ScmServiceStart {
  // The service's name as the SCM started it.
  std::string name;
  // The start parameters (StartServiceW's arguments), without the name.
  std::vector<std::string> arguments;
  // Reports running, paused and stopping; start pending and stopped are the
  // dispatcher's reports.
  ScmManagerLink& link;
  ScmRequestSink& requests;
};

// Runs the service to its end on the service thread and returns its exit
// code: 0 for a regular stop, anything else counts as the service's failure.
// An exception that leaves it counts as failure 1.
using ScmServiceRun = std::function<int(const ScmServiceStart&)>;

// Dispatches the process's one service (own process) named `name`: returns
// True when the service has stopped; `error` (when given) then names an
// exception that ended the run, or a handler the SCM refused. False at once
// when the process was not started by the SCM (it runs in a console: the
// caller runs it there) or the dispatcher cannot start; `error` says which.
// Called once, from the main thread.
bool RunUnderServiceControlManager(const std::string& name, ScmServiceRun run, std::string* error = nullptr);

}  // namespace kirv::platform
