/*
 * Supplies the platform's descriptor lookup and registration with this package's generated file
 * descriptor and compressed bytes, the same pair for both.
 */
#include "pkg/proto/tolmclient/schema.h"

namespace runtime::tolmclient {
namespace {

const google::protobuf::FileDescriptor& schemaFile() {
    // The envelope serves only as a way to its file.
    return *::tolmclient::CloudEventEnvelope::descriptor()->file();
}

}  // namespace

platform::proto::DescriptorReference Descriptor(const google::protobuf::Message& message) {
    return platform::proto::Descriptor(message, schemaFile(), CompressedDescriptor());
}

void RegisterSchema(platform::proto::Registry& registry) {
    platform::proto::RegisterSchema(registry, schemaFile(), CompressedDescriptor());
}

}  // namespace runtime::tolmclient
