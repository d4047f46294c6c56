// Linux: terminals take UTF-8; the caller writes the bytes.
#include "common/platform/console.h"

namespace kirv::platform {

bool WriteConsoleText(std::FILE* /*stream*/, std::string_view /*text*/) { return false; }

}  // namespace kirv::platform
