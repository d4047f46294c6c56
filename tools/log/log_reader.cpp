// Decoding, filtering and following of the UTF-16LE log files.
#include "tools/log/log_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace kirv::logtool {
namespace {

constexpr const char* kTags[] = {"EMG", "ALERT", "FATAL", "ERROR", "WARN", "HINT", "MSG", "DEBUG"};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "mm-dd hh:nn:ss.zzz"
bool IsStamp(std::string_view s) {
  static const char kShape[] = "00-00 00:00:00.000";
  if (s.size() != sizeof(kShape) - 1) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

void LogDecoder::Feed(std::string_view bytes, std::vector<std::string>& lines) {
  FPending.append(bytes);
  // Line ends are searched unit by unit from the start of the pending line,
  // so an odd byte left by a short read keeps its place in its unit.
  size_t start = 0;
  size_t i = FScanned;
  for (; i + 1 < FPending.size(); i += 2) {
    if (FPending[i] == '\n' && FPending[i + 1] == '\0') {
      Emit(std::string_view(FPending).substr(start, i - start), lines);
      start = i + 2;
    }
  }
  FPending.erase(0, start);
  FScanned = i - start;
}

void LogDecoder::Emit(std::string_view unit_bytes, std::vector<std::string>& lines) {
  while (unit_bytes.size() >= 2 && static_cast<unsigned char>(unit_bytes[0]) == 0xFF &&
         static_cast<unsigned char>(unit_bytes[1]) == 0xFE)
    unit_bytes.remove_prefix(2);
  if (unit_bytes.size() >= 2 && unit_bytes[unit_bytes.size() - 2] == '\r' && unit_bytes.back() == '\0')
    unit_bytes.remove_suffix(2);
  lines.push_back(Utf16LEToUtf8(unit_bytes));
}

void LogDecoder::Finish(std::vector<std::string>& lines) {
  // Only byte order marks left (a file opened and closed without a line): no line.
  std::string_view rest(FPending);
  while (rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0xFF && static_cast<unsigned char>(rest[1]) == 0xFE)
    rest.remove_prefix(2);
  if (!rest.empty()) Emit(rest, lines);
  FPending.clear();
  FScanned = 0;
}

std::optional<int> RecordLevel(std::string_view line) {
  // [mm-dd hh:nn:ss.zzz][tid][TAG]:
  if (line.size() < 20 || line[0] != '[' || line[19] != ']' || !IsStamp(line.substr(1, 18))) return std::nullopt;
  std::string_view rest = line.substr(20);
  if (rest.empty() || rest[0] != '[') return std::nullopt;
  const size_t tid_end = rest.find(']');
  if (tid_end == std::string_view::npos || !AllDigits(rest.substr(1, tid_end - 1))) return std::nullopt;
  rest.remove_prefix(tid_end + 1);
  if (rest.empty() || rest[0] != '[') return std::nullopt;
  const size_t tag_end = rest.find(']');
  if (tag_end == std::string_view::npos || tag_end + 1 >= rest.size() || rest[tag_end + 1] != ':') return std::nullopt;
  const std::string_view tag = rest.substr(1, tag_end - 1);
  for (int level = 0; level < 8; ++level)
    if (tag == kTags[level]) return level;
  return std::nullopt;
}

bool IsDayLine(std::string_view line) {
  return line.size() == 12 && line[0] == '[' && line[11] == ']' && AllDigits(line.substr(1, 4)) && line[5] == '-' &&
         AllDigits(line.substr(6, 2)) && line[8] == '-' && AllDigits(line.substr(9, 2));
}

std::optional<int> ParseLevel(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') return text[0] - '0';
  for (int level = 0; level < 8; ++level)
    if (SameText(text, kTags[level])) return level;
  return std::nullopt;
}

bool LevelFilter::Passes(std::string_view line) {
  if (IsDayLine(line)) return true;
  if (const std::optional<int> level = RecordLevel(line)) FLastPassed = *level <= FMaxLevel;
  return FLastPassed;
}

bool ReadLogFile(const std::string& path, std::vector<std::string>& lines, std::string& error) {
  // gzread reads a file that is not compressed as it stands, so one path
  // serves the day's file and the rolled-over .gz files alike.
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  LogDecoder decoder;
  char buffer[65536];
  for (;;) {
    const int n = gzread(file, buffer, sizeof(buffer));
    if (n < 0) {
      int code = 0;
      error = path + ": " + gzerror(file, &code);
      gzclose(file);
      return false;
    }
    if (n == 0) break;
    decoder.Feed(std::string_view(buffer, static_cast<size_t>(n)), lines);
  }
  decoder.Finish(lines);
  gzclose(file);
  return true;
}

LogFollower::LogFollower(std::string folder, std::string base, std::string ext)
    : FFolder(std::move(folder)), FBase(std::move(base)), FExt(std::move(ext)) {
  if (FFolder.empty()) FFolder = "./";
  if (FFolder.back() != '/') FFolder.push_back('/');
}

LogFollower::~LogFollower() { Close(); }

std::unique_ptr<LogFollower> LogFollower::FromName(const std::string& name, const std::string& default_folder) {
  const size_t slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? default_folder : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? ".log" : file.substr(dot);
  std::string base = dot == std::string::npos ? file : file.substr(0, dot);
  // A day file's own name: drop its "_yyyymmdd".
  if (base.size() > 9 && base[base.size() - 9] == '_' && AllDigits(std::string_view(base).substr(base.size() - 8)))
    base.resize(base.size() - 9);
  return std::make_unique<LogFollower>(folder, base, ext);
}

std::string LogFollower::NewestDayFile() const {
  // Day files are "<base>_yyyymmdd<ext>"; the rolled-over files carry a
  // further "_<time>" and other processes' files a "_<pid>_<n>", so neither
  // matches. Dates in that form sort as text.
  const std::optional<std::vector<std::string>> names = platform::FolderNames(FFolder);
  if (!names) return {};
  std::string newest;
  const std::string prefix = FBase + "_";
  for (const std::string_view name : *names) {
    if (name.size() != prefix.size() + 8 + FExt.size() || name.substr(0, prefix.size()) != prefix ||
        !AllDigits(name.substr(prefix.size(), 8)) || name.substr(prefix.size() + 8) != FExt)
      continue;
    if (std::string(name) > newest) newest = name;
  }
  return newest.empty() ? std::string() : FFolder + newest;
}

void LogFollower::Open(const std::string& path) {
  Close();
  if (!FFile.Open(path)) return;
  if (!FFile.Identity(FIdentity)) {
    Close();
    return;
  }
  FPath = path;
  FDecoder = LogDecoder();
}

void LogFollower::Close() {
  FFile.Close();
  FPath.clear();
}

void LogFollower::ReadNew(std::vector<std::string>& lines) {
  if (!FFile.IsOpen()) return;
  char buffer[65536];
  for (;;) {
    const ptrdiff_t n = FFile.Read(buffer, sizeof(buffer));
    if (n <= 0) break;
    FDecoder.Feed(std::string_view(buffer, static_cast<size_t>(n)), lines);
  }
}

std::vector<std::string> LogFollower::Poll() {
  std::vector<std::string> lines;
  ReadNew(lines);
  const std::string newest = NewestDayFile();
  if (newest.empty()) return lines;  // between a rename and the new file: keep the old handle
  platform::FileIdentity named;
  const bool same = FFile.IsOpen() && newest == FPath && platform::IdentityOfPath(newest, named) && named == FIdentity;
  if (same) return lines;
  // The followed file was rolled over (or a newer day began): the writer no
  // longer adds to it, so whatever it got last is read before the switch.
  ReadNew(lines);
  FDecoder.Finish(lines);
  Open(newest);
  ReadNew(lines);
  return lines;
}

}  // namespace kirv::logtool
