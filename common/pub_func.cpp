// Common helpers.
#include "common/pub_func.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "common/platform/process.h"
#include "common/platform/sha1.h"
#include "common/version.h"

namespace kirv {

// Turns version, clock, date and byte values into plain text or numbers. The functions keep no
// state between calls and differ in where the value comes from: a build constant, the process, the
// service clock or the argument. GetTimestampMs goes through TimestampMsOfLocal, so both share one
// conversion.
std::string GetFileVersionText() {
  const std::string version = KIRV_FILE_VERSION;
  // Four numbers or nothing: a version without its four parts is "unknown".
  int dots = 0;
  for (char c : version) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return "unknown";
    }
  }
  return dots == 3 ? version : "unknown";
}

uint64_t GetProcessMemoryUsed() { return platform::ResidentSetBytes(); }

int64_t TimestampMsOfLocal(const LocalTime& t) {
  const int64_t secs = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  // 28800 is the eight hours of UTC+8 in seconds: local 1970-01-01 08:00:00.000 gives 28800 -
  // 28800, hence 0.
  return (secs - 28800) * 1000 + t.millisecond;
}

int64_t GetTimestampMs() { return TimestampMsOfLocal(NowLocal()); }

std::string FormatDateYMD(TDateTime value) {
  const LocalTime t = DecodeDateTime(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::string BytesToHexStr(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

namespace {
// Cuts out each hit in one pass and puts nothing in its place. `what` must not be empty: find
// would then hit at `pos` forever.
std::string ReplaceAll(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}
}  // namespace

// Line breaks go first, so blanks on either side of one come together and count as a pair. Blanks
// inside quoted values are cut too.
std::string CompactJsonText(std::string_view text) { return ReplaceAll(ReplaceAll(text, "\r\n"), "  "); }

std::string SHA1HexLower(std::string_view ansi_bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (const uint8_t byte : platform::Sha1(ansi_bytes)) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace kirv
