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

# Asio is header-only: Debian's headers, through the same folder. Its
# Windows sockets need Winsock and its extensions.
file(CREATE_LINK /usr/include/asio.hpp ${KIRV_HOST_HEADERS}/asio.hpp SYMBOLIC)
file(CREATE_LINK /usr/include/asio ${KIRV_HOST_HEADERS}/asio SYMBOLIC)
add_library(kirv_asio INTERFACE)
target_include_directories(kirv_asio SYSTEM INTERFACE ${KIRV_HOST_HEADERS})
target_compile_definitions(kirv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kirv_asio INTERFACE Threads::Threads ws2_32 mswsock)

# cpp-httplib as one header with its code (scripts/build-windows takes it
# from Debian's source package), without TLS or compression: the gateway
# compresses its answers itself. Windows keeps the queue length of a
# socket's first listen, so the length comm/http_listen_queue.h sets on
# Linux after the bind is httplib's own here.
set(KIRV_WINDOWS_HTTPLIB "" CACHE PATH "Folder holding cpp-httplib's single header")
if(NOT EXISTS ${KIRV_WINDOWS_HTTPLIB}/httplib.h)
  message(FATAL_ERROR "KIRV_WINDOWS_HTTPLIB must name the folder of cpp-httplib's single header")
endif()
add_library(kirv_httplib INTERFACE)
target_include_directories(kirv_httplib SYSTEM INTERFACE ${KIRV_WINDOWS_HTTPLIB})
target_compile_definitions(kirv_httplib INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=1024)
target_link_libraries(kirv_httplib INTERFACE Threads::Threads ws2_32)
