// Reads a log file of the service back as UTF-8 lines: the UTF-16LE bytes
// decoded, the byte order marks dropped, the CR LF ends split off.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"

namespace kirv::testing {

inline std::vector<std::string> ReadLogLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = Utf16LEToUtf8(buf.str());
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

}  // namespace kirv::testing
