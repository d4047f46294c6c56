# Warnings and sanitizers shared by every target of the project.
add_library(kirv_warnings INTERFACE)
target_compile_options(kirv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wformat=2
  -Wimplicit-fallthrough)
if(KIRV_WERROR)
  target_compile_options(kirv_warnings INTERFACE -Werror)
endif()

if(KIRV_FUZZ)
  # Libraries get coverage instrumentation; the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KIRV_SANITIZE)
  add_compile_options(-fsanitize=${KIRV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KIRV_SANITIZE})
endif()

if(WIN32)
  # Windows 10 / Server 2016 and later; the wide-character system calls.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

# Links the warnings into a target of our own (third-party code stays untouched).
function(kirv_target target)
  target_link_libraries(${target} PRIVATE kirv_warnings)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
