// Readiness and status datagrams to systemd (the NOTIFY_SOCKET protocol),
// written here so that no build depends on libsystemd.
#pragma once

#include <string>

namespace kirv {

// Sends one notification ("READY=1", "STATUS=...", "STOPPING=1") when the
// process runs under systemd with Type=notify; does nothing otherwise.
// Returns True when the datagram was sent.
bool SystemdNotify(const std::string& state);

}  // namespace kirv
