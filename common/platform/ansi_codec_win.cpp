// GBK through the system's code page 936.
#include "common/platform/ansi_codec.h"

#include <windows.h>

#include "common/platform/wide_path_win.h"
#include "common/text.h"

namespace kirv::platform {
namespace {

constexpr UINT kGbkCodePage = 936;

bool IsGbkLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool IsGbkTrail(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  // Ill-formed sequences become U+FFFD first, which GBK cannot hold; without
  // best-fit mapping every character GBK lacks becomes the default "?".
  std::wstring wide = Widen(SanitizeUtf8(utf8));
  if (wide.empty()) return {};
  // Code page 936 holds nothing beyond the basic plane: a surrogate pair is
  // one character and becomes one "?", not one for each half.
  std::wstring::size_type out_len = 0;
  for (std::wstring::size_type i = 0; i < wide.size(); ++i) {
    const bool pair =
        wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    wide[out_len++] = pair ? L'?' : wide[i];
    if (pair) ++i;
  }
  wide.resize(out_len);
  const int n = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, "?", nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        "?", nullptr);
  }
  return out;
}

std::string GbkToUtf8(std::string_view gbk) {
  // Character by character, so that each byte that starts no character
  // becomes one "?" as with the Linux converter.
  std::wstring wide;
  wide.reserve(gbk.size());
  size_t i = 0;
  while (i < gbk.size()) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      wide.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    wchar_t ch = 0;
    if (IsGbkLead(b) && i + 1 < gbk.size() && IsGbkTrail(static_cast<unsigned char>(gbk[i + 1])) &&
        MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.data() + i, 2, &ch, 1) == 1) {
      wide.push_back(ch);
      i += 2;
      continue;
    }
    wide.push_back(L'?');
    ++i;
  }
  return Narrow(wide);
}

}  // namespace kirv::platform
