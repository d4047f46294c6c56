// Windows only, for the platform layer's own files: the program's UTF-8
// texts and paths to the system's UTF-16 and back.
#pragma once

#include <string>
#include <string_view>

namespace kirv::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace kirv::platform
