// SYSTEM.INI reader (see ini_file.h for the rules).
#include "common/ini_file.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace kirv {

// Reads the whole file into memory and parses it line by line in one pass. The section map is
// filled only here, so the const readers work on fixed contents afterwards.
TIniFile::TIniFile(const std::string& path) : path_(path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  exists_ = true;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string content = buf.str();
  // A UTF-8 byte order mark left in place would hide the '[' of a header on the first line.
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);

  Keys* current = nullptr;
  bool current_is_first = false;
  size_t pos = 0;
  // A last line without a newline is still read: eol becomes the size and pos then passes it,
  // which ends the loop.
  while (pos <= content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == std::string::npos) eol = content.size();
    std::string line = Trim(std::string_view(content).substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) {
        // Keys after an unclosed header are skipped until the next good header, not added to the
        // section before it.
        current = nullptr;
        continue;
      }
      std::string name = Trim(std::string_view(line).substr(1, close - 1));
      auto [it, inserted] = sections_.try_emplace(name);
      // Pointers to unordered_map elements survive rehashing, so this one stays valid as sections
      // are added.
      current = &it->second;
      // A repeated section is read past: its keys never replace the first one's.
      current_is_first = inserted;
      continue;
    }
    if (current == nullptr || !current_is_first) continue;
    // Only the first '=' splits: "a=b=c" gives key "a" with value "b=c".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    current->try_emplace(std::move(key), Trim(std::string_view(line).substr(eq + 1)));
  }
}

// Null means the section or key is absent; a key written as "key=" is found with an empty value.
const std::string* TIniFile::Find(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return nullptr;
  return &k->second;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

// A key present with an empty value gives the empty text, not `def`.
std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const std::string* v = Find(section, key);
  return v ? *v : std::string(def);
}

std::optional<int32_t> TIniFile::ParseInteger(std::string_view text) {
  std::string t = Trim(text);
  std::string_view s(t);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The whole text must be digits, so "12ab" and a bare "0x" or "$" are refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (base == 16) {
    // Hexadecimal texts name the 32 bits directly ($FFFFFFFF is -1).
    if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    auto bits = static_cast<uint32_t>(magnitude);
    int32_t v = static_cast<int32_t>(bits);
    // Negating as unsigned avoids signed overflow: "-$10" gives -16, "-$FFFFFFFF" gives 1.
    return negative ? static_cast<int32_t>(0u - bits) : v;
  }
  if (negative) {
    if (magnitude > 2147483648ull) return std::nullopt;
    // Widened first because 2147483648, valid only with a minus, does not fit in int32_t.
    return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  }
  if (magnitude > 2147483647ull) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string* v = Find(section, key);
  if (!v) return def;
  return ParseInteger(*v).value_or(def);
}

}  // namespace kirv
