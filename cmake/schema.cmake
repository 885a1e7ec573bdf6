# Build-time steps for protocol-buffer schemas. Generated message code is not
# ours: it is compiled without the project's warnings.

# proto_message_code(<var> PROTO <file.proto>)
# Runs protoc's C++ generator (messages only, no service code) into the current
# binary directory and appends <name>.pb.cc and <name>.pb.h to <var>. The file
# is named by its base name, so the schema's file name is "<name>.proto".
function(proto_message_code var)
  cmake_parse_arguments(ARG "" "PROTO" "" ${ARGN})
  get_filename_component(proto "${ARG_PROTO}" ABSOLUTE)
  get_filename_component(dir "${proto}" DIRECTORY)
  get_filename_component(name "${proto}" NAME_WE)
  set(cc "${CMAKE_CURRENT_BINARY_DIR}/${name}.pb.cc")
  set(h "${CMAKE_CURRENT_BINARY_DIR}/${name}.pb.h")
  add_custom_command(
    OUTPUT "${cc}" "${h}"
    COMMAND protobuf::protoc -I "${dir}" -I "${Protobuf_INCLUDE_DIR}"
            --cpp_out "${CMAKE_CURRENT_BINARY_DIR}" "${proto}"
    DEPENDS "${proto}" protobuf::protoc
    COMMENT "Generating message code for ${name}.proto"
    VERBATIM)
  set_source_files_properties("${cc}" PROPERTIES COMPILE_OPTIONS "-w")
  set(${var} ${${var}} "${cc}" "${h}" PARENT_SCOPE)
endfunction()

# proto_compressed_descriptor(<var> PROTO <file.proto> IMPORT_DIR <dir> FUNCTION <ns::Name>)
# Has protoc write the file's descriptor (JSON names included, no source
# information), gzips it at build time and appends a source to <var> that
# defines `std::span<const std::uint8_t> ns::Name()` handing out those bytes.
# The schema's file name is its path below IMPORT_DIR. The gzip step is
# platform/proto's embed_descriptor tool.
function(proto_compressed_descriptor var)
  cmake_parse_arguments(ARG "" "PROTO;IMPORT_DIR;FUNCTION" "" ${ARGN})
  get_filename_component(proto "${ARG_PROTO}" ABSOLUTE)
  get_filename_component(name "${proto}" NAME_WE)
  set(set_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.descriptor_set")
  set(cpp "${CMAKE_CURRENT_BINARY_DIR}/${name}_descriptor.cpp")
  add_custom_command(
    OUTPUT "${set_file}"
    COMMAND protobuf::protoc -I "${ARG_IMPORT_DIR}" -I "${Protobuf_INCLUDE_DIR}"
            "--descriptor_set_out=${set_file}" "${proto}"
    DEPENDS "${proto}" protobuf::protoc
    COMMENT "Writing the descriptor of ${name}.proto"
    VERBATIM)
  add_custom_command(
    OUTPUT "${cpp}"
    COMMAND embed_descriptor "${set_file}" "${cpp}" "${ARG_FUNCTION}"
    DEPENDS "${set_file}" embed_descriptor
    COMMENT "Compressing the descriptor of ${name}.proto"
    VERBATIM)
  set(${var} ${${var}} "${cpp}" PARENT_SCOPE)
endfunction()

# schema_library(<target> PROTO <file.proto> FUNCTION <ns::Name> SOURCES ...)
# A package's schema library: the message code and the compressed descriptor of
# <file.proto> (its path below the calling directory is the schema's file name),
# built with SOURCES over platform_proto.
function(schema_library name)
  cmake_parse_arguments(ARG "" "PROTO;FUNCTION" "SOURCES" ${ARGN})
  set(generated)
  proto_message_code(generated PROTO "${ARG_PROTO}")
  proto_compressed_descriptor(generated PROTO "${ARG_PROTO}"
    IMPORT_DIR "${CMAKE_CURRENT_SOURCE_DIR}" FUNCTION "${ARG_FUNCTION}")
  project_library(${name} SOURCES ${ARG_SOURCES} ${generated} DEPS platform_proto protobuf::libprotobuf)
  # The generated headers sit in the binary tree; as system headers they are not held to our warnings.
  target_include_directories(${name} SYSTEM PUBLIC "${PROJECT_BINARY_DIR}")
endfunction()

# proto_grpc_library(<target> PROTOS <file.proto>... [SERVICES <file.proto>...])
# A library of the generated code of protocol-buffer files that import each
# other by their paths below the project root (as
# "platform/trace/agent/proto/trace.proto"): protoc's message code for every
# PROTOS file and gRPC's service code for each SERVICES file, written into the
# binary tree under the same paths (included as they are named) and built
# without the project's warnings, over gRPC++ and protobuf.
function(proto_grpc_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;SERVICES" ${ARGN})
  set(protos)
  set(services)
  set(sources)
  foreach(file IN LISTS ARG_PROTOS ARG_SERVICES)
    get_filename_component(proto "${file}" ABSOLUTE)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${proto}")
    string(REGEX REPLACE "\\.proto$" "" stem "${relative}")
    if(file IN_LIST ARG_PROTOS AND NOT proto IN_LIST protos)
      list(APPEND protos "${proto}")
      list(APPEND sources "${PROJECT_BINARY_DIR}/${stem}.pb.cc" "${PROJECT_BINARY_DIR}/${stem}.pb.h")
    endif()
    if(file IN_LIST ARG_SERVICES AND NOT proto IN_LIST services)
      list(APPEND services "${proto}")
      list(APPEND sources
        "${PROJECT_BINARY_DIR}/${stem}.grpc.pb.cc" "${PROJECT_BINARY_DIR}/${stem}.grpc.pb.h")
    endif()
  endforeach()
  set(commands
    COMMAND protobuf::protoc
      --proto_path=${PROJECT_SOURCE_DIR}
      --proto_path=${Protobuf_INCLUDE_DIRS}
      --cpp_out=${PROJECT_BINARY_DIR}
      ${protos})
  if(services)
    list(APPEND commands
      COMMAND protobuf::protoc
        --proto_path=${PROJECT_SOURCE_DIR}
        --proto_path=${Protobuf_INCLUDE_DIRS}
        --grpc_out=${PROJECT_BINARY_DIR}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
        ${services})
  endif()
  add_custom_command(
    OUTPUT ${sources}
    ${commands}
    DEPENDS ${protos} ${services} protobuf::protoc gRPC::grpc_cpp_plugin
    COMMENT "Generating the protocol code of ${name}"
    VERBATIM)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC gRPC::grpc++ protobuf::libprotobuf)
endfunction()
