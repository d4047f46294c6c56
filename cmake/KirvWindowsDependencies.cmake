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

# The platform's ODBC driver manager.
add_library(ODBC::ODBC INTERFACE IMPORTED)
set_target_properties(ODBC::ODBC PROPERTIES INTERFACE_LINK_LIBRARIES odbc32)

# libzmq, static: its users compile with ZMQ_STATIC and link the system
# libraries it calls. (The package's own CMake target would also name the
# build machine's libbsd.)
find_path(KIRV_ZMQ_INCLUDE_DIR zmq.h REQUIRED)
find_library(KIRV_ZMQ_LIBRARY NAMES libzmq.a zmq REQUIRED)
add_library(kirv_zmq INTERFACE)
target_include_directories(kirv_zmq SYSTEM INTERFACE ${KIRV_ZMQ_INCLUDE_DIR})
target_compile_definitions(kirv_zmq INTERFACE ZMQ_STATIC)
target_link_libraries(kirv_zmq INTERFACE ${KIRV_ZMQ_LIBRARY} ws2_32 rpcrt4 iphlpapi)

# RapidJSON is header-only: Debian's headers, reached through a folder that
# holds only them (the rest of /usr/include is the build machine's).
set(KIRV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KIRV_HOST_HEADERS})
file(CREATE_LINK /usr/include/rapidjson ${KIRV_HOST_HEADERS}/rapidjson SYMBOLIC)
add_library(kirv_rapidjson INTERFACE)
target_include_directories(kirv_rapidjson SYSTEM INTERFACE ${KIRV_HOST_HEADERS})
target_compile_definitions(kirv_rapidjson INTERFACE RAPIDJSON_SSE2)
