// The internal and placement schema "tolminternal.proto": its generated message code (package
// `tolminternal`) and its start-up registration.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/proto/tolminternal/tolminternal.pb.h"
#include "platform/proto/message.h"
#include "platform/proto/registry.h"

namespace runtime::tolminternal {

// The gzip-compressed descriptor of "tolminternal.proto", made at build time: the same
// stored bytes on every call.
std::span<const std::uint8_t> CompressedDescriptor();

// The stored compressed descriptor of "tolminternal.proto" and where `message` sits
// in it, whether or not the schema is registered; empty for a message of
// another file.
platform::proto::DescriptorReference Descriptor(const google::protobuf::Message& message);

// Registers the schema's message types, each followed by its map entry types,
// and then "tolminternal.proto" with its compressed descriptor.
void RegisterSchema(platform::proto::Registry& registry = platform::proto::GlobalRegistry());

}  // namespace runtime::tolminternal
