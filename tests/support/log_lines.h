// Reads the log files of the service back as UTF-8 lines: the UTF-16LE bytes
// decoded (gunzipped first for a rolled-over file), the byte order marks
// dropped, the CR LF ends split off.
#pragma once

#include <algorithm>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/text.h"

namespace kirv::testing {

inline std::string ReadLogFileBytes(const std::string& path);

inline std::vector<std::string> ReadLogLines(const std::string& path) {
  std::string text = Utf16LEToUtf8(ReadLogFileBytes(path));
  const std::string bom = "\xEF\xBB\xBF";
  for (size_t pos; (pos = text.find(bom)) != std::string::npos;) text.erase(pos, bom.size());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The text of a log line after "[time][thread][LEVEL]:".
inline std::string LogText(const std::string& line) {
  const size_t colon = line.find("]:");
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

inline std::vector<std::string> ReadLogTexts(const std::string& path) {
  std::vector<std::string> texts;
  for (const auto& line : ReadLogLines(path)) texts.push_back(LogText(line));
  return texts;
}

// The files one log wrote in `folder`, oldest first: its day files
// ("SYS_20260315.log") and the files it rolled over at a day change or at its
// size limit ("SYS_20260315_20260316000000123.log", gzipped by its compressor
// into "….log.gz" a moment later), whatever the configured extension. A run that crosses midnight, on the machine's
// clock or the service's, writes its lines into more than one, so a test
// reads them all. A second copy's files ("SYS_20260315_<pid>_1.log") are not
// the log's own.
inline std::vector<std::string> DayLogFiles(const std::string& folder, const std::string& kind) {
  std::vector<std::pair<std::string, std::string>> keyed;  // (order key, path)
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  const std::string prefix = kind + "_";
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // The day, then either nothing but the configured extension (".log", or
    // none) or "_" and the roll-over's stamp before it; ".gz" once compressed.
    const auto digits = [&](size_t from, size_t count) {
      return name.size() >= from + count && name.find_first_not_of("0123456789", from) >= from + count;
    };
    if (!digits(prefix.size(), 8)) continue;
    size_t at = prefix.size() + 8;
    // Rolled files hold older lines than the day's file the log still
    // writes; a day file is rolled over when the log leaves its day.
    std::string key = "1" + name.substr(prefix.size(), 8);
    if (name.size() > at && name[at] == '_') {
      if (!digits(at + 1, 17) || (name.size() > at + 18 && name[at + 18] != '.')) continue;
      key = "0" + name.substr(prefix.size(), 8) + name.substr(at + 1, 17);
      at += 18;
    }
    std::string rest = name.substr(at);
    const bool gz = rest.size() >= 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
    if (gz) rest.erase(rest.size() - 3);
    if (!rest.empty() && (rest[0] != '.' || rest.find('_') != std::string::npos)) continue;
    // A rolled file being compressed exists twice for a moment; the plain
    // one is whole until the compressed one is.
    if (gz && std::filesystem::exists(e.path().parent_path() / e.path().stem(), ec)) continue;
    keyed.emplace_back(key, e.path().string());
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> files;
  for (auto& k : keyed) files.push_back(std::move(k.second));
  return files;
}

// The bytes of a log file, gunzipped when its name ends in ".gz". A plain
// rolled file that its compressor removed in the meantime is read from its
// compressed form.
inline std::string ReadLogFileBytes(const std::string& path) {
  const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  if (!gz) {
    std::ifstream in(path, std::ios::binary);
    if (!in && std::filesystem::exists(path + ".gz")) return ReadLogFileBytes(path + ".gz");
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  std::string bytes;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char chunk[65536];
  for (int n; (n = gzread(f, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
  gzclose(f);
  return bytes;
}

// Every line of every file of one log, oldest first.
inline std::vector<std::string> ReadDayLogLines(const std::string& folder, const std::string& kind) {
  std::vector<std::string> lines;
  for (const auto& file : DayLogFiles(folder, kind)) {
    std::vector<std::string> day = ReadLogLines(file);
    lines.insert(lines.end(), day.begin(), day.end());
  }
  return lines;
}

// The "[2026-03-16]" line the writer puts at the head of a new day's file.
inline bool IsDayMark(const std::string& line) {
  return line.size() == 12 && line.front() == '[' && line.back() == ']' && line[5] == '-' && line[8] == '-';
}

// The texts of the lines the service wrote, in every file of one log; the
// writer's own day marks are left out, so that a run which crosses midnight
// reads as one that does not.
inline std::vector<std::string> ReadDayLogTexts(const std::string& folder, const std::string& kind) {
  std::vector<std::string> texts;
  for (const auto& line : ReadDayLogLines(folder, kind))
    if (!IsDayMark(line)) texts.push_back(LogText(line));
  return texts;
}

// The folder and the kind ("SYS") of a day file's path.
inline std::string LogFolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
inline std::string LogKindOf(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.substr(0, name.find('_'));
}

// Every day file of the log that `current_file` belongs to.
inline std::vector<std::string> ReadRunLogLines(const std::string& current_file) {
  return ReadDayLogLines(LogFolderOf(current_file), LogKindOf(current_file));
}
inline std::vector<std::string> ReadRunLogTexts(const std::string& current_file) {
  return ReadDayLogTexts(LogFolderOf(current_file), LogKindOf(current_file));
}

}  // namespace kirv::testing
