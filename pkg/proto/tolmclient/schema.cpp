#include "pkg/proto/tolmclient/schema.h"

namespace runtime::tolmclient {

void RegisterSchema(platform::proto::Registry& registry) {
    platform::proto::RegisterSchema(
        registry, *::tolmclient::CloudEventEnvelope::descriptor()->file(), CompressedDescriptor());
}

}  // namespace runtime::tolmclient
