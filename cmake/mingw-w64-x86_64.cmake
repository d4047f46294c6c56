# Cross-builds the Windows program on Debian with mingw-w64 (posix threads,
# so that std::thread and std::mutex work as on Linux).
set(CMAKE_SYSTEM_NAME Windows)
# Windows 10 / Server 2016 and later.
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KIRV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIRV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIRV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KIRV_MINGW_TRIPLE}-windres)

# Libraries and headers of the target come from the mingw sysroot and from
# the prefix of the cross-built dependencies (KIRV_WINDOWS_DEPS); programs
# (pkg-config, the code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KIRV_MINGW_TRIPLE} ${KIRV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime of the compiler goes into the executables, so that a Windows
# server needs no mingw DLLs beside them.
add_link_options(-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive)

# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
