// The small free functions several subsystems share: version text, memory
// figure, the service clock in milliseconds, two formatters, the compactor for
// log lines and the SHA-1 digest in hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"

namespace kirv {

// The program's file version as four dotted numbers, or "unknown".
std::string GetFileVersionText();
// Resident memory of the process in bytes, in full: a 32-bit figure would
// wrap past 4 GiB and show a large cache as a small one. Throws when
// unreadable.
uint64_t GetProcessMemoryUsed();
inline std::string IfThenStr(bool condition, std::string a, std::string b) { return condition ? a : b; }
// Milliseconds since 1970-01-01 UTC of the service clock's local time taken as
// UTC+8, the stations' clock, whatever the machine's own time zone.
int64_t GetTimestampMs();
// The same computation for a given local time.
int64_t TimestampMsOfLocal(const LocalTime& local);
// "YYYY-MM-DD" of a date (the time part ignored).
std::string FormatDateYMD(TDateTime value);
// Two upper-case hexadecimal digits per byte, no separators.
std::string BytesToHexStr(std::string_view bytes);
inline std::string BytesToHexStr(const std::vector<uint8_t>& bytes) {
  return BytesToHexStr(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Every CR LF removed, then every pair of blanks (left to right, no overlap).
std::string CompactJsonText(std::string_view text);
// SHA-1 of the bytes as 40 lower-case hexadecimal digits. The caller passes
// the text already in the ANSI code page.
std::string SHA1HexLower(std::string_view ansi_bytes);

}  // namespace kirv
