// The compressed descriptors of the well-known type files that the schemas
// import, made at build time from the protocol-buffer library's own files.
#pragma once

#include <cstdint>
#include <span>

namespace platform::proto {

std::span<const std::uint8_t> AnyCompressedDescriptor();       // "google/protobuf/any.proto"
std::span<const std::uint8_t> EmptyCompressedDescriptor();     // "google/protobuf/empty.proto"
std::span<const std::uint8_t> DurationCompressedDescriptor();  // "google/protobuf/duration.proto"

}  // namespace platform::proto
