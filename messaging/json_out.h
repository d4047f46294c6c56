// The encoders under the station messages' JSON writer and the relay's
// rewrite: output buffers and the writing of strings, numbers and names,
// byte for byte as stations read them. Used by message_json_writer.cpp and
// relay_rewrite.cpp only; the rest of the program goes through their headers.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "messaging/message_json.h"

namespace kirv::json_out {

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

inline bool IsNamed(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names)
    if (SameText(name, n)) return true;
  return false;
}

inline bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.empty() || word.size() > text.size()) return word.empty();
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (SameText(text.substr(i, word.size()), word)) return true;
  return false;
}

}  // namespace kirv::json_out
