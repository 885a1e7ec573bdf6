# ctest driver: runs the command given after "--" and fails unless it ends
# with status STATUS and its standard output and error together match PATTERN.
# With REPORT, that file is removed first and must then exist and match
# REPORT_PATTERN.
#   cmake -DSTATUS=<n> -DPATTERN=<regex> [-DREPORT=<file> -DREPORT_PATTERN=<regex>]
#     -P expect_exit.cmake -- <program> [args...]
set(command)
set(collect FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(collect)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(collect TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "no command after --")
endif()

if(DEFINED REPORT)
  file(REMOVE "${REPORT}")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out
  ERROR_VARIABLE out TIMEOUT 120)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "expected status ${STATUS}, got ${status}; output:\n${out}")
endif()
if(NOT out MATCHES "${PATTERN}")
  message(FATAL_ERROR "output does not match \"${PATTERN}\":\n${out}")
endif()
if(DEFINED REPORT)
  if(NOT EXISTS "${REPORT}")
    message(FATAL_ERROR "no report ${REPORT}; output:\n${out}")
  endif()
  file(READ "${REPORT}" report)
  if(NOT report MATCHES "${REPORT_PATTERN}")
    message(FATAL_ERROR "report ${REPORT} does not match \"${REPORT_PATTERN}\":\n${report}")
  endif()
endif()
