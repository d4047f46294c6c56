// Readiness and status datagrams to systemd (the NOTIFY_SOCKET protocol),
// written here so that no build depends on libsystemd, and whether systemd is
// shutting the machine down.
#pragma once

#include <string>

namespace kirv {

// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1") when the
// process runs under systemd with Type=notify; does nothing otherwise.
// Returns True when the datagram was sent.
bool SystemdNotify(const std::string& state);

// True when systemd is taking the machine down: `systemctl
// is-system-running` answers "stopping". systemd stops a service with the
// same signal whether the machine shuts down or not, so the host asks when
// the signal comes. A systemctl that is missing or does not answer within
// two seconds counts as "not shutting down". The program is replaceable for
// tests.
bool SystemIsStopping(const std::string& systemctl = "systemctl");

}  // namespace kirv
