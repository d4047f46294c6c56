// Windows only: who may change a file, weighed against the accounts the
// service trusts (the system, the administrators, TrustedInstaller and the
// account the process runs as). service_install_refusal_win.cpp implements
// it; thread-safe.
#pragma once

#include <string>

namespace kirv::platform {

// The first account besides the trusted ones that owns the file at `path`
// or may write its content or its access list; empty when none. Empty with
// the reason in `error` when its security cannot be read.
std::string UntrustedFileWriter(const std::string& path, std::string& error);

}  // namespace kirv::platform
