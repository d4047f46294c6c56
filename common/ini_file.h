// Reader of SYSTEM.INI with the profile-file rules the stations' tooling
// relies on: section and key names without regard to case, the first section
// and the first key of a name win, blanks around names and values trimmed,
// integers in decimal or hexadecimal with a "0x" or "$" prefix, and a missing
// key or a bad number giving the caller's default. Nothing ever writes it.
//
// The file is read as the Windows profile functions read it: a UTF-16 file
// with its byte-order mark (what Notepad saves as "Unicode", little- or
// big-endian) is decoded to UTF-8; a UTF-8 byte-order mark is dropped; any
// other file is taken byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.h"

namespace kirv {

class TIniFile {
 public:
  // Reads the whole file at once; a missing or unreadable file reads as empty.
  explicit TIniFile(const std::string& path);

  bool Exists() const { return exists_; }
  const std::string& Path() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // A 32-bit signed value; anything that is not a valid integer of that range gives `def`.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // A line the reader passed over, for the start-up check to name: outside
  // any section, a section header without its ']', a line without '=', or a
  // section repeated (whose keys are never read).
  struct TSkippedLine {
    int number = 0;  // from 1
    std::string text;
    std::string reason;
  };
  const std::vector<TSkippedLine>& SkippedLines() const { return skipped_; }
  // Every section and key read, in file order, each name as first written.
  struct TEntry {
    std::string section;
    std::string key;  // empty for a section without keys
  };
  const std::vector<TEntry>& Entries() const { return entries_; }

  // Parses an integer as the profile rules read it; empty when it is not one.
  static std::optional<int32_t> ParseInteger(std::string_view text);

 private:
  using Keys = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;
  const std::string* Find(std::string_view section, std::string_view key) const;

  void Parse(const std::string& content);

  std::string path_;
  bool exists_ = false;
  std::vector<TSkippedLine> skipped_;
  std::vector<TEntry> entries_;
  std::unordered_map<std::string, Keys, CaseInsensitiveHash, CaseInsensitiveEqual> sections_;
};

}  // namespace kirv
