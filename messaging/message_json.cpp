// Depth-limited parse and the typed reads of station messages.
#include "messaging/message_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <rapidjson/reader.h>

#include "common/platform/thread_end.h"
#include "common/text.h"
#include "messaging/message_json_writer.h"

namespace kirv {
namespace {

// Zero bytes that follow a text handed to the parser: its vectorised scans
// read whole 16-byte blocks, and the UTF-8 check below may read a few bytes
// past a sequence cut off by the end.
constexpr size_t kParsePadding = 32;

// Reads a text for RapidJSON's UTF-8 check; writes go nowhere.
struct CheckCursor {
  using Ch = char;
  const char* p;
  Ch Take() { return *p++; }
  void Put(Ch) {}
};

// No NUL byte (RapidJSON would take it for the end of the text) and
// well-formed UTF-8 by RapidJSON's own rules, which the parser would
// otherwise apply to every character of every string. JSON has no non-ASCII
// byte outside a string, so checking the whole text refuses exactly the
// texts the parser's own check refuses, and runs of ASCII pass eight bytes at
// a time. `p` is followed by kParsePadding zero bytes.
bool WellFormedText(const char* p, size_t n) {
  const char* const end = p + n;
  while (p < end) {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      // Neither a zero byte nor a byte with the top bit set: all plain.
      if (((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) == 0 && (v & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // A sequence cut off by the end runs into the zero padding, which the
    // check refuses as a continuation byte.
    CheckCursor cursor{p};
    if (!rapidjson::UTF8<>::Validate(cursor, cursor)) return false;
    p = cursor.p;
  }
  return true;
}

// Whether a text holds a backslash-u escape: once its raw bytes are known to be
// UTF-8, only an escape can produce the bytes of a lone surrogate.
bool HasUnicodeEscape(const char* p, size_t n) { return std::string_view(p, n).find("\\u") != std::string_view::npos; }

// The text of ParseJson, copied with its padding into a buffer that the
// thread keeps.
class ParseBuffer {
 public:
  const char* Load(std::string_view text) {
    const size_t need = text.size() + kParsePadding;
    if (need > capacity_) {
      capacity_ = std::max(need, size_t{4096});
      data_ = std::make_unique<char[]>(capacity_);
    }
    std::memcpy(data_.get(), text.data(), text.size());
    std::memset(data_.get() + text.size(), 0, kParsePadding);
    return data_.get();
  }
  // Frees a buffer that a rare large text left behind.
  void Trim() {
    if (capacity_ > kKeepCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr size_t kKeepCapacity = 1 << 20;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// Parses from `stream` into `doc`; on failure `doc` is null.
template <unsigned kFlags, class Stream>
bool ParseStream(Stream& stream, JsonDocument& doc, unsigned max_depth, bool check_surrogates) {
  bool ok = false;
  auto generator = [&](JsonDocument& target) {
    rapidjson::Reader reader;
    json_internal::DepthLimitedHandler<JsonDocument> handler(target, max_depth, check_surrogates, stream.head_,
                                                             &stream.src_);
    ok = !reader.Parse<kFlags>(stream, handler).IsError();
    return ok;
  };
  doc.Populate(generator);
  if (!ok) doc.SetNull();
  return ok;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A double truncated toward zero, refused outside the 64-bit range.
bool TruncateToInt64(double d, int64_t& out) {
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  // 2^63 is exactly representable; every double below it fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return false;
  out = static_cast<int64_t>(t);
  return true;
}

// A whole text holding a number: integer first (exact), then floating.
bool TextToInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  int64_t i = 0;
  auto ri = std::from_chars(b, e, i);
  if (ri.ec == std::errc() && ri.ptr == e) {
    out = i;
    return true;
  }
  double d = 0;
  auto rd = std::from_chars(b, e, d, std::chars_format::general);
  if (rd.ec != std::errc() || rd.ptr != e) return false;
  return TruncateToInt64(d, out);
}

bool TextToDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* e = text.data() + text.size();
  auto r = std::from_chars(text.data(), e, out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

}  // namespace

bool ParseJson(std::string_view text, JsonDocument& doc, unsigned max_depth) {
  doc.SetNull();
  // One buffer per thread: a parse never calls another on the same thread.
  // Not a thread_local object: its destructor would run at the thread's end
  // on storage Windows' runtime has released already.
  static platform::ThreadOwned<ParseBuffer> buffers;
  ParseBuffer& buffer = buffers.Get();
  const char* data = buffer.Load(text);
  bool ok = WellFormedText(data, text.size());
  if (ok) {
    rapidjson::StringStream stream(data);
    ok = ParseStream<json_internal::kParseFlags>(stream, doc, max_depth, HasUnicodeEscape(data, text.size()));
  }
  buffer.Trim();
  return ok;
}

bool ParseJsonInPlace(std::string& text, JsonDocument& doc, unsigned max_depth) {
  doc.SetNull();
  bool check_surrogates = false;
  if (!json_internal::PrepareInPlace(text, check_surrogates)) return false;
  rapidjson::InsituStringStream stream(text.data());
  return ParseStream<json_internal::kParseFlags | rapidjson::kParseInsituFlag>(stream, doc, max_depth,
                                                                               check_surrogates);
}

namespace json_internal {

bool PrepareInPlace(std::string& text, bool& check_surrogates) {
  const size_t size = text.size();
  text.append(kParsePadding, '\0');
  if (!WellFormedText(text.data(), size)) return false;
  check_surrogates = HasUnicodeEscape(text.data(), size);
  return true;
}

double ExactDouble(double d, const char* text, const char* at) {
  auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  // The parser works on a copy of its position while it reads a number, so
  // `at` is still the number's start; should it already be past the number,
  // the number is the run of number characters before it.
  const char* begin = at;
  const char* end = at;
  if (in_number(*at)) {
    while (in_number(*end)) ++end;  // the text ends with a zero byte
  } else {
    while (begin > text && in_number(*(begin - 1))) --begin;
  }
  // With at most 15 significant digits and a power of ten within 1e22 the
  // parser's quick value is one exact division or product, so already the
  // correctly rounded one: the common case needs no second conversion.
  int significant = 0;
  int fraction_digits = 0;
  int64_t exponent = 0;
  bool leading = true;
  bool in_fraction = false;
  for (const char* p = begin; p < end; ++p) {
    const char c = *p;
    if (c == '.') {
      in_fraction = true;
    } else if (c == 'e' || c == 'E') {
      const bool negative = p + 1 < end && p[1] == '-';
      for (const char* q = p + 1; q < end; ++q) {
        if (*q >= '0' && *q <= '9' && exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      if (negative) exponent = -exponent;
      break;
    } else if (c >= '0' && c <= '9') {
      if (in_fraction) ++fraction_digits;
      if (leading && c == '0') continue;
      leading = false;
      ++significant;
    }
  }
  const int64_t power = exponent - fraction_digits;
  if (significant <= 15 && power >= -22 && power <= 22) return d;
  double exact = 0;
  const auto r = std::from_chars(begin, end, exact, std::chars_format::general);
  // Out of range: the parser's own value (zero for an underflow).
  return r.ec == std::errc() && r.ptr == end ? exact : d;
}

bool WellFormedString(const char* s, size_t n) {
  return std::memchr(s, 0xED, n) == nullptr || IsValidUtf8(std::string_view(s, n));
}

}  // namespace json_internal

const JsonValue* FindMember(const JsonValue& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  for (const auto& member : obj.GetObject()) {
    const JsonValue& name = member.name;
    if (name.GetStringLength() == key.size() && std::memcmp(name.GetString(), key.data(), key.size()) == 0) {
      return &member.value;
    }
  }
  return nullptr;
}

JsonValue* FindMember(JsonValue& obj, std::string_view key) {
  return const_cast<JsonValue*>(FindMember(static_cast<const JsonValue&>(obj), key));
}

bool JsonAsString(const JsonValue& v, std::string& out) {
  if (!v.IsString()) return false;
  out.assign(v.GetString(), v.GetStringLength());
  return true;
}

bool JsonAsText(const JsonValue& v, std::string& out) {
  if (v.IsString()) return JsonAsString(v, out);
  if (!v.IsNumber()) return false;
  std::string text;
  AppendJsonNumber(text, v);
  out = std::move(text);
  return true;
}

bool JsonAsInt64(const JsonValue& v, int64_t& out) {
  if (v.IsInt64()) {
    out = v.GetInt64();
    return true;
  }
  if (v.IsUint64()) return false;  // above the 64-bit signed range
  if (v.IsDouble()) return TruncateToInt64(v.GetDouble(), out);
  if (v.IsString()) return TextToInt64(std::string_view(v.GetString(), v.GetStringLength()), out);
  return false;
}

bool JsonAsBool(const JsonValue& v, bool& out) {
  if (v.IsBool()) {
    out = v.GetBool();
    return true;
  }
  if (v.IsInt64()) {
    out = v.GetInt64() != 0;
    return true;
  }
  if (v.IsNumber()) {
    out = v.GetDouble() != 0.0;
    return true;
  }
  if (!v.IsString()) return false;
  std::string_view text(v.GetString(), v.GetStringLength());
  if (SameText(text, "true")) {
    out = true;
    return true;
  }
  if (SameText(text, "false")) {
    out = false;
    return true;
  }
  double d = 0;
  if (!TextToDouble(text, d)) return false;
  out = d != 0.0;
  return true;
}

bool JsonAsAmount(const JsonValue& v, int64_t& out) {
  if (v.IsInt64()) {
    int64_t scaled = 0;
    if (__builtin_mul_overflow(v.GetInt64(), int64_t{10000}, &scaled)) return false;
    out = scaled;
    return true;
  }
  if (v.IsUint64()) return false;
  if (v.IsDouble()) {
    double d = v.GetDouble();
    if (!std::isfinite(d)) return false;
    // The shortest text that reads back as this double carries the digits
    // the station wrote; rounding those avoids the binary error of d * 10000.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    if (r.ec != std::errc()) return false;
    return DecimalTextToAmount(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out);
  }
  if (v.IsString()) return DecimalTextToAmount(std::string_view(v.GetString(), v.GetStringLength()), out);
  return false;
}

bool JsonAsDate(const JsonValue& v, double& out) {
  if (!v.IsNumber()) return false;
  out = v.GetDouble();
  return true;
}

bool DecimalTextToAmount(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  int64_t exponent = 0;  // value = digits * 10^exponent
  bool any = false;
  while (i < text.size() && IsDigit(text[i])) {
    digits.push_back(text[i++]);
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) {
      digits.push_back(text[i++]);
      --exponent;
      any = true;
    }
  }
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) exp_negative = text[i++] == '-';
    if (i >= text.size() || !IsDigit(text[i])) return false;
    int64_t e = 0;
    while (i < text.size() && IsDigit(text[i])) {
      if (e < 1000000) e = e * 10 + (text[i] - '0');
      ++i;
    }
    exponent += exp_negative ? -e : e;
  }
  if (i != text.size()) return false;

  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out = 0;
    return true;
  }
  digits.erase(0, first);
  int64_t scale = exponent + 4;  // to 1/10000 units
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto push_digit = [&](int d) {
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude)) return false;
    if (__builtin_add_overflow(magnitude, static_cast<uint64_t>(d), &magnitude)) return false;
    return magnitude <= kLimit;
  };
  if (scale >= 0) {
    if (static_cast<int64_t>(digits.size()) + scale > 19) return false;
    for (char c : digits)
      if (!push_digit(c - '0')) return false;
    for (int64_t k = 0; k < scale; ++k)
      if (!push_digit(0)) return false;
  } else {
    size_t dropped = static_cast<size_t>(-scale);
    // Less than a tenth of a unit: the first dropped digit is a leading zero.
    if (dropped > digits.size()) {
      out = 0;
      return true;
    }
    size_t kept = digits.size() - dropped;
    if (kept > 19) return false;
    for (size_t k = 0; k < kept; ++k)
      if (!push_digit(digits[k] - '0')) return false;
    int first_dropped = digits[kept] - '0';
    bool rest_nonzero = digits.find_first_not_of('0', kept + 1) != std::string::npos;
    bool round_up = first_dropped > 5 || (first_dropped == 5 && (rest_nonzero || (magnitude & 1U) != 0));
    if (round_up && ++magnitude > kLimit) return false;
  }
  out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ReadString(const JsonValue& obj, std::string_view key, std::string& out) {
  const JsonValue* v = FindMember(obj, key);
  return v != nullptr && JsonAsString(*v, out);
}

bool ReadText(const JsonValue& obj, std::string_view key, std::string& out) {
  const JsonValue* v = FindMember(obj, key);
  return v != nullptr && JsonAsText(*v, out);
}

bool ReadInt64(const JsonValue& obj, std::string_view key, int64_t& out) {
  const JsonValue* v = FindMember(obj, key);
  return v != nullptr && JsonAsInt64(*v, out);
}

bool ReadInt32(const JsonValue& obj, std::string_view key, int32_t& out) {
  int64_t wide = 0;
  if (!ReadInt64(obj, key, wide)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
  return true;
}

bool ReadUInt8(const JsonValue& obj, std::string_view key, uint8_t& out) {
  int64_t wide = 0;
  if (!ReadInt64(obj, key, wide)) return false;
  out = static_cast<uint8_t>(static_cast<uint64_t>(wide));
  return true;
}

bool ReadBool(const JsonValue& obj, std::string_view key, bool& out) {
  const JsonValue* v = FindMember(obj, key);
  return v != nullptr && JsonAsBool(*v, out);
}

bool ReadAmount(const JsonValue& obj, std::string_view key, int64_t& out) {
  const JsonValue* v = FindMember(obj, key);
  return v != nullptr && JsonAsAmount(*v, out);
}

bool ReadDate(const JsonValue& obj, std::string_view key, double& out) {
  const JsonValue* v = FindMember(obj, key);
  return v != nullptr && JsonAsDate(*v, out);
}

bool SetMemberInt64(JsonDocument& doc, JsonValue& obj, std::string_view key, int64_t value) {
  if (!obj.IsObject()) return false;
  if (JsonValue* v = FindMember(obj, key)) {
    v->SetInt64(value);
    return true;
  }
  JsonValue name(key.data(), static_cast<rapidjson::SizeType>(key.size()), doc.GetAllocator());
  obj.AddMember(name, JsonValue(value), doc.GetAllocator());
  return true;
}

}  // namespace kirv
