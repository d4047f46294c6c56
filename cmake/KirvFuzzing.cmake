# kirv_add_fuzzer(NAME name LABEL subsystem SOURCES ... LIBS ... CORPUS dir [SECONDS n])
# Builds one libFuzzer target and registers a CTest run of it (labels "fuzz"
# and its subsystem) over its seed corpus for a fixed time budget with a fixed seed, so the test
# command's fuzz stage is repeatable in length.
function(kirv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;LABEL;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_LABEL)
    message(FATAL_ERROR "kirv_add_fuzzer(${F_NAME}): LABEL names the subsystem")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  kirv_target(${F_NAME})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${F_NAME}> -seed=1 -max_total_time=${F_SECONDS} -rss_limit_mb=2048
            -max_len=65536 ${work} ${F_CORPUS})
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz;${F_LABEL}" TIMEOUT 600)
  file(MAKE_DIRECTORY ${work})
endfunction()
