// Text helpers: formatting, trimming, case folding, UTF-8/UTF-16LE and GBK.
#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/platform/ansi_codec.h"

namespace kirv {

// Formats, trims, compares and converts texts, and makes control characters visible. The loops
// that walk UTF-8 by character rely on DecodeUtf8, which advances the caller's index by at least
// one byte and so lets them end; AppendUtf8 is its counterpart for output. HasLineControls and
// AppendLineControlsEscaped share FindLineControl, which skips eight-byte blocks without a suspect
// byte and looks closely at the rest. SameText, UpperAscii and CaseInsensitiveHash share
// FoldAscii, so they agree on which letters are equal. StrFmt formats into a stack buffer and runs
// a second time only when the result does not fit.
std::string StrFmt(const char* fmt, ...) {
  char stack_buf[512];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf uses up `args`, so the second pass needs its own copy.
  va_copy(copy, args);
  const int n = std::vsnprintf(stack_buf, sizeof stack_buf, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return {};
  }
  // `n` leaves out the terminator: 511 characters still fit, 512 do not.
  if (static_cast<size_t>(n) < sizeof stack_buf) {
    va_end(copy);
    return std::string(stack_buf, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
  va_end(copy);
  return out;
}

// Cuts all bytes up to 0x20 at both ends, so control characters go along with blanks. The unsigned
// casts keep bytes from 0x80 up, parts of UTF-8 characters, from counting as negative and being
// cut.
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return std::string(text.substr(begin, end - begin));
}

namespace {
inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Must fold exactly as SameText does: texts that compare equal have to give the same hash, or a
// hash table would miss them.
size_t CaseInsensitiveHash::operator()(std::string_view text) const noexcept {
  // FNV-1a over the folded bytes.
  uint64_t h = 1469598103934665603ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(FoldAscii(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i. Ill-formed sequences yield
// U+FFFD and consume one byte, as the Unicode "maximal subpart" practice does
// for a lone lead or stray continuation byte.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms and leads above 0xF4 only values past U+10FFFF,
  // so both fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + static_cast<size_t>(len) > text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would give 0, below 0x800), values past U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline void PutUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

size_t Utf8CharLength(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = 0;
  DecodeUtf8(text, i);
  return i;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t before = i;
    const char32_t cp = DecodeUtf8(text, i);
    // A U+FFFD written in the text takes three bytes, so only a replacement that advanced one byte
    // marks an error.
    if (cp == kReplacement && i == before + 1) return false;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) AppendUtf8(out, DecodeUtf8(text, i));
  return out;
}

void AppendUtf16LE(std::string& out, std::string_view utf8) {
  // Two output bytes per input byte are the upper limit: ASCII and bad bytes need exactly that,
  // longer sequences less.
  out.reserve(out.size() + utf8.size() * 2);
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {  // the common case: ASCII
      out.push_back(static_cast<char>(b));
      out.push_back('\0');
      ++i;
      continue;
    }
    const char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // Splits the twenty bits above 0x10000 into a surrogate pair: U+1F600 gives v = 0xF600,
      // hence D83D and DE00.
      const uint32_t v = cp - 0x10000;
      PutUnit(out, 0xD800 + (v >> 10));
      PutUnit(out, 0xDC00 + (v & 0x3FF));
    } else {
      PutUnit(out, cp);
    }
  }
}

namespace {

// Whether eight bytes may hold the start of a line control: a byte below
// 0x20 (a tab too), DEL, or the lead byte 0xC2 or 0xE2 of C1 and the two
// separators. False means certainly none; True is checked byte by byte.
inline bool MayHoldLineControl8(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Non-zero when some byte of x is zero; the XORs below turn the byte sought into zero.
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 sets the top bit of a smaller byte (0x0A gives 0xEA), and ~v drops bytes that
  // had it already. A borrow can mark a neighbour too, but only when a true hit lies below it.
  const uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return (below_space | has_zero(v ^ (kOnes * 0x7F)) | has_zero(v ^ (kOnes * 0xC2)) | has_zero(v ^ (kOnes * 0xE2))) !=
         0;
}

// The byte length of the line control at `i`, 0 when none starts there.
inline size_t LineControlAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20) return b == '\t' ? 0 : 1;
  if (b == 0x7F) return 1;
  if (b == 0xC2) {
    // C2 also leads ordinary characters such as U+00A9, so only 80 to 9F after it count; a
    // sequence cut off by the end of the text does not.
    return i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F
               ? 2
               : 0;
  }
  if (b == 0xE2) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)
               ? 3
               : 0;
  }
  return 0;
}

// The position of the next line control from `from`, with its length in
// `length`; npos when there is none.
size_t FindLineControl(std::string_view s, size_t from, size_t& length) {
  size_t i = from;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      if (!MayHoldLineControl8(v)) {
        i += 8;
        continue;
      }
    }
    // Checks just this block byte by byte, then returns to the fast test. A control may run past
    // `end`: LineControlAt reads on in `s`.
    const size_t end = std::min(s.size(), i + 8);
    for (; i < end; ++i) {
      length = LineControlAt(s, i);
      if (length != 0) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool HasLineControls(std::string_view utf8) {
  size_t length = 0;
  return FindLineControl(utf8, 0, length) != std::string_view::npos;
}

void AppendLineControlsEscaped(std::string& out, std::string_view utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t from = 0;
  size_t length = 0;
  for (size_t at = FindLineControl(utf8, 0, length); at != std::string_view::npos;
       at = FindLineControl(utf8, from, length)) {
    out.append(utf8.data() + from, at - from);
    const auto last = static_cast<unsigned char>(utf8[at + length - 1]);
    // C0 and DEL stand for themselves; C2 xx is U+00xx; E2 80 A8/A9 is U+20xx.
    const char32_t cp = length < 3 ? last : 0x2000 + (last & 0x3F);
    if (cp <= 0xFF) {
      const char x[4] = {'\\', 'x', kHex[cp >> 4], kHex[cp & 0x0F]};
      out.append(x, sizeof x);
    } else {
      const char u[6] = {'\\', 'u', kHex[cp >> 12], kHex[(cp >> 8) & 0x0F], kHex[(cp >> 4) & 0x0F], kHex[cp & 0x0F]};
      out.append(u, sizeof u);
    }
    from = at + length;
  }
  out.append(utf8.data() + from, utf8.size() - from);
}

std::string Utf16LEToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is left out.
  const size_t units = bytes.size() / 2;
  auto unit_at = [&](size_t k) -> uint32_t {
    return static_cast<unsigned char>(bytes[2 * k]) | (static_cast<unsigned char>(bytes[2 * k + 1]) << 8);
  };
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unit_at(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t lo = unit_at(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD; pairs were taken above, D83D DE00 giving
    // U+1F600.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

// Escaping comes before the newline is added, so the result holds just one line break, at its end.
std::string EchoLine(std::string_view utf8) {
  std::string line;
  if (HasLineControls(utf8)) {
    AppendLineControlsEscaped(line, utf8);
  } else {
    line.assign(utf8);
  }
  line.push_back('\n');
  return line;
}

std::string Utf8ToAnsi(std::string_view utf8) { return platform::Utf8ToGbk(utf8); }

std::string AnsiToUtf8(std::string_view ansi) { return platform::GbkToUtf8(ansi); }

}  // namespace kirv
