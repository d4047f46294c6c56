// Windows: WriteConsoleW when the stream's handle is a console.
#include "common/platform/console.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "common/platform/wide_path_win.h"

namespace kirv::platform {

bool WriteConsoleText(std::FILE* stream, std::string_view text) {
  const intptr_t os_handle = _get_osfhandle(_fileno(stream));
  if (os_handle == -1) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
  DWORD mode = 0;
  // Only a console has a console mode; a file or pipe keeps the bytes.
  if (!GetConsoleMode(handle, &mode)) return false;
  std::fflush(stream);
  const std::wstring wide = Widen(text);
  size_t done = 0;
  while (done < wide.size()) {
    // A console write is limited in size: large texts go in pieces.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  return true;
}

}  // namespace kirv::platform
