#include "pkg/proto/tolm/schema.h"

namespace runtime::tolm {

void RegisterSchema(platform::proto::Registry& registry) {
    platform::proto::RegisterSchema(registry,
                                    *::tolm::InvokeServiceResponseEnvelope::descriptor()->file(),
                                    CompressedDescriptor());
}

}  // namespace runtime::tolm
