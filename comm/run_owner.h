// Whether the service's run-time owner (GAppRun) exists. The terminal and
// gateway handlers stop serving once it is gone; the host, which owns it,
// installs the test, since this subsystem cannot see the host.
#pragma once

namespace kirv {

using TRunOwnerProbe = bool (*)();

// Installs the test (nullptr removes it). Without one, the owner counts as absent.
void SetRunOwnerProbe(TRunOwnerProbe probe);
bool RunOwnerExists();

}  // namespace kirv
