# Every dependency comes from Debian's packages (scripts/install-deps installs them).
# The Windows build (cmake/mingw-w64-x86_64.cmake) takes the mingw ones and
# the header-only ones of the Linux packages: see KirvWindowsDependencies.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/KirvWindowsDependencies.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Iconv REQUIRED)
find_package(ODBC REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# httplib listens with a queue of 5 connections, compiled into Debian's
# library: the servers widen it after their bind (comm/http_listen_queue.h).
# cpp-httplib under one name on both platforms; as packaged it is built with
# OpenSSL, zlib and brotli support, and its pkg-config flags must reach every
# file that includes its header.
add_library(kirv_httplib INTERFACE)
target_link_libraries(kirv_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::Crypto)
find_package(RapidJSON CONFIG REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

# libzmq under one name on both platforms.
add_library(kirv_zmq INTERFACE)
target_link_libraries(kirv_zmq INTERFACE PkgConfig::ZMQ)

add_library(kirv_rapidjson INTERFACE)
target_include_directories(kirv_rapidjson SYSTEM INTERFACE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
# The parser's vectorised scans of white space and plain string runs; every
# x86-64 processor has SSE2. Set for every user so that all see one parser.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_compile_definitions(kirv_rapidjson INTERFACE RAPIDJSON_SSE2)
endif()

add_library(kirv_asio INTERFACE)
target_include_directories(kirv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kirv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kirv_asio INTERFACE Threads::Threads)

if(KIRV_BUILD_TESTS AND NOT KIRV_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(KIRV_BUILD_BENCH AND NOT KIRV_SANITIZE AND NOT KIRV_FUZZ)
  find_package(benchmark REQUIRED)
endif()
