// The card system's ANSI code page, GBK (code page 936), to UTF-8 and back.
// ansi_codec_posix.cpp (iconv) and ansi_codec_win.cpp (the system's code
// page 936) implement it. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kirv::platform {

// Characters GBK cannot hold become "?"; so do ill-formed UTF-8 sequences
// (one "?" for each).
std::string Utf8ToGbk(std::string_view utf8);
// Bytes that are no GBK character become "?" (one for each byte).
std::string GbkToUtf8(std::string_view gbk);

}  // namespace kirv::platform
