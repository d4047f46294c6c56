// The compact writer of station messages, byte for byte as stations expect.
#include "messaging/message_json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace kirv {
namespace {

// Writes at the end of a string through a plain pointer: the string grows in
// large steps and is cut to what was written once, at the end, instead of a
// checked append for every token. A message is a few hundred tokens, so the
// per-token checks were most of the writing.
class RawOut {
 public:
  explicit RawOut(std::string& s) : s_(s), at_(s.size()) {}
  ~RawOut() { s_.resize(at_); }
  RawOut(const RawOut&) = delete;
  RawOut& operator=(const RawOut&) = delete;

  size_t Size() const { return at_; }
  void Put(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Append(const char* p, size_t n) {
    std::memcpy(Room(n), p, n);
    at_ += n;
  }

 private:
  // `n` writable bytes at the end.
  char* Room(size_t n) {
    if (s_.size() - at_ < n) Grow(n);
    return s_.data() + at_;
  }
  void Grow(size_t n) { s_.resize(std::max({s_.capacity(), s_.size() * 2, at_ + n + 256})); }

  std::string& s_;
  size_t at_;
};

// Appends one token to a string as it stands: for the single-value calls,
// where growing the string ahead of the writing would cost more than it saves.
class StringOut {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  size_t Size() const { return s_.size(); }
  void Put(char c) { s_.push_back(c); }
  void Append(const char* p, size_t n) { s_.append(p, n); }

 private:
  std::string& s_;
};

// Whether any of eight bytes needs an escape: a control character, '"' or
// '\\'. Nearly every string of a station message has none, and is then
// copied in one piece.
// The mask has the top bit of such a byte set; the lowest bit set is always
// the first such byte (a borrow only ever marks bytes above a true one), as
// read from memory on a little-endian machine.
inline uint64_t EscapeMask8(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t control = (v - kOnes * 0x20) & ~v & kHigh;  // some byte < 0x20
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t backslash = v ^ (kOnes * '\\');
  return control | ((quote - kOnes) & ~quote & kHigh) | ((backslash - kOnes) & ~backslash & kHigh);
}
inline bool NeedsEscape8(uint64_t v) { return EscapeMask8(v) != 0; }

template <class Out>
void WriteString(Out& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out.Put('"');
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
    const auto c = static_cast<unsigned char>(text[i]);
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
    out.Append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    if (esc != nullptr) {
      out.Append(esc, 2);
    } else {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.Append(u, sizeof u);
    }
    ++i;
  }
  out.Append(text.data() + plain_from, text.size() - plain_from);
  out.Put('"');
}

template <class Out>
void WriteDouble(Out& out, double value) {
  if (!std::isfinite(value) || value == 0.0) {
    out.Put('0');
    return;
  }
  constexpr size_t kRoom = 64;
  char buf[kRoom];
  // Between 1e-4 and 1e15 the 15-digit rule writes no exponent; there, when
  // the shortest text that reads back as the value has at most 15
  // significant digits, rounding the value to 15 digits gives exactly those
  // digits, so that text is the rule's. It costs a fraction of formatting to
  // a precision, and amounts and dates nearly always take this way.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e15) {
    auto r = std::to_chars(buf, buf + kRoom, value, std::chars_format::fixed);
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
        out.Append(buf, static_cast<size_t>(r.ptr - buf));
        return;
      }
    }
  }
  auto r = std::to_chars(buf, buf + kRoom, value, std::chars_format::general, 15);
  out.Append(buf, static_cast<size_t>(r.ptr - buf));
}

template <class Out, class Integer>
void WriteInteger(Out& out, Integer value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.Append(buf, static_cast<size_t>(r.ptr - buf));
}

template <class Out>
void WriteNumber(Out& out, const JsonValue& number) {
  if (number.IsInt64()) {
    WriteInteger(out, number.GetInt64());
  } else if (number.IsUint64()) {
    WriteInteger(out, number.GetUint64());
  } else {
    WriteDouble(out, number.GetDouble());
  }
}

bool IsNamed(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names)
    if (SameText(name, n)) return true;
  return false;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.empty() || word.size() > text.size()) return word.empty();
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (SameText(text.substr(i, word.size()), word)) return true;
  return false;
}

// The compact text of a parsed value; with `spans`, the places of the
// values of members named one of `names` are noted. Values come from
// ParseJson, so their depth is bounded; the writer recurses once per level.
void WriteValue(RawOut& out, const JsonValue& value, std::span<const std::string_view> names,
                std::vector<TJsonSpan>* spans) {
  switch (value.GetType()) {
    case rapidjson::kNullType: out.Append("null", 4); break;
    case rapidjson::kFalseType: out.Append("false", 5); break;
    case rapidjson::kTrueType: out.Append("true", 4); break;
    case rapidjson::kStringType: {
      const std::string_view text(value.GetString(), value.GetStringLength());
      const size_t begin = out.Size();
      WriteString(out, text);
      if (spans != nullptr && StringMayHoldMembers(text, names)) spans->push_back({begin, out.Size()});
      break;
    }
    case rapidjson::kNumberType: WriteNumber(out, value); break;
    case rapidjson::kObjectType: {
      out.Put('{');
      bool first = true;
      for (const auto& member : value.GetObject()) {
        if (!first) out.Put(',');
        first = false;
        const std::string_view name(member.name.GetString(), member.name.GetStringLength());
        WriteString(out, name);
        out.Put(':');
        if (spans != nullptr && IsNamed(name, names)) {
          const size_t begin = out.Size();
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

// What a top-level member named `name` stands for in a rewrite: the stamp to
// put in its place and the read to fill with its value. The first member of
// a name is the one set and read (a later one marks the read repeated);
// `stamp_seen` marks the stamps placed.
struct TTopLevelMatch {
  const TStampMember* stamp = nullptr;
  TReadMember* read = nullptr;
};
TTopLevelMatch MatchTopLevel(std::string_view name, std::span<const TStampMember> stamps,
                             std::array<bool, 8>& stamp_seen, std::span<TReadMember> reads) {
  TTopLevelMatch match;
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (!stamp_seen[i] && stamps[i].name == name) {
      stamp_seen[i] = true;
      match.stamp = &stamps[i];
      break;
    }
  }
  for (TReadMember& read : reads) {
    if (read.name != name) continue;
    // The first occurrence's value is read by the time the next name comes.
    if (read.found) {
      read.repeated = true;
    } else {
      match.read = &read;
    }
    break;
  }
  return match;
}

// Appends, in their order, the stamps a top-level object lacks (those not
// marked in `stamp_seen`), each after a comma when the object already has a
// member; `has_member` follows.
void AppendMissingStamps(RawOut& out, std::span<const TStampMember> stamps, const std::array<bool, 8>& stamp_seen,
                         bool& has_member) {
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (stamp_seen[i]) continue;
    if (has_member) out.Put(',');
    has_member = true;
    WriteString(out, stamps[i].name);
    out.Put(':');
    WriteInteger(out, stamps[i].value);
  }
}

// The events of one parse written straight out, for RewriteCompactJsonInPlace.
class CompactRewriter {
 public:
  CompactRewriter(RawOut& out, std::span<const TStampMember> stamps, std::span<const std::string_view> noted,
                  std::vector<TJsonSpan>& spans, std::span<TReadMember> reads)
      : out_(out), stamps_(stamps), noted_(noted), spans_(spans), reads_(reads) {}

  bool Null() {
    return Scalar([&] { out_.Append("null", 4); }, [](JsonValue& v) { v.SetNull(); });
  }
  bool Bool(bool b) {
    return Scalar([&] { b ? out_.Append("true", 4) : out_.Append("false", 5); }, [&](JsonValue& v) { v.SetBool(b); });
  }
  bool Int(int i) {
    return Scalar([&] { WriteInteger(out_, int64_t{i}); }, [&](JsonValue& v) { v.SetInt(i); });
  }
  bool Uint(unsigned u) {
    return Scalar([&] { WriteInteger(out_, int64_t{u}); }, [&](JsonValue& v) { v.SetUint(u); });
  }
  bool Int64(int64_t i) {
    return Scalar([&] { WriteInteger(out_, i); }, [&](JsonValue& v) { v.SetInt64(i); });
  }
  bool Uint64(uint64_t u) {
    return Scalar([&] { WriteInteger(out_, u); }, [&](JsonValue& v) { v.SetUint64(u); });
  }
  bool Double(double d) {
    return Scalar([&] { WriteDouble(out_, d); }, [&](JsonValue& v) { v.SetDouble(d); });
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // not asked of the parser
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // A string that may carry noted members is noted whole, as the document
    // way does; not one that a stamp replaces.
    if (!Skipping() && note_depth_ == kNone && pending_stamp_ == nullptr &&
        StringMayHoldMembers(std::string_view(s, n), noted_))
      pending_note_ = true;
    return Scalar([&] { WriteString(out_, std::string_view(s, n)); },
                  [&](JsonValue& v) { v.SetString(rapidjson::StringRef(s, n)); });
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (Skipping()) return true;
    Level& level = levels_[depth_];
    if (level.has_element) out_.Put(',');
    level.has_element = true;
    const std::string_view name(s, n);
    WriteString(out_, name);
    out_.Put(':');
    if (note_depth_ == kNone && IsNamed(name, noted_)) pending_note_ = true;
    if (depth_ == 1) {
      const TTopLevelMatch match = MatchTopLevel(name, stamps_, stamp_seen_, reads_);
      pending_stamp_ = match.stamp;
      pending_read_ = match.read;
    }
    return true;
  }
  bool StartObject() { return Start(true); }
  bool EndObject(rapidjson::SizeType) { return End(true); }
  bool StartArray() { return Start(false); }
  bool EndArray(rapidjson::SizeType) { return End(false); }

 private:
  static constexpr unsigned kNone = ~0u;
  struct Level {
    bool is_object = false;
    bool has_element = false;
  };

  bool Skipping() const { return skip_level_ != kNone; }

  template <class Write, class Read>
  bool Scalar(Write write, Read read) {
    if (depth_ == 0) return false;  // not an object
    if (Skipping()) return true;
    BeforeValue();
    if (pending_read_ != nullptr) {
      read(pending_read_->value);
      pending_read_->found = true;
      pending_read_ = nullptr;
    }
    if (pending_stamp_ != nullptr) {
      WriteInteger(out_, pending_stamp_->value);
      pending_stamp_ = nullptr;
    } else {
      write();
    }
    AfterValue();
    return true;
  }

  bool Start(bool object) {
    if (depth_ == 0 && !object) return false;  // not an object
    if (Skipping()) {
      ++depth_;
      return true;
    }
    BeforeValue();
    if (pending_read_ != nullptr) {
      object ? pending_read_->value.SetObject() : pending_read_->value.SetArray();
      pending_read_->found = true;
      pending_read_ = nullptr;
    }
    ++depth_;
    if (depth_ >= levels_.size()) return false;  // deeper than the parser lets through
    if (pending_stamp_ != nullptr) {
      // The whole container gives way to the integer.
      WriteInteger(out_, pending_stamp_->value);
      pending_stamp_ = nullptr;
      skip_level_ = depth_;
      return true;
    }
    out_.Put(object ? '{' : '[');
    levels_[depth_] = Level{object, false};
    return true;
  }

  bool End(bool object) {
    if (Skipping()) {
      --depth_;
      if (depth_ < skip_level_) {
        skip_level_ = kNone;
        AfterValue();
      }
      return true;
    }
    if (object && depth_ == 1) {
      AppendMissingStamps(out_, stamps_, stamp_seen_, levels_[1].has_element);
    }
    out_.Put(object ? '}' : ']');
    --depth_;
    AfterValue();
    return true;
  }

  void BeforeValue() {
    Level& level = levels_[depth_];
    if (!level.is_object) {
      if (level.has_element) out_.Put(',');
      level.has_element = true;
    }
    if (pending_note_) {
      pending_note_ = false;
      note_depth_ = depth_;
      note_begin_ = out_.Size();
    }
  }

  void AfterValue() {
    if (note_depth_ == depth_) {
      spans_.push_back({note_begin_, out_.Size()});
      note_depth_ = kNone;
    }
  }

  RawOut& out_;
  std::span<const TStampMember> stamps_;
  std::span<const std::string_view> noted_;
  std::vector<TJsonSpan>& spans_;
  std::span<TReadMember> reads_;
  // levels_[d]: the container open at depth d; the top-level object is 1.
  std::array<Level, kJsonMaxDepth + 2> levels_{};
  unsigned depth_ = 0;
  unsigned skip_level_ = kNone;  // inside a value replaced by a stamp
  unsigned note_depth_ = kNone;  // a noted value is being written at this depth
  size_t note_begin_ = 0;
  bool pending_note_ = false;
  const TStampMember* pending_stamp_ = nullptr;
  TReadMember* pending_read_ = nullptr;
  std::array<bool, 8> stamp_seen_{};
};

// The quick way of RewriteCompactJsonInPlace, for the texts stations really
// send: strings without escapes, numbers already in the form the writer
// gives them (integers of up to 18 digits, fractions of up to 15 significant
// digits between 1e-4 and 1e15, no trailing zero, no exponent), plain white
// space at most between tokens. Such a text is written exactly as it stands
// apart from its white space and the stamps, so it is copied in long runs
// instead of being taken apart and written again. Anything else is declined
// (False, with the output, spans and reads to be reset) and takes the full
// way, which also decides whether the text is refused. The text has passed
// PrepareInPlace: well-formed UTF-8, no NUL byte, zero padding after it.
class CanonicalCopier {
 public:
  CanonicalCopier(const char* text, size_t size, RawOut& out, std::span<const TStampMember> stamps,
                  std::span<const std::string_view> noted, std::vector<TJsonSpan>& spans,
                  std::span<TReadMember> reads)
      : p_(text), run_(text), end_(text + size), out_(out), stamps_(stamps), noted_(noted), spans_(spans),
        reads_(reads) {}

  bool Run() {
    SkipSpace();
    if (*p_ != '{' || !Object(1, false)) return false;
    SkipSpace();
    if (p_ != end_) return false;
    Flush();
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Where the byte at the cursor lands in the output.
  size_t OutPos() const { return out_.Size() + static_cast<size_t>(p_ - run_); }
  // The bytes from the start of the run to the cursor go out as they are
  // (unless a value given way to a stamp is being read).
  void Flush() {
    if (!skipping_) out_.Append(run_, static_cast<size_t>(p_ - run_));
    run_ = p_;
  }
  void SkipSpace() {
    if (static_cast<unsigned char>(*p_) > ' ') [[likely]]
      return;
    DropSpace();
  }
  void DropSpace() {
    if (!IsSpace(*p_)) return;
    Flush();
    while (IsSpace(*p_)) ++p_;
    run_ = p_;
  }

  bool Object(unsigned depth, bool in_note) {
    if (depth > kJsonMaxDepth) return false;
    ++p_;
    SkipSpace();
    bool has_member = false;
    if (*p_ != '}') {
      for (;;) {
        std::string_view name;
        if (*p_ != '"' || !ScanString(name)) return false;
        has_member = true;
        SkipSpace();
        if (*p_ != ':') return false;
        ++p_;
        SkipSpace();
        const bool note = !in_note && !skipping_ && IsNamed(name, noted_);
        const TTopLevelMatch match = depth == 1 ? MatchTopLevel(name, stamps_, stamp_seen_, reads_) : TTopLevelMatch{};
        const TStampMember* const stamp = match.stamp;
        TReadMember* const read = match.read;
        const size_t begin = OutPos();
        if (stamp != nullptr) {
          // The whole value gives way to the integer; it is still read
          // through, for the checks and the read.
          Flush();
          WriteInteger(out_, stamp->value);
          skipping_ = true;
          const bool ok = Value(depth, true, read);
          skipping_ = false;
          if (!ok) return false;
          run_ = p_;
        } else if (!Value(depth, in_note || note, read)) {
          return false;
        }
        if (note) spans_.push_back({begin, OutPos()});
        SkipSpace();
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        SkipSpace();
      }
    }
    if (depth == 1) {
      Flush();
      AppendMissingStamps(out_, stamps_, stamp_seen_, has_member);
    }
    ++p_;
    return true;
  }

  bool Array(unsigned depth, bool in_note) {
    if (depth > kJsonMaxDepth) return false;
    ++p_;
    SkipSpace();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!Value(depth, in_note, nullptr)) return false;
      SkipSpace();
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  // A value inside a container at `depth`.
  bool Value(unsigned depth, bool in_note, TReadMember* read) {
    switch (*p_) {
      case '{':
        if (read != nullptr) Found(read).SetObject();
        return Object(depth + 1, in_note);
      case '[':
        if (read != nullptr) Found(read).SetArray();
        return Array(depth + 1, in_note);
      case '"': {
        std::string_view s;
        if (!ScanString(s)) return false;
        if (read != nullptr) Found(read).SetString(rapidjson::StringRef(s.data(), static_cast<rapidjson::SizeType>(s.size())));
        return true;
      }
      case 't': return Literal("true", 4, read, [](JsonValue& v) { v.SetBool(true); });
      case 'f': return Literal("false", 5, read, [](JsonValue& v) { v.SetBool(false); });
      case 'n': return Literal("null", 4, read, [](JsonValue& v) { v.SetNull(); });
      default: return Number(read);
    }
  }

  static JsonValue& Found(TReadMember* read) {
    read->found = true;
    return read->value;
  }

  template <class Set>
  bool Literal(const char* word, size_t n, TReadMember* read, Set set) {
    // The zero padding ends a cut-off word before the text's end is passed.
    if (std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    if (read != nullptr) set(Found(read));
    return true;
  }

  // At the opening quote; leaves the cursor past the closing one.
  bool ScanString(std::string_view& s) {
    const char* const begin = ++p_;
    const char* at = begin;
    for (;;) {
      uint64_t v;
      std::memcpy(&v, at, 8);  // the padding lies past the end
      const uint64_t mask = EscapeMask8(v);
      if (mask == 0) {
        at += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        at += std::countr_zero(mask) >> 3;
      } else {
        while (static_cast<unsigned char>(*at) >= 0x20 && *at != '"' && *at != '\\') ++at;
      }
      break;
    }
    // An escape, a control character or the end of the text: declined.
    if (*at != '"') return false;
    s = std::string_view(begin, static_cast<size_t>(at - begin));
    p_ = at + 1;
    return true;
  }

  bool Number(TReadMember* read) {
    const char* const begin = p_;
    const bool minus = *p_ == '-';
    if (minus) ++p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    const size_t int_digits = static_cast<size_t>(p_ - begin) - (minus ? 1 : 0);
    if (*p_ == '.') {
      const char* const point = p_++;
      if (!IsDigit(*p_)) return false;
      while (IsDigit(*p_)) ++p_;
      if (p_[-1] == '0' || *p_ == 'e' || *p_ == 'E') return false;
      // Significant digits, and the place of the first one after the point
      // when the whole part is zero.
      size_t significant = 0;
      if (int_digits == 1 && point[-1] == '0') {
        const char* first = point + 1;
        while (*first == '0') ++first;
        if (first - point > 4) return false;  // below 1e-4
        significant = static_cast<size_t>(p_ - first);
      } else {
        significant = int_digits + static_cast<size_t>(p_ - point - 1);
      }
      if (significant > 15) return false;
      if (read != nullptr) {
        double d = 0;
        if (std::from_chars(begin, p_, d).ec != std::errc()) return false;
        Found(read).SetDouble(d);
      }
      return true;
    }
    if (*p_ == 'e' || *p_ == 'E' || int_digits > 18) return false;
    if (minus && int_digits == 1 && begin[1] == '0') return false;  // "-0" is written "0"
    if (read != nullptr) {
      int64_t i = 0;
      std::from_chars(begin, p_, i);
      // As the parser would have set it: 32 bits where they hold the value.
      JsonValue& v = Found(read);
      if (minus) {
        i >= INT32_MIN ? v.SetInt(static_cast<int>(i)) : v.SetInt64(i);
      } else {
        i <= UINT32_MAX ? v.SetUint(static_cast<unsigned>(i)) : v.SetUint64(static_cast<uint64_t>(i));
      }
    }
    return true;
  }

  const char* p_;
  const char* run_;  // start of the bytes not yet written out
  const char* const end_;
  RawOut& out_;
  std::span<const TStampMember> stamps_;
  std::span<const std::string_view> noted_;
  std::vector<TJsonSpan>& spans_;
  std::span<TReadMember> reads_;
  std::array<bool, 8> stamp_seen_{};
  bool skipping_ = false;  // inside a value given way to a stamp
};

}  // namespace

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

void AppendJsonAmount(std::string& out, int64_t amount) { AppendJsonDouble(out, static_cast<double>(amount) / 10000.0); }

void AppendJsonNumber(std::string& out, const JsonValue& number) {
  StringOut o(out);
  WriteNumber(o, number);
}

void AppendCompactJson(std::string& out, const JsonValue& value) {
  RawOut o(out);
  WriteValue(o, value, {}, nullptr);
}

void AppendCompactJsonNotingMembers(std::string& out, const JsonValue& value, std::span<const std::string_view> names,
                                    std::vector<TJsonSpan>& spans) {
  RawOut o(out);
  WriteValue(o, value, names, &spans);
}

bool RewriteCompactJsonInPlace(std::string& text, std::span<const TStampMember> stamps,
                               std::span<const std::string_view> noted_names, std::vector<TJsonSpan>& spans,
                               std::span<TReadMember> reads, std::string& out) {
  spans.clear();
  if (stamps.size() > 8) return false;
  const size_t size = text.size();
  bool check_surrogates = false;
  if (!json_internal::PrepareInPlace(text, check_surrogates)) return false;
  const size_t was = out.size();
  bool ok = false;
  {
    RawOut o(out);
    CanonicalCopier copier(text.data(), size, o, stamps, noted_names, spans, reads);
    ok = copier.Run();
  }
  if (!ok) {
    out.resize(was);
    spans.clear();
    for (TReadMember& read : reads) {
      read.found = false;
      read.repeated = false;
      read.value.SetNull();
    }
    {
      RawOut o(out);
      CompactRewriter rewriter(o, stamps, noted_names, spans, reads);
      ok = json_internal::ParsePreparedEventsInPlace(text, check_surrogates, rewriter, kJsonMaxDepth);
    }
    if (!ok) {
      out.resize(was);
      spans.clear();
    }
  }
  return ok;
}

std::string ToCompactJson(const JsonValue& value) {
  std::string out;
  out.reserve(2048);  // a station message, without growing
  AppendCompactJson(out, value);
  return out;
}

}  // namespace kirv
