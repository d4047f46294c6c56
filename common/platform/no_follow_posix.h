// Linux only, for the platform layer's own files: the one way it opens a
// file that a writer of the folder might have replaced.
#pragma once

#include <sys/types.h>

#include <string>

namespace kirv::platform {

// Opens a regular file without following a symbolic link at its last name
// component (nor opening a FIFO, device or folder there): flags as for
// open(2) (O_CLOEXEC is added). Returns the descriptor, or minus the errno
// (ELOOP for a link, EINVAL for anything but a regular file).
int OpenNoFollow(const std::string& path, int flags, mode_t mode);

}  // namespace kirv::platform
