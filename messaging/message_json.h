// Reading station messages: a depth-limited JSON parse into RapidJSON's DOM
// (member order and repeated names kept, the first member of a name wins) and
// the typed reads the stations' message format allows (integers from numbers
// or numeric texts, Booleans from several spellings, amounts rounded half to
// even on their decimal digits, dates from numbers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace kirv {

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;

// A station message is two levels deep; gateway bodies a few more. Anything
// deeper is hostile and is refused before a DOM is built.
constexpr unsigned kJsonMaxDepth = 32;

// Parses one JSON text (leading and trailing white space allowed) into `doc`.
// False, with `doc` null, when the text is not well-formed UTF-8 JSON, holds a
// NUL byte, or nests deeper than `max_depth` arrays and objects. Never
// recurses, so no input can exhaust the stack.
bool ParseJson(std::string_view text, JsonDocument& doc, unsigned max_depth = kJsonMaxDepth);

// The same parse in place, for a caller that parses one text after another
// and keeps the buffer: the strings of `doc` are decoded into `text` and
// point there, so `text` must stay untouched while `doc` is used. `text` is
// used up (padded and overwritten) whatever the result.
bool ParseJsonInPlace(std::string& text, JsonDocument& doc, unsigned max_depth = kJsonMaxDepth);

// The parse of ParseJsonInPlace, with its checks and depth limit, handing the
// parser's events (RapidJSON's handler interface) to `handler` instead of
// building a document: for a caller that writes what it reads in one pass.
// The strings handed over point into `text`. False when the text is refused
// or the handler stops the parse.
template <class Handler>
bool ParseJsonEventsInPlace(std::string& text, Handler& handler, unsigned max_depth = kJsonMaxDepth);

// The first member named `key` of an object, or nullptr when `obj` is not an
// object or has no such member.
const JsonValue* FindMember(const JsonValue& obj, std::string_view key);
JsonValue* FindMember(JsonValue& obj, std::string_view key);

// Value conversions. Each returns false and leaves `out` untouched when the
// value is not of a kind the rule accepts.
//   String: only a JSON string.
//   Text:   a JSON string, or a number as its decimal text.
//   Int64:  a number, or a string holding one; fractions truncated toward
//           zero; values outside the 64-bit range refused.
//   Bool:   true/false, a number (non-zero is true), or a string holding
//           true or false in any case, or a number.
//   Amount: a number, or a string holding one, in currency units, stored as
//           1/10000 units rounded to nearest, ties to even, on the decimal
//           digits (so 12.00015 gives 120002, not the binary 120001).
//   Date:   only a JSON number (day count since 1899-12-30).
bool JsonAsString(const JsonValue& v, std::string& out);
bool JsonAsText(const JsonValue& v, std::string& out);
bool JsonAsInt64(const JsonValue& v, int64_t& out);
bool JsonAsBool(const JsonValue& v, bool& out);
bool JsonAsAmount(const JsonValue& v, int64_t& out);
bool JsonAsDate(const JsonValue& v, double& out);

// The same reads of the first member named `key` of an object; false (and
// `out` untouched) when the member is absent or of the wrong kind.
bool ReadString(const JsonValue& obj, std::string_view key, std::string& out);
bool ReadText(const JsonValue& obj, std::string_view key, std::string& out);
bool ReadInt64(const JsonValue& obj, std::string_view key, int64_t& out);
// Integers kept in a narrower member take the low bits of the 64-bit value.
bool ReadInt32(const JsonValue& obj, std::string_view key, int32_t& out);
bool ReadUInt8(const JsonValue& obj, std::string_view key, uint8_t& out);
bool ReadBool(const JsonValue& obj, std::string_view key, bool& out);
bool ReadAmount(const JsonValue& obj, std::string_view key, int64_t& out);
bool ReadDate(const JsonValue& obj, std::string_view key, double& out);

// Decimal text (optional sign, digits, optional fraction and exponent, no
// blanks) to 1/10000 units, rounded half to even on the digits. False for
// anything else or when the result leaves the 64-bit range.
bool DecimalTextToAmount(std::string_view text, int64_t& out);

// Replaces the value of the first member named `key` by an integer, keeping
// its place; appends the member when the object has none. False when `obj`
// is not an object.
bool SetMemberInt64(JsonDocument& doc, JsonValue& obj, std::string_view key, int64_t value);

namespace json_internal {

// The encoding is checked before the parse, so the parser copies unescaped
// runs of a string in blocks instead of byte by byte; floating numbers are
// converted exactly from their text by the handler (ExactDouble), so the
// parser takes its quick conversion.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// Pads `text` for the parser and checks it (no NUL byte, well-formed UTF-8);
// `check_surrogates` tells whether escapes may produce a lone surrogate.
bool PrepareInPlace(std::string& text, bool& check_surrogates);
// A decoded string holds no lone surrogate.
bool WellFormedString(const char* s, size_t n);
// The floating value of the number the parser has just read at `at` in the
// text starting at `text`, correctly rounded from its text; `d`, the
// parser's quick value, when the number is out of range. (RapidJSON's own
// exact conversion makes arbitrary values of some numbers, such as "0e-77"
// or integers of more than 20 digits.)
double ExactDouble(double d, const char* text, const char* at);

// Forwards the parser's events to `Target` and refuses to open one level
// more than allowed, so a deep text ends the parse before it costs anything.
template <class Target>
class DepthLimitedHandler {
 public:
  // `cursor` is the parser's position in the text that starts at `text` (its
  // stream's), read when a number has been read.
  DepthLimitedHandler(Target& target, unsigned max_depth, bool check_surrogates, const char* text,
                      const char* const* cursor)
      : target_(target), max_depth_(max_depth), check_surrogates_(check_surrogates), text_(text), cursor_(cursor) {}
  bool Null() { return target_.Null(); }
  bool Bool(bool b) { return target_.Bool(b); }
  bool Int(int i) { return target_.Int(i); }
  bool Uint(unsigned u) { return target_.Uint(u); }
  bool Int64(int64_t i) { return target_.Int64(i); }
  bool Uint64(uint64_t u) { return target_.Uint64(u); }
  bool Double(double d) { return target_.Double(ExactDouble(d, text_, *cursor_)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return target_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return WellFormed(s, n) && target_.String(s, n, copy);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return WellFormed(s, n) && target_.Key(s, n, copy); }
  bool StartObject() { return Enter() && target_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return target_.EndObject(n);
  }
  bool StartArray() { return Enter() && target_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return target_.EndArray(n);
  }

 private:
  bool Enter() { return ++depth_ <= max_depth_; }
  // The raw bytes are checked before the parse, but the parser decodes a
  // lone "\uDC00" escape into the bytes of a surrogate, which is not UTF-8.
  bool WellFormed(const char* s, rapidjson::SizeType n) const { return !check_surrogates_ || WellFormedString(s, n); }
  Target& target_;
  unsigned max_depth_;
  bool check_surrogates_;
  const char* text_;
  const char* const* cursor_;
  unsigned depth_ = 0;
};

// ParseJsonEventsInPlace on a text that PrepareInPlace has already accepted.
template <class Handler>
bool ParsePreparedEventsInPlace(std::string& text, bool check_surrogates, Handler& handler, unsigned max_depth) {
  rapidjson::InsituStringStream stream(text.data());
  rapidjson::Reader reader;
  DepthLimitedHandler<Handler> limited(handler, max_depth, check_surrogates, text.data(), &stream.src_);
  return !reader.Parse<kParseFlags | rapidjson::kParseInsituFlag>(stream, limited).IsError();
}

}  // namespace json_internal

template <class Handler>
bool ParseJsonEventsInPlace(std::string& text, Handler& handler, unsigned max_depth) {
  bool check_surrogates = false;
  if (!json_internal::PrepareInPlace(text, check_surrogates)) return false;
  return json_internal::ParsePreparedEventsInPlace(text, check_surrogates, handler, max_depth);
}

}  // namespace kirv
