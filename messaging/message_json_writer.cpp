// The compact writer of station messages, byte for byte as stations expect.
#include "messaging/message_json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kirv {

namespace {

// Whether any of eight bytes needs an escape: a control character, '"' or
// '\\'. Nearly every string of a station message has none, and is then
// copied in one piece.
inline bool NeedsEscape8(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t control = (v - kOnes * 0x20) & ~v & kHigh;  // some byte < 0x20
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t backslash = v ^ (kOnes * '\\');
  return (control | ((quote - kOnes) & ~quote & kHigh) | ((backslash - kOnes) & ~backslash & kHigh)) != 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  size_t plain_from = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      uint64_t v;
      std::memcpy(&v, text.data() + i, 8);
      if (!NeedsEscape8(v)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        if (c >= 0x20) {
          ++i;
          continue;
        }
        break;
    }
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    if (esc != nullptr) {
      out.append(esc);
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(u, sizeof u);
    }
    ++i;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value) || value == 0.0) {
    out.push_back('0');
    return;
  }
  char buf[64];
  // Between 1e-4 and 1e15 the 15-digit rule writes no exponent; there, when
  // the shortest text that reads back as the value has at most 15
  // significant digits, rounding the value to 15 digits gives exactly those
  // digits, so that text is the rule's. It costs a fraction of formatting to
  // a precision, and amounts and dates nearly always take this way.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      int significant = 0;
      bool leading = true;
      for (const char* p = buf; p < r.ptr; ++p) {
        if (*p < '0' || *p > '9') continue;
        if (leading && *p == '0') continue;
        leading = false;
        ++significant;
      }
      if (significant <= 15) {
        out.append(buf, r.ptr);
        return;
      }
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  out.append(buf, r.ptr);
}

void AppendJsonInt(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendJsonAmount(std::string& out, int64_t amount) { AppendJsonDouble(out, static_cast<double>(amount) / 10000.0); }

void AppendJsonNumber(std::string& out, const JsonValue& number) {
  if (number.IsInt64()) {
    AppendJsonInt(out, number.GetInt64());
  } else if (number.IsUint64()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, number.GetUint64());
    out.append(buf, r.ptr);
  } else {
    AppendJsonDouble(out, number.GetDouble());
  }
}

void AppendCompactJson(std::string& out, const JsonValue& value) {
  switch (value.GetType()) {
    case rapidjson::kNullType: out.append("null"); break;
    case rapidjson::kFalseType: out.append("false"); break;
    case rapidjson::kTrueType: out.append("true"); break;
    case rapidjson::kStringType: AppendJsonString(out, std::string_view(value.GetString(), value.GetStringLength())); break;
    case rapidjson::kNumberType: AppendJsonNumber(out, value); break;
    case rapidjson::kObjectType: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.GetObject()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, std::string_view(member.name.GetString(), member.name.GetStringLength()));
        out.push_back(':');
        AppendCompactJson(out, member.value);
      }
      out.push_back('}');
      break;
    }
    case rapidjson::kArrayType: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.GetArray()) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompactJson(out, item);
      }
      out.push_back(']');
      break;
    }
  }
}

std::string ToCompactJson(const JsonValue& value) {
  std::string out;
  out.reserve(2048);  // a station message, without growing
  AppendCompactJson(out, value);
  return out;
}

}  // namespace kirv
