// The relay's one-pass rewrite: the quick copier and the full rewrite from
// parser events, and the relay's named form of both.
#include "messaging/relay_rewrite.h"

#include "messaging/json_out.h"

namespace kirv {

using json_out::EscapeMask8;
using json_out::IsNamed;
using json_out::RawOut;
using json_out::WriteDouble;
using json_out::WriteInteger;
using json_out::WriteString;

namespace {

// What a top-level member named `name` stands for in a rewrite: the stamp to
// put in its place and the read to fill with its value. The first member of
// a name is the one set and read (a later one marks the read repeated);
// `stamp_seen` marks the stamps placed.
struct TTopLevelMatch {
  const TStampMember* stamp = nullptr;
  TReadMember* read = nullptr;
};
TTopLevelMatch MatchTopLevel(std::string_view name, std::span<const TStampMember> stamps,
                             std::array<bool, kMaxStamps>& stamp_seen, std::span<TReadMember> reads) {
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
void AppendMissingStamps(RawOut& out, std::span<const TStampMember> stamps,
                         const std::array<bool, kMaxStamps>& stamp_seen, bool& has_member) {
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
  std::array<bool, kMaxStamps> stamp_seen_{};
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
                  std::span<const std::string_view> noted, std::vector<TJsonSpan>& spans, std::span<TReadMember> reads)
      : p_(text),
        run_(text),
        end_(text + size),
        out_(out),
        stamps_(stamps),
        noted_(noted),
        spans_(spans),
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
        if (read != nullptr)
          Found(read).SetString(rapidjson::StringRef(s.data(), static_cast<rapidjson::SizeType>(s.size())));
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
  std::array<bool, kMaxStamps> stamp_seen_{};
  bool skipping_ = false;  // inside a value given way to a stamp
};

}  // namespace

bool RewriteCompactJsonInPlace(std::string& text, std::span<const TStampMember> stamps,
                               std::span<const std::string_view> noted_names, std::vector<TJsonSpan>& spans,
                               std::span<TReadMember> reads, std::string& out) {
  spans.clear();
  if (stamps.size() > kMaxStamps) return false;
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

TRelayReads::TRelayReads() {
  for (size_t k = 0; k < all_.size(); ++k) all_[k].name = kSingleStationMembers[k];
}

bool TRelayReads::Repeated() const {
  for (const TReadMember& read : all_)
    if (read.repeated) return true;
  return false;
}

bool RewriteRelayedMessage(std::string& text, const TRelayStamps& stamps, std::vector<TJsonSpan>& secret_spans,
                           TRelayReads& reads, std::string& out) {
  const TStampMember members[] = {{"timestamp", stamps.timestamp},
                                  {"LastUpdateTimestamp", stamps.last_update_timestamp}};
  return RewriteCompactJsonInPlace(text, members, kSecretMembers, secret_spans, reads.All(), out);
}

}  // namespace kirv
