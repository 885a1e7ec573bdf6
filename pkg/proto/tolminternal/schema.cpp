#include "pkg/proto/tolminternal/schema.h"

namespace runtime::tolminternal {

void RegisterSchema(platform::proto::Registry& registry) {
    platform::proto::RegisterSchema(
        registry, *::tolminternal::LocalCallEnvelope::descriptor()->file(), CompressedDescriptor());
}

}  // namespace runtime::tolminternal
