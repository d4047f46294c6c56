// Text helpers shared by every subsystem. Texts are UTF-8 std::strings in
// memory; the log files want UTF-16LE and the card system's ANSI code page is
// GBK (code page 936).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/platform/compiler.h"

namespace kirv {

// printf-style formatting into a std::string; the log texts of the system are
// printf patterns ("%s", "%.6d", "%u").
std::string StrFmt(const char* fmt, ...) KIRV_PRINTF_FORMAT(1, 2);

// Removes leading and trailing blanks and control characters (every byte up to
// U+0020), as the card system's Trim does.
std::string Trim(std::string_view text);

// Comparison and hashing without regard to case (ASCII letters), the rule of
// the system's keyed lists and INI names.
bool SameText(std::string_view a, std::string_view b);
std::string UpperAscii(std::string_view text);
std::string LowerAscii(std::string_view text);
struct CaseInsensitiveHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept;
};
struct CaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return SameText(a, b); }
};

// Bytes of the first character of a UTF-8 text: its sequence, or 1 for a
// byte that starts no well-formed sequence; 0 for an empty text.
size_t Utf8CharLength(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);
// Appends the UTF-16LE bytes of a UTF-8 text; ill-formed bytes become U+FFFD.
void AppendUtf16LE(std::string& out, std::string_view utf8);
// Converts UTF-16LE bytes back to UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16LEToUtf8(std::string_view utf16le);

// The characters that would end a log line early, forge another, or steer a
// terminal that shows it: C0 controls other than tab, DEL, C1 controls
// (U+0080 to U+009F) and the line and paragraph separators U+2028 and
// U+2029. In UTF-8 their bytes never occur inside another character, so a
// byte search finds exactly them, in well-formed text and ill-formed alike.
// True when the text holds one; a scan of eight bytes at a time.
bool HasLineControls(std::string_view utf8);
// Appends the text with each of those characters written as "\xHH" (up to
// U+00FF) or "\uHHHH", hexadecimal digits in upper case; every other byte,
// an ill-formed one too, as it is.
void AppendLineControlsEscaped(std::string& out, std::string_view utf8);
// The text as one line for a terminal or a debugger's output: those
// characters escaped as above (so a text can neither forge lines nor steer a
// terminal), then "\n".
std::string EchoLine(std::string_view utf8);

// UTF-8 to the ANSI code page (GBK) and back. Characters GBK cannot hold
// become "?"; ill-formed input bytes likewise (platform/ansi_codec.h).
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);

}  // namespace kirv
