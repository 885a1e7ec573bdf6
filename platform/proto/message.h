// The two operations that every schema message offers beside its generated
// code, written once over the protocol-buffer runtime's reflection.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::proto {

// The compact one-line text form: each set field, in field-number order, as
// `name:value ` (one space after each); texts and bytes in double quotes with
// C-style escapes; nested messages and map entries between "<" and ">", map
// entries in ascending key order with both key and value shown; fields at
// their zero value left out; unknown fields last, in the order met. An Any
// is shown as the plain message it is, not expanded.
std::string String(const google::protobuf::Message& message);
// The same, with "<nil>" for an absent message.
std::string String(const google::protobuf::Message* message);

// Where a message type sits in its schema file.
struct DescriptorReference {
    // The file's stored compressed descriptor: the bytes themselves, not a copy.
    std::span<const std::uint8_t> compressedFile;
    // The message's index among the file's top-level messages, followed by
    // its index among its parent's nested messages at each further depth.
    std::vector<int> indexPath;
};

// Where `message` sits in `file`, whose stored compressed descriptor is
// `compressedFile`; both parts empty when the message is not of that file.
DescriptorReference Descriptor(const google::protobuf::Message& message,
                               const google::protobuf::FileDescriptor& file,
                               std::span<const std::uint8_t> compressedFile);

}  // namespace platform::proto
