# Acceptance tests of the self-checking executable's flags and of the scripts:
# each runs a command as a user would and holds its status and what it says
# (cmake/expect_exit.cmake). Included by the root CMakeLists.txt once
# tolm_http_test is defined.
set(expect_exit -P ${PROJECT_SOURCE_DIR}/cmake/expect_exit.cmake --)
set(expect_test_exit ${expect_exit} $<TARGET_FILE:tolm_http_test>)

# Runs that would leave table order are refused; listing stays allowed.
add_test(NAME tolm_http_test_refuses_shuffle
  COMMAND ${CMAKE_COMMAND} -DSTATUS=1 "-DPATTERN=--gtest_shuffle is refused" ${expect_test_exit}
    --gtest_shuffle)
add_test(NAME tolm_http_test_refuses_sharding
  COMMAND ${CMAKE_COMMAND} -DSTATUS=1 "-DPATTERN=sharding .* is refused" ${expect_test_exit})

# The table's order as _testmain.cpp writes it, one suite per entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/_testmain.cpp table_entries
  REGEX "^ *&runtime::http::register[A-Za-z0-9]+,$")
if(NOT table_entries)
  message(FATAL_ERROR "no test table found in _testmain.cpp")
endif()
set(table_order "^")
foreach(entry IN LISTS table_entries)
  string(REGEX REPLACE "^ *&runtime::http::register([A-Za-z0-9]+),$" "\\1" suite "${entry}")
  string(APPEND table_order "${suite}[.].*")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/_testmain.cpp)
add_test(NAME tolm_http_test_lists_in_table_order
  COMMAND ${CMAKE_COMMAND} -DSTATUS=0 "-DPATTERN=${table_order}"
    ${expect_test_exit} --gtest_list_tests --gtest_shuffle)
set_tests_properties(tolm_http_test_refuses_sharding tolm_http_test_lists_in_table_order
  PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=0")

# A user's mistakes get an answer that names what is wanted; a filter that
# selects nothing says so and keeps the run's status.
add_test(NAME tolm_http_test_help
  COMMAND ${CMAKE_COMMAND} -DSTATUS=0 "-DPATTERN=^usage: .*--timeout=SECONDS.*--gtest_shuffle"
    ${expect_test_exit} --help)
foreach(seconds abc 0)
  add_test(NAME tolm_http_test_refuses_timeout_${seconds}
    COMMAND ${CMAKE_COMMAND} -DSTATUS=1
      "-DPATTERN=\"${seconds}\" is refused.*--timeout=SECONDS or --timeout SECONDS"
      ${expect_test_exit} --timeout=${seconds})
endforeach()
add_test(NAME tolm_http_test_takes_decimal_timeout
  COMMAND ${CMAKE_COMMAND} -DSTATUS=0 "-DPATTERN=no test matches the filter"
    ${expect_test_exit} --gtest_filter=NoSuchTest.* --timeout=2.5)
add_test(NAME tolm_http_test_warns_of_filter_matching_nothing
  COMMAND ${CMAKE_COMMAND} -DSTATUS=0
    "-DPATTERN=no test matches the filter \"NoSuchTest[.]\\*\"; no test ran\n$"
    ${expect_test_exit} --gtest_filter=NoSuchTest.* --timeout 60)
# A "-" pasted from a name starts the patterns to leave out: the warning says so.
add_test(NAME tolm_http_test_warns_of_a_dash_in_a_filter
  COMMAND ${CMAKE_COMMAND} -DSTATUS=0
    "-DPATTERN=no test matches the filter \"[*]byte-array[*]\".*starts the patterns to leave out.*written as \"[?]\": --gtest_filter='[*]byte[?]array[*]'"
    ${expect_test_exit} --gtest_filter=*byte-array* --timeout 60)

# A run ended by its time limit still leaves the report it was asked for:
# the test that finished, and the one running marked failed with the limit.
# The retries of "Delete state - With Retries" wait 0.2 s in all.
set(retries "TestV1StateEndpoints.Delete state ? With Retries")
set(limit_message "test run exceeded its time limit of 0[.]1s")
set(report_pattern_xml "<testcase name=\"TestSetHeaders\"[^>]*status=\"run\" result=\"completed\"[^>]*/>.*<testcase name=\"Delete state - With Retries\"[^>]*>[^<]*<failure message=\"${limit_message}\"")
set(report_pattern_json "\"name\": *\"TestSetHeaders\".*\"name\": *\"Delete state - With Retries\"[^}]*\"failures\": *[[] *{ *\"failure\": *\"${limit_message}\"")
foreach(format xml json)
  set(report ${CMAKE_CURRENT_BINARY_DIR}/timeout_report.${format})
  add_test(NAME tolm_http_test_timeout_writes_${format}_report
    COMMAND ${CMAKE_COMMAND} -DSTATUS=1 "-DPATTERN=${limit_message}" -DREPORT=${report}
      "-DREPORT_PATTERN=${report_pattern_${format}}"
      ${expect_test_exit} --timeout=0.1 "--gtest_filter=TestSetHeaders.*:${retries}"
      --gtest_output=${format}:${report})
endforeach()

set_tests_properties(tolm_http_test_refuses_shuffle tolm_http_test_refuses_sharding
  tolm_http_test_lists_in_table_order tolm_http_test_help
  tolm_http_test_refuses_timeout_abc tolm_http_test_refuses_timeout_0
  tolm_http_test_takes_decimal_timeout tolm_http_test_warns_of_filter_matching_nothing
  tolm_http_test_warns_of_a_dash_in_a_filter tolm_http_test_timeout_writes_xml_report
  tolm_http_test_timeout_writes_json_report
  PROPERTIES TIMEOUT 120)

# The scripts answer --help with their usage, and refuse what they cannot
# take before anything is set up or built: their refusal is all they say.
foreach(script setup run test fuzz fuzz-test bench-routes check-format check-names check-layers
    check-layers-test)
  add_test(NAME scripts_${script}_help
    COMMAND ${CMAKE_COMMAND} -DSTATUS=0 "-DPATTERN=^usage: scripts/${script} "
      ${expect_exit} sh ${PROJECT_SOURCE_DIR}/scripts/${script} --help)
  set_tests_properties(scripts_${script}_help PROPERTIES TIMEOUT 30)
endforeach()
add_test(NAME scripts_fuzz_refuses_unknown_target
  COMMAND ${CMAKE_COMMAND} -DSTATUS=2
    "-DPATTERN=^fuzz: no target \"nosuch\"; the targets are: [a-z_ ]*server_request[a-z_ ]*\n$"
    ${expect_exit} sh ${PROJECT_SOURCE_DIR}/scripts/fuzz 1 nosuch)
add_test(NAME scripts_bench-routes_refuses_unknown_flag
  COMMAND ${CMAKE_COMMAND} -DSTATUS=2
    "-DPATTERN=^bench-routes: unknown flag: --bogus\nusage: scripts/bench-routes "
    ${expect_exit} sh ${PROJECT_SOURCE_DIR}/scripts/bench-routes --bogus)
# FILE is named from the folder the check is called in, and a missing one is named.
add_test(NAME scripts_check-format_takes_a_file_from_the_current_folder
  COMMAND ${CMAKE_COMMAND} -DSTATUS=0 "-DPATTERN=every file follows"
    ${expect_exit} sh ${PROJECT_SOURCE_DIR}/scripts/check-format error/error.h
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/platform)
foreach(script check-format check-names)
  add_test(NAME scripts_${script}_names_a_missing_file
    COMMAND ${CMAKE_COMMAND} -DSTATUS=2
      "-DPATTERN=^${script}: no file \"error/nosuch[.]h\" [(]in [^)]*/platform[)]\n$"
      ${expect_exit} sh ${PROJECT_SOURCE_DIR}/scripts/${script} error/error.h error/nosuch.h
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/platform)
endforeach()
set_tests_properties(scripts_fuzz_refuses_unknown_target scripts_bench-routes_refuses_unknown_flag
  scripts_check-format_takes_a_file_from_the_current_folder
  scripts_check-format_names_a_missing_file scripts_check-names_names_a_missing_file
  PROPERTIES TIMEOUT 30)
