// Whether SYSTEM.INI may be read at all. Its settings choose the driver
// library the database connection loads and the ports the service opens,
// so a file that others could change, and anything but a plain file of a
// sane size under its name, stops the start before a byte of it is read.
#pragma once

#include <cstdint>
#include <string>

namespace kirv {

// The largest SYSTEM.INI read: the whole file of every key is a few KiB.
inline constexpr uint64_t kMaxIniFileBytes = 4 * 1024 * 1024;

// Empty when the file at `path` may be read, or does not exist (the
// service then starts with its defaults); else the reason, as the refusal's
// log line says it. Any thread.
std::string IniFileRefusal(const std::string& path);

}  // namespace kirv
