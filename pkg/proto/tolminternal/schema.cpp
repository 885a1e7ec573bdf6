/*
 * Ties descriptor lookup and schema registration to the same generated file and compressed bytes,
 * leaving the work itself to the platform's functions.
 */
#include "pkg/proto/tolminternal/schema.h"

namespace runtime::tolminternal {
namespace {

const google::protobuf::FileDescriptor& schemaFile() {
    // One message is enough to reach the file that declares it.
    return *::tolminternal::LocalCallEnvelope::descriptor()->file();
}

}  // namespace

platform::proto::DescriptorReference Descriptor(const google::protobuf::Message& message) {
    return platform::proto::Descriptor(message, schemaFile(), CompressedDescriptor());
}

void RegisterSchema(platform::proto::Registry& registry) {
    platform::proto::RegisterSchema(registry, schemaFile(), CompressedDescriptor());
}

}  // namespace runtime::tolminternal
