// Text for a person at a console. Windows: a console shows UTF-8 bytes in
// its own code page (Chinese log text garbled on a Chinese server), so text
// goes to it in wide characters; Linux terminals take UTF-8 as it is.
#pragma once

#include <cstdio>
#include <string_view>

namespace kirv::platform {

// Writes UTF-8 `text` to `stream` in wide characters when the stream is a
// Windows console, after what the stream holds buffered; True then. False,
// writing nothing, when the stream is anything else (a file, a pipe, any
// stream on Linux): the caller writes the bytes itself.
bool WriteConsoleText(std::FILE* stream, std::string_view text);

}  // namespace kirv::platform
