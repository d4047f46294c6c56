# kirv_add_test(NAME name LABEL subsystem... [CONCURRENCY] SOURCES ... [LIBS ...]
#               [PROPERTIES ...])
# Builds one GoogleTest program and registers its cases with CTest under the
# subsystem's label (or labels), so that `ctest -L <subsystem>` runs one subsystem alone.
# CONCURRENCY adds the label "concurrency": those are the programs the
# ThreadSanitizer build runs.
include(GoogleTest)

function(kirv_add_test)
  cmake_parse_arguments(T "CONCURRENCY" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(KIRV_CONCURRENCY_TESTS_ONLY AND NOT T_CONCURRENCY)
    return()
  endif()
  set(labels ${T_LABEL})
  if(T_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  kirv_target(${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  # The discovery flattens a list passed as a property value (LABELS a;b
  # would become the label "a" and shift every later property), so the label
  # list is set on the discovered tests by a script that runs after their
  # discovery, and no list goes through PROPERTIES.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_script}
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# The development data's day (scripts/devdb.d/data-day, which scripts/devdb
# generates the data from) as KIRV_DEVDB_DATA_DAY for `target`: tests set the
# service clock on it instead of on the machine's date.
function(kirv_devdb_data_day target)
  set(day_file ${PROJECT_SOURCE_DIR}/scripts/devdb.d/data-day)
  file(STRINGS ${day_file} day LIMIT_COUNT 1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${day_file})
  target_compile_definitions(${target} PRIVATE KIRV_DEVDB_DATA_DAY="${day}")
endfunction()
