// Linux only: the service manager is systemd. Readiness and status datagrams
// (the NOTIFY_SOCKET protocol, written here so that no build depends on
// libsystemd) and whether systemd is shutting the machine down.
// service_manager_systemd_posix.cpp implements it; every function is safe to
// call from any thread.
#pragma once

#include <string>

#include "common/platform/service_manager.h"

namespace kirv {

// The service manager is systemd: readiness, status and stopping become
// notifications; systemd has no pause, so pause and continue send nothing.
class SystemdManagerLink final : public ServiceManagerLink {
 public:
  void Ready() override;
  void Paused() override {}
  void Continued() override {}
  void Status(const std::string& text) override;
  void Stopping() override;
};

// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1") when the
// process runs under systemd with Type=notify; does nothing otherwise.
// Returns True when the datagram was sent.
bool SystemdNotify(const std::string& state);

// True when systemd is the system's service manager (it runs as process 1).
bool SystemdRuns();

// True when systemd is taking the machine down: `systemctl
// is-system-running` answers "stopping". systemd stops a service with the
// same signal whether the machine shuts down or not, so the host asks when
// the signal comes. A systemctl that is missing or does not answer within
// two seconds counts as "not shutting down". The program is replaceable for
// tests.
bool SystemIsStopping(const std::string& systemctl = "systemctl");

}  // namespace kirv
