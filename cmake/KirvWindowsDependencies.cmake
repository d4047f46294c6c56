# The dependencies of the Windows build: zlib from libz-mingw-w64-dev, the
# platform's own ODBC (odbc32), GoogleTest built from Debian's sources
# (/usr/src/googletest), and libzmq cross-built from Debian's source package
# into KIRV_WINDOWS_DEPS (scripts/build-windows).
set(KIRV_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libzmq")
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# Static zlib: one DLL less beside the executable.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(KIRV_BUILD_TESTS)
  # GoogleTest's sources, built with the cross compiler; gtest_main included.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its targets GTest::gtest and GTest::gtest_main.
endif()
