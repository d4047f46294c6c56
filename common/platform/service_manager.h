// What the service host tells the service manager that runs it: ready,
// paused or running again, the status line, and that it is stopping. systemd
// on Linux (SystemdManagerLink,
// common/platform/service_manager_systemd_posix.h), the service control
// manager on Windows (ScmManagerLink, common/platform/service_manager_scm_win.h).
#pragma once

#include <string>

namespace kirv {

class ServiceManagerLink {
 public:
  virtual ~ServiceManagerLink() = default;
  // The start has succeeded: the service now accepts its requests.
  virtual void Ready() = 0;
  // The execute loop has halted (pause) or runs again (continue).
  virtual void Paused() = 0;
  virtual void Continued() = 0;
  // The status line of the minute.
  virtual void Status(const std::string& text) = 0;
  // A stop or shutdown has begun; the process ends when it is done.
  virtual void Stopping() = 0;
};

// The link of the platform the process runs on: systemd's notifications on
// Linux, the service control manager's status on Windows. Lives as long as
// the process; safe to call from any thread.
ServiceManagerLink& PlatformServiceManagerLink();

}  // namespace kirv
