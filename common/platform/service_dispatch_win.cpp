// The SCM's dispatcher, the service thread and the control handler.
#include "common/platform/service_dispatch_win.h"

#include <exception>
#include <utility>

#include "common/platform/wide_path_win.h"

namespace kirv::platform {

void ScmRequestSink::Connect(Receiver receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(receiver);
  if (stop_waiting_ && receiver_) {
    stop_waiting_ = false;
    receiver_(waiting_stop_);
  }
}

void ScmRequestSink::Disconnect() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

void ScmRequestSink::Deliver(ScmControl control) {
  std::lock_guard lock(mutex_);
  if (receiver_) {
    receiver_(control);
  } else if (control == ScmControl::Stop || control == ScmControl::Shutdown) {
    stop_waiting_ = true;
    waiting_stop_ = control;
  }
}

namespace {

// What the main thread hands the service thread; lives on the main thread's
// stack for as long as the dispatcher runs, which outlasts the service.
struct Dispatch {
  std::wstring name;
  ScmServiceRun run;
  ScmRequestSink requests;
  std::string error;
};

// Set before the dispatcher starts the service thread, cleared after it has
// returned; the thread's creation orders the two.
Dispatch* g_dispatch = nullptr;

// Tells the SCM at once that a request is being worked on, then hands it to
// the service. A pause of a paused service, or a continue of a running one,
// only repeats the state: the service would not answer it again.
DWORD WINAPI ControlHandler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  auto* dispatch = static_cast<Dispatch*>(context);
  ScmManagerLink& link = PlatformScmManagerLink();
  const DWORD state = link.CurrentStatus().dwCurrentState;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      link.Stopping();
      dispatch->requests.Deliver(control == SERVICE_CONTROL_STOP ? ScmControl::Stop : ScmControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      if (state != SERVICE_RUNNING) {
        link.Repeat();
        return NO_ERROR;
      }
      link.PausePending();
      dispatch->requests.Deliver(ScmControl::Pause);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      if (state != SERVICE_PAUSED && state != SERVICE_PAUSE_PENDING) {
        link.Repeat();
        return NO_ERROR;
      }
      link.ContinuePending();
      dispatch->requests.Deliver(ScmControl::Continue);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: link.Repeat(); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int RunGuarded(Dispatch& dispatch, const ScmServiceStart& start) {
  try {
    return dispatch.run(start);
  } catch (const std::exception& e) {
    dispatch.error = std::string("the service ended with an exception: ") + e.what();
  } catch (...) {
    dispatch.error = "the service ended with an unknown exception";
  }
  return 1;
}

// The service thread: registers the handler, reports start pending, runs the
// service and reports its end.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& dispatch = *g_dispatch;
  // The SCM passes the name it started the service under first; a service
  // in its own process is dispatched whatever name the table gave.
  const std::wstring name = argc > 0 ? std::wstring(argv[0]) : dispatch.name;
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, &dispatch);
  if (handle == nullptr) {
    dispatch.error = "the control handler was refused (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  ScmManagerLink& link = PlatformScmManagerLink();
  link.Attach(handle);
  ScmServiceStart start{Narrow(name), {}, link, dispatch.requests};
  for (DWORD i = 1; i < argc; ++i) start.arguments.push_back(Narrow(argv[i]));
  const int exit_code = RunGuarded(dispatch, start);
  dispatch.requests.Disconnect();
  link.Stopped(exit_code);
}

}  // namespace

bool RunUnderServiceControlManager(const std::string& name, ScmServiceRun run, std::string* error) {
  Dispatch dispatch{Widen(name), std::move(run), {}, {}};
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), ServiceMain}, {nullptr, nullptr}};
  g_dispatch = &dispatch;
  const bool dispatched = StartServiceCtrlDispatcherW(table) != FALSE;
  const DWORD code = dispatched ? ERROR_SUCCESS : GetLastError();
  g_dispatch = nullptr;
  if (!dispatched) {
    dispatch.error = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                         ? "not started by the service control manager"
                         : "the service dispatcher cannot start (error " + std::to_string(code) + ")";
  }
  if (error != nullptr) *error = dispatch.error;
  return dispatched;
}

}  // namespace kirv::platform
