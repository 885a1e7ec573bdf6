#include "startup.h"

#include "pkg/placement/consistent_hash.h"
#include "pkg/proto/tolm/schema.h"
#include "pkg/proto/tolmclient/schema.h"
#include "pkg/proto/tolminternal/schema.h"
#include "platform/proto/registry.h"

namespace runtime {

void RunPackageStartUp() {
    platform::proto::RegisterWellKnownTypes(platform::proto::GlobalRegistry());
    tolminternal::RegisterSchema();
    // After the internal schema, which the placement package uses.
    placement::Init();
    tolm::RegisterSchema();
    tolmclient::RegisterSchema();
}

}  // namespace runtime
