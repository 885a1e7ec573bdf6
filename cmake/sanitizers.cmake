# Sanitizer settings shared by tests in every layer.

# agent_exporter_sanitizer_suppressions(<test>): for tests that run gRPC, the
# sanitizers' reports from inside its uninstrumented libraries are set aside
# (see the files), appended to the options already set.
function(agent_exporter_sanitizer_suppressions test)
  set(dir "${PROJECT_SOURCE_DIR}/platform/trace/agent")
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "TSAN_OPTIONS=string_append: suppressions=${dir}/tsan.supp"
    "LSAN_OPTIONS=string_append: suppressions=${dir}/lsan.supp")
endfunction()
