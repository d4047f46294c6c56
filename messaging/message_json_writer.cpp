// The compact writer of station messages, byte for byte as stations expect.
#include "messaging/message_json_writer.h"

#include "messaging/json_out.h"

namespace kirv {

using json_out::ContainsIgnoringCase;
using json_out::IsNamed;
using json_out::RawOut;
using json_out::StringOut;
using json_out::WriteDouble;
using json_out::WriteInteger;
using json_out::WriteNumber;
using json_out::WriteString;

namespace {

// The compact text of a parsed value; with `spans`, the places of the
// values of members named one of `names` are noted. Values come from
// ParseJson, so their depth is bounded; the writer recurses once per level.
void WriteValue(RawOut& out, const JsonValue& value, std::span<const std::string_view> names,
                std::vector<TJsonSpan>* spans) {
  switch (value.GetType()) {
    // The second argument is the literal's length, counted by hand, so it has to change together
    // with the text.
    case rapidjson::kNullType: out.Append("null", 4); break;
    case rapidjson::kFalseType: out.Append("false", 5); break;
    case rapidjson::kTrueType: out.Append("true", 4); break;
    case rapidjson::kStringType: {
      const std::string_view text(value.GetString(), value.GetStringLength());
      const size_t begin = out.Size();
      WriteString(out, text);
      // A string can carry JSON text of its own, so one that may hold a noted name gets a span
      // too. The span runs from before the string is written to after it and so covers its written
      // form, not the decoded text.
      if (spans != nullptr && StringMayHoldMembers(text, names)) spans->push_back({begin, out.Size()});
      break;
    }
    case rapidjson::kNumberType: WriteNumber(out, value); break;
    case rapidjson::kObjectType: {
      out.Put('{');
      bool first = true;
      // Members go out in their stored order, repeated names included, and each occurrence of a
      // noted name gets its own span.
      for (const auto& member : value.GetObject()) {
        if (!first) out.Put(',');
        first = false;
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        WriteString(out, name);
        out.Put(':');
        if (spans != nullptr && IsNamed(name, names)) {
          const size_t begin = out.Size();
          // Noting is switched off inside a noted value, so spans never nest and a string value is
          // not noted twice. With names holding "a" and an empty output, {"a":{"b":1}} gives the
          // single span 5 to 12.
          WriteValue(out, member.value, {}, nullptr);
          spans->push_back({begin, out.Size()});
        } else {
          WriteValue(out, member.value, names, spans);
        }
      }
      out.Put('}');
      break;
    }
    case rapidjson::kArrayType: {
      out.Put('[');
      bool first = true;
      for (const auto& item : value.GetArray()) {
        if (!first) out.Put(',');
        first = false;
        WriteValue(out, item, names, spans);
      }
      out.Put(']');
      break;
    }
  }
}

}  // namespace

// A cheap filter that may say yes wrongly: the name can turn up as part of a longer word or inside
// a value. A member name in JSON needs quotes, so text without one is ruled out at once.
bool StringMayHoldMembers(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty() || text.find('"') == std::string_view::npos) return false;
  if (text.find('\\') != std::string_view::npos) return true;
  for (std::string_view name : names)
    if (ContainsIgnoringCase(text, name)) return true;
  return false;
}

void AppendJsonString(std::string& out, std::string_view text) {
  StringOut o(out);
  WriteString(o, text);
}

void AppendJsonDouble(std::string& out, double value) {
  StringOut o(out);
  WriteDouble(o, value);
}

void AppendJsonInt(std::string& out, int64_t value) {
  StringOut o(out);
  WriteInteger(o, value);
}

// Turns 1/10000 units back into currency units: 120002 is written from the double 12.0002.
void AppendJsonAmount(std::string& out, int64_t amount) {
  AppendJsonDouble(out, static_cast<double>(amount) / 10000.0);
}

// The value must be a number; JsonAsText checks that before it calls.
void AppendJsonNumber(std::string& out, const JsonValue& number) {
  StringOut o(out);
  WriteNumber(o, number);
}

void AppendCompactJson(std::string& out, const JsonValue& value) {
  RawOut o(out);
  WriteValue(o, value, {}, nullptr);
}

// Spans are added behind those already in the vector, in the order of the output.
void AppendCompactJsonNotingMembers(std::string& out, const JsonValue& value, std::span<const std::string_view> names,
                                    std::vector<TJsonSpan>& spans) {
  RawOut o(out);
  WriteValue(o, value, names, &spans);
}

std::string ToCompactJson(const JsonValue& value) {
  std::string out;
  out.reserve(2048);  // a station message, without growing
  AppendCompactJson(out, value);
  return out;
}

}  // namespace kirv
