# The platforms, all from Debian packages installed by scripts/setup.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# Pin 1.81: the base image may carry 1.74, whose Beast and JSON differ.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC REQUIRED CONFIG)

# The protocol-buffer library is built without ThreadSanitizer, and its headers
# change the layout of map fields when they see it: code that includes them must
# keep the library's layout.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY
    INTERFACE_COMPILE_OPTIONS -U__SANITIZE_THREAD__)
endif()
