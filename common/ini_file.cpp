// SYSTEM.INI reader (see ini_file.h for the rules).
#include "common/ini_file.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace kirv {

namespace {

// The content as UTF-8, decoded by its byte-order mark.
std::string DecodeContent(std::string content) {
  // On content shorter than the mark, compare looks at what there is and finds it unequal, so an
  // empty or one-byte file falls through to the last return.
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) return content.substr(3);
  if (content.compare(0, 2, "\xFF\xFE") == 0) return Utf16LEToUtf8(std::string_view(content).substr(2));
  if (content.compare(0, 2, "\xFE\xFF") == 0) {
    // Big-endian: swap each pair of bytes and read it as little-endian.
    std::string swapped = content.substr(2);
    // The bound k + 1 leaves an odd last byte where it is instead of reading past the end. The
    // bytes 00 41 become 41 00, which is "A" in little-endian order.
    for (size_t k = 0; k + 1 < swapped.size(); k += 2) std::swap(swapped[k], swapped[k + 1]);
    return Utf16LEToUtf8(swapped);
  }
  return content;
}

}  // namespace

TIniFile::TIniFile(const std::string& path) : path_(path) {
  // Binary mode keeps the bytes as stored; a translation of line ends would upset UTF-16 text
  // before it is decoded.
  std::ifstream in(path, std::ios::binary);
  // With no sections read, each later lookup gives the caller's default.
  if (!in) return;
  exists_ = true;
  std::stringstream buf;
  buf << in.rdbuf();
  Parse(DecodeContent(buf.str()));
}

// Goes line by line with `current` as the state: null means that no usable section is open, else
// it points at the open section's keys.
void TIniFile::Parse(const std::string& content) {
  Keys* current = nullptr;
  std::string current_name;
  bool current_is_first = false;
  size_t pos = 0;
  int number = 0;
  // The test is <= so that a last line without a line feed is read too. After a final line feed
  // this gives one more, empty line, which is skipped; pos then passes the size and ends the loop.
  while (pos <= content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == std::string::npos) eol = content.size();
    std::string line = Trim(std::string_view(content).substr(pos, eol - pos));
    pos = eol + 1;
    ++number;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) {
        // Closes the previous section, so that keys below a broken header are reported as outside
        // any section and not credited to the section above.
        current = nullptr;
        skipped_.push_back({number, line, "no ']'"});
        continue;
      }
      std::string name = Trim(std::string_view(line).substr(1, close - 1));
      // Finds the existing entry when the name was seen before. The address taken next stays valid
      // as more sections arrive, because unordered_map does not move its elements when it grows.
      auto [it, inserted] = sections_.try_emplace(name);
      current = &it->second;
      current_name = name;
      // A repeated section is read past: its keys never replace the first one's.
      current_is_first = inserted;
      if (inserted) {
        // A placeholder with an empty key, taken out again when the section's first key arrives.
        entries_.push_back({name, ""});
      } else {
        skipped_.push_back({number, line, "section repeated"});
      }
      continue;
    }
    if (current == nullptr) {
      skipped_.push_back({number, line, "outside any section"});
      continue;
    }
    // Passed over without an entry in skipped_, since the repeated header has already been listed
    // there.
    if (!current_is_first) continue;
    // Splits at the first '=', so a value may itself contain one: a=b=c gives the key a and the
    // value b=c.
    const size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? std::string() : Trim(std::string_view(line).substr(0, eq));
    if (key.empty()) {
      skipped_.push_back({number, line, eq == std::string::npos ? "no '='" : "no key"});
      continue;
    }
    // A section that has keys is named by them, not by its header alone.
    if (!entries_.empty() && entries_.back().key.empty() && entries_.back().section == current_name)
      entries_.pop_back();
    // A repeated key keeps its first value and adds no second entry. The map copies `key`, which
    // leaves it free to be moved into entries_ afterwards.
    if (current->try_emplace(key, Trim(std::string_view(line).substr(eq + 1))).second)
      entries_.push_back({current_name, std::move(key)});
  }
}

// The pointer leads into sections_, which only the constructor's Parse fills, so it holds as long
// as the object does.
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

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const std::string* v = Find(section, key);
  return v ? *v : std::string(def);
}

// Takes an optional sign, then an optional prefix, then digits up to the end of the text: "12abc"
// is refused, not read as 12.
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
  // Needs a digit after the prefix; a bare "0x" stays decimal and is refused at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  // Parsing into an unsigned type refuses a second sign, as in "--5", and reports digits beyond 64
  // bits as an error.
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (base == 16) {
    // Hexadecimal texts name the 32 bits directly ($FFFFFFFF is -1).
    if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    auto bits = static_cast<uint32_t>(magnitude);
    int32_t v = static_cast<int32_t>(bits);
    // Negates in unsigned arithmetic, which wraps without overflow: -$1 gives -1 and -$FFFFFFFF
    // gives 1.
    return negative ? static_cast<int32_t>(0u - bits) : v;
  }
  if (negative) {
    // One more than the positive limit, as -2147483648 is a valid value; the negation runs in 64
    // bits because 2147483648 does not fit int32_t.
    if (magnitude > 2147483648ull) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  }
  if (magnitude > 2147483647ull) return std::nullopt;
  return static_cast<int32_t>(magnitude);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string* v = Find(section, key);
  if (!v) return def;
  // A key that is present but empty or malformed gives `def` too, whereas ReadString returns the
  // text it finds, even an empty one.
  return ParseInteger(*v).value_or(def);
}

}  // namespace kirv
