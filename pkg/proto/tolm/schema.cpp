/*
 * Binds the platform's descriptor lookup and registration to one generated file, so both work from
 * the same file descriptor and compressed bytes.
 */
#include "pkg/proto/tolm/schema.h"

namespace runtime::tolm {
namespace {

const google::protobuf::FileDescriptor& schemaFile() {
    // Another message of this file would lead here too.
    return *::tolm::InvokeServiceResponseEnvelope::descriptor()->file();
}

}  // namespace

platform::proto::DescriptorReference Descriptor(const google::protobuf::Message& message) {
    return platform::proto::Descriptor(message, schemaFile(), CompressedDescriptor());
}

void RegisterSchema(platform::proto::Registry& registry) {
    platform::proto::RegisterSchema(registry, schemaFile(), CompressedDescriptor());
}

}  // namespace runtime::tolm
