# Helpers shared by every package: one library target per package directory,
# warnings as errors for the project's own code, one GoogleTest executable per
# package's unit tests.

set(PROJECT_WARNING_FLAGS -Wall -Wextra -Werror)

function(project_warnings target)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNING_FLAGS})
endfunction()

# project_library(<name> [INTERFACE] SOURCES ... [DEPS ...])
function(project_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    project_warnings(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# Every ctest test has a time limit of its own, also without a preset's.
set(PROJECT_TEST_TIMEOUT 120)

# project_test(<name> SOURCES ... [DEPS ...]): a GoogleTest executable run by
# ctest within PROJECT_TEST_TIMEOUT seconds (a test may set another).
function(project_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  project_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${PROJECT_TEST_TIMEOUT})
endfunction()

# project_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark program.
function(project_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  project_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
