// The compact JSON writer of the station messages. Stations parse exactly
// what the service writes, so the bytes are fixed: no white space, members in
// the order given, strings escaped only where JSON requires it (control
// characters as \u00XX in upper case, except \t \n \f \r; U+0008 is \u0008),
// non-ASCII characters and the solidus as themselves, floating numbers to 15
// significant digits without trailing zeros or a point when whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message_json.h"

namespace kirv {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a floating number by the 15-digit rule; -0, NaN and infinities are
// written as 0 (JSON has no form for the last two and stations want numbers).
void AppendJsonDouble(std::string& out, double value);
// Appends an integer as plain decimal.
void AppendJsonInt(std::string& out, int64_t value);
// Appends a money value (1/10000 units) as a number in currency units.
void AppendJsonAmount(std::string& out, int64_t amount);
// Appends a parsed number as the writer encodes it (integers stay integers).
void AppendJsonNumber(std::string& out, const JsonValue& number);

// Appends the compact text of a parsed value. Values come from ParseJson, so
// their depth is bounded; the writer recurses once per level.
void AppendCompactJson(std::string& out, const JsonValue& value);
std::string ToCompactJson(const JsonValue& value);

// Where a value lies in a written text: bytes [begin, end).
struct TJsonSpan {
  size_t begin = 0;
  size_t end = 0;
};

// Whether a string value may carry members named one of `names` to a reader
// that parses the string as JSON (a station may send a section as a string
// holding its JSON text): it holds a quote, and a backslash (an escaped
// name, or a string nested within) or one of the names without regard to
// case. A string without a quote holds no member at all.
bool StringMayHoldMembers(std::string_view text, std::span<const std::string_view> names);

// AppendCompactJson, also noting in `spans` (appended to, in order) where the
// value of every member named one of `names` (compared without regard to
// case), at any depth, lies in `out`, and where every string value lies that
// may hold such members (StringMayHoldMembers). Such a value is one span
// whatever it holds; nothing inside it is noted.
void AppendCompactJsonNotingMembers(std::string& out, const JsonValue& value, std::span<const std::string_view> names,
                                    std::vector<TJsonSpan>& spans);

// Builds one JSON object member by member, in the order of the calls.
class TJsonObjectWriter {
 public:
  TJsonObjectWriter() { text_.push_back('{'); }

  void AddString(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(text_, value);
  }
  void AddInt(std::string_view key, int64_t value) {
    Key(key);
    AppendJsonInt(text_, value);
  }
  void AddDouble(std::string_view key, double value) {
    Key(key);
    AppendJsonDouble(text_, value);
  }
  void AddAmount(std::string_view key, int64_t amount) {
    Key(key);
    AppendJsonAmount(text_, amount);
  }
  void AddBool(std::string_view key, bool value) {
    Key(key);
    text_.append(value ? "true" : "false");
  }
  // `json` is the finished text of a value (a section built elsewhere).
  void AddRaw(std::string_view key, std::string_view json) {
    Key(key);
    text_.append(json);
  }

  bool Empty() const { return members_ == 0; }
  int MemberCount() const { return members_; }
  // The object's text; the writer is spent afterwards.
  std::string Finish() {
    text_.push_back('}');
    return std::move(text_);
  }

 private:
  void Key(std::string_view key) {
    if (members_++ > 0) text_.push_back(',');
    AppendJsonString(text_, key);
    text_.push_back(':');
  }

  std::string text_;
  int members_ = 0;
};

}  // namespace kirv
